/*
 * Snaps the book's mid to its price step and lays the rows around a kept anchor, which jumps to
 * the mid instead of sliding after it.
 */
#include "tui/price_axis.hpp"

#include <cstdlib>

#include "core/book.hpp"
#include "core/heatmap_history.hpp"

namespace depthwarden::tui {

std::int64_t axis_mid_key(std::optional<double> bid, std::optional<double> ask) {
  const std::int64_t mid = book::mid_key(book::best_key(bid), book::best_key(ask));
  if (mid <= 0) return 0;
  const std::int64_t tick = heatmap::tick_of_key(mid);
  // Rounds down to a whole step: 10050 on a step of 100 gives 10000.
  return mid / tick * tick;
}

std::int64_t heatmap_anchor(std::int64_t anchor, std::int64_t mid, std::size_t rows, std::int64_t tick) {
  if (mid <= 0) return anchor;
  // An anchor from a range with another price step is dropped, even when the mid is near.
  if (anchor <= 0 || heatmap::tick_of_key(anchor) != tick) return mid;
  // The middle half: a quarter of the rows on each side of the middle one.
  const std::int64_t reach = static_cast<std::int64_t>(rows / 4) * tick;
  // 20 rows of 100 reach 500: a mid 500 away keeps the anchor, 600 away replaces it.
  return std::llabs(mid - anchor) <= reach ? anchor : mid;
}

PriceAxis follow_mid(std::int64_t& anchor, std::int64_t mid, int rows) {
  PriceAxis axis;
  axis.rows = rows;
  // Without a mid, the anchor supplies the step and stays put.
  axis.tick = heatmap::tick_of_key(mid != 0 ? mid : anchor);
  anchor = heatmap_anchor(anchor, mid, static_cast<std::size_t>(rows), axis.tick);
  // Of 10 rows, 4 lie above the anchor and 5 below.
  axis.top_key = anchor + static_cast<std::int64_t>((rows - 1) / 2) * axis.tick;
  return axis;
}

}  // namespace depthwarden::tui
