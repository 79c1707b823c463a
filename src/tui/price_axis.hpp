#pragma once
// The heatmap's price axis: one row per price step of the book around the mid, the middle row's price
// held while the mid stays in the middle half of the rows. A view laid out beside the heatmap reads the
// same axis, so that its rows line up with the heatmap's by construction.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace depthwarden::tui {

// Rows of price levels (level keys) from `top_key` down by `tick`.
struct PriceAxis {
  int rows = 0;
  std::int64_t top_key = 0, tick = 1;

  // The row of a price, counted from the top and unbounded: a price between two rows' levels belongs to
  // the upper one.
  std::int64_t row_of(std::int64_t key) const {
    const std::int64_t below = top_key - key;
    return below >= 0 ? below / tick : -((-below + tick - 1) / tick);
  }
  // Whether a price lies in a row, without a division: most of a column's prices lie outside.
  bool covers(std::int64_t key) const { return key <= top_key && key > top_key - rows * tick; }
  std::int64_t key_of(int row) const { return top_key - row * tick; }
};

// The middle of the book as a level key on its own price step; 0 when both sides are empty.
std::int64_t axis_mid_key(std::optional<double> bid, std::optional<double> ask);

// The middle row's price (level key) for this frame: `anchor` while `mid` lies in the middle half of the
// `rows` rows of `tick` around it, otherwise `mid` (and `mid` when there is no anchor yet).
std::int64_t heatmap_anchor(std::int64_t anchor, std::int64_t mid, std::size_t rows, std::int64_t tick);

// This frame's axis of `rows` rows around `mid` (a level key from axis_mid_key, 0 for none), moving
// `anchor`, the middle row's price kept from frame to frame. Needs a mid or an anchor.
PriceAxis follow_mid(std::int64_t& anchor, std::int64_t mid, int rows);

}  // namespace depthwarden::tui
