#pragma once
// The liquidity heatmap: the book's resting size by price (one row per price step of the book, around
// the mid) over time (one column per time step, the newest at the right edge), trades drawn over it.
//
// One price level per row in every colour form. Two levels per cell (the upper-half block with
// foreground and background) would double the rows of the 256-colour form, but a trade dot or a best
// bid/ask mark drawn in such a cell hides the other level's colour, a row's price label would name only
// one of its two levels, and the 16-colour and plain forms (one glyph per cell) would have a different
// price axis from the 256-colour one.

#include <cstddef>
#include <cstdint>
#include <string>

#include "term/buffer.hpp"
#include "tui/frame.hpp"

namespace depthwarden::tui {

// " Heatmap 5s ": the panel's title, with the time per column.
std::string heatmap_title(int step_seconds);

// The middle row's price (level key) for this frame: `anchor` while `mid` lies in the middle half of the
// `rows` rows of `tick` around it, otherwise `mid` (and `mid` when there is no anchor yet).
std::int64_t heatmap_anchor(std::int64_t anchor, std::int64_t mid, std::size_t rows, std::int64_t tick);

// The box, the prices at its left edge, the cells and trades, and the first and last columns' times under
// it. Shows the newest of the frame's columns that fit and moves the memory's anchor.
void render_heatmap(const HeatmapInputs& inputs, term::Rect area, term::Buffer& buffer);

}  // namespace depthwarden::tui
