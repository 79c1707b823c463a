#pragma once
// The screen layout (book panel left; tape, and the price chart when switched on, right) and the
// two right-hand panels.

#include <array>
#include <deque>
#include <vector>

#include "core/feed.hpp"
#include "term/buffer.hpp"
#include "term/style.hpp"
#include "tui/book_panel.hpp"
#include "tui/frame.hpp"

namespace depthwarden::tui {

void render_screen(const FrameInputs& frame, term::Rect area, term::Buffer& buffer);
// Book panel and right-hand column: 65 % / 35 % while 65 % holds a whole ladder row in the ladder's own
// layout; below that the book panel gets the `book_width` columns its lines need (and its borders) and
// the right-hand column the rest.
std::array<term::Rect, 2> screen_columns(term::Rect area,
                                         std::size_t book_width = LadderColumns{}.line_width());
void render_tape(const std::deque<feed::TradeUpdate>& trades, term::Rect area, term::Buffer& buffer);
void render_price_chart(const std::deque<double>& history, term::Rect area, term::Buffer& buffer);

// The colour of every trade, oldest first: each against the trade before it still in the tape.
std::vector<term::Style> tick_colours(const std::deque<feed::TradeUpdate>& trades);

}  // namespace depthwarden::tui
