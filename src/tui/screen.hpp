#pragma once
// The screen layout, a list of panels (the book panel left; the price chart or the heatmap in its place
// while that half is switched on above the tape, right), and the two right-hand panels of this file.

#include <array>
#include <deque>
#include <functional>
#include <vector>

#include "core/feed.hpp"
#include "term/buffer.hpp"
#include "term/style.hpp"
#include "tui/book_panel.hpp"
#include "tui/frame.hpp"

namespace depthwarden::tui {

// One panel of the layout: its column, its share of the column's height among that column's panels
// that are on, whether it is on, and how it draws itself into the rectangle it gets.
struct Panel {
  enum class Column : std::uint8_t { Left, Right };
  Column column = Column::Right;
  unsigned weight = 1;
  bool on = true;
  std::function<void(term::Rect, term::Buffer&)> render;
};

// The panels of this frame, top to bottom within each column. The book panel draws its ladder in
// `ladder`'s columns. The panels refer to `frame` and `ladder`: use them before either goes.
std::vector<Panel> screen_panels(const FrameInputs& frame, const LadderColumns& ladder);

// The whole screen: the book panel on the left, the right-hand column beside it while that column is
// wide enough for the tape (tape_width); otherwise the book panel alone, over the whole width.
void render_screen(const FrameInputs& frame, term::Rect area, term::Buffer& buffer);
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
