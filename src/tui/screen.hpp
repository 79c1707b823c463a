#pragma once
// The screen's layout tree (the book panel left; the price chart or the heatmap in its place while that
// half is switched on above the tape, right), and the two right-hand panels of this file.

#include <array>
#include <deque>
#include <vector>

#include "core/feed.hpp"
#include "term/buffer.hpp"
#include "term/layout.hpp"
#include "term/style.hpp"
#include "tui/book_panel.hpp"
#include "tui/frame.hpp"
#include "tui/view_state.hpp"

namespace depthwarden::tui {

// The panels of the screen, each a leaf of its layout tree.
enum class ScreenPanel : std::uint8_t { Book, Chart, Heatmap, Tape, Profile };

// The screen as a layout tree: the book panel as wide as `columns[0]` says, and beside it (while
// `right`) a column as wide as `columns[1]` says that holds the chart or, in its place, the heatmap
// (while the chart's half is on) over the tape, the two halves of equal height. Without `right` the
// book panel takes the whole width. While the profile is shown and `profile` is not 0, the heatmap has
// the volume profile at its right, `profile` columns wide.
term::LayoutNode screen_layout(const FrameInputs& frame, std::array<term::Extent, 2> columns, bool right,
                               unsigned profile = 0);

// The whole screen: the book panel on the left, the right-hand column beside it while that column is
// wide enough for the tape (tape_width); otherwise the book panel alone, over the whole width. `view`
// holds what the views keep from frame to frame (the heatmap's anchor moves). The ladder's volume
// column, while on, is left out where it would cut a price of the ladder or leave out the tape.
void render_screen(const FrameInputs& frame, ViewState& view, term::Rect area, term::Buffer& buffer);
// Book panel and right-hand column: 65 % / 35 % while 65 % holds a whole ladder row in the ladder's own
// layout; below that the book panel gets the `book_width` columns its lines need (and its borders) and
// the right-hand column the rest.
std::array<term::Rect, 2> screen_columns(term::Rect area,
                                         std::size_t book_width = LadderColumns{}.line_width());
// The widest the right-hand column is on a screen of `area`, whatever the frame shows: the bound on the
// heatmap's columns a frame copies.
std::size_t right_column_width_bound(term::Rect area);
// The tape's rows: the time (a longer time text cut to the column), the price and the size in columns
// widened to the widest of the tape's trades (shrunk to it on a narrow tape), then the exchange when
// every row's fits.
void render_tape(const TapeInputs& tape, term::Rect area, term::Buffer& buffer);
// The width, borders included, at which the tape shows every trade's time, price and size; the screen
// leaves out a narrower tape (and the right-hand column with it).
std::size_t tape_width(const TapeInputs& tape);
void render_price_chart(const ChartInputs& chart, term::Rect area, term::Buffer& buffer);

// The colour of every trade, oldest first: each against the trade before it still in the tape.
std::vector<term::Style> tick_colours(const std::deque<feed::TradeUpdate>& trades);

}  // namespace depthwarden::tui
