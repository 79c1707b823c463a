#pragma once
// The book panel: status, warning, company, metrics, volume and LULD lines, the two-sided price
// ladder with size bars and contributor breakdown, and the key reminder.

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "term/buffer.hpp"
#include "term/widgets.hpp"
#include "tui/frame.hpp"

namespace depthwarden::tui {

// The widths of the ladder's size and price columns on each side. The default is the ladder's own
// layout; a narrow screen makes them only as wide as what they show (see compact_ladder_columns).
struct LadderColumns {
  std::size_t size = 8;
  std::size_t price = 8;
  std::size_t volume = 0;  // the volume column with its point-of-control mark; 0 while it is off

  // Columns of a ladder line: two sides of 13 + size + price columns (and the volume column after a
  // blank) and the 3-column separator.
  std::size_t line_width() const { return 2 * (13 + size + price + (volume > 0 ? volume + 1 : 0)) + 3; }
};
// The narrowest ladder: its size and price columns as wide as their headers "Size" and "Price".
inline constexpr LadderColumns k_narrowest_ladder{4, 5};
// Columns as wide as the widest size and price of this frame's levels and contributors (at least the
// header's "Size" and "Price"), so that a narrow screen cuts no number of the ladder.
LadderColumns compact_ladder_columns(const BookInputs& frame);
// The columns a book panel `width` columns wide inside gives its ladder: compact, widened towards the
// ladder's own layout while the line still fits.
LadderColumns ladder_columns_within(const BookInputs& frame, std::size_t width);
// The width of the ladder's volume column (`v`): the widest volume text of this frame's levels (at
// least its title "Vol") and the point of control's mark; 0 while the column is off.
std::size_t volume_column_width(const BookInputs& frame);
// The width of the status line, whose figures a narrow screen must not cut either.
std::size_t status_line_width(const BookInputs& frame);

// The panel's lines, top to bottom, for an inner width of `width` columns: a warning wider than that
// is shortened in its middle, so that its end stays on screen; everything else is cut at the right.
std::vector<term::Line> book_panel_lines(const BookInputs& frame,
                                         std::size_t width = std::numeric_limits<std::size_t>::max(),
                                         LadderColumns ladder = {});
void render_book_panel(const BookInputs& frame, term::Rect area, term::Buffer& buffer,
                       LadderColumns ladder = {});

// The replay line under the status line for a panel `width` columns wide inside (where it stopped loses
// the middle of its reason when it is wider), and its speed text ("4×", "1/2×", "max").
term::Line replay_line(const ReplayView& replay, std::size_t width = std::numeric_limits<std::size_t>::max());
std::string speed_text(double speed);

// "1.5M", "12K", "999".
std::string volume_text(double volume);

}  // namespace depthwarden::tui
