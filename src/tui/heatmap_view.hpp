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
#include "tui/price_axis.hpp"
#include "tui/view_state.hpp"

namespace depthwarden::tui {

// " Heatmap 5s ": the panel's title, with the time per column (and "(stopped)" while the feed is down).
std::string heatmap_title(int step_seconds, bool stopped = false);

// The box, the prices at its left edge, the cells and trades, and the first and last columns' times under
// it, on the price axis that follows the mid (price_axis.hpp). Shows the newest of the frame's columns
// that fit; `memory` is the view's own: it moves the anchor, sums the cells in the scratch and keeps the
// axis and the window it drew for the views beside it (the volume profile).
void render_heatmap(const HeatmapInputs& inputs, HeatmapMemory& memory, term::Rect area,
                    term::Buffer& buffer);

}  // namespace depthwarden::tui
