/*
 * Clips, insets and divides cell rectangles in whole numbers. The splitters share one routine that
 * turns shares into lengths, then lay the parts end to end from the area's origin, so neighbours
 * neither overlap nor leave gaps.
 */
#include "term/geometry.hpp"

#include <algorithm>

namespace depthwarden::term {

Rect Rect::intersection(const Rect& other) const {
  const int l = std::max(left(), other.left());
  const int t = std::max(top(), other.top());
  const int r = std::min(right(), other.right());
  const int b = std::min(bottom(), other.bottom());
  // Rectangles that only touch count as apart; a negative difference would wrap to a huge 16-bit
  // size.
  if (r <= l || b <= t) return Rect{static_cast<std::uint16_t>(l), static_cast<std::uint16_t>(t), 0, 0};
  return Rect{static_cast<std::uint16_t>(l), static_cast<std::uint16_t>(t), static_cast<std::uint16_t>(r - l),
              static_cast<std::uint16_t>(b - t)};
}

Rect Rect::shrink(std::uint16_t margin) const {
  // Kept as int because doubling a large margin can exceed 16 bits.
  const int twice = 2 * margin;
  if (width <= twice || height <= twice) {
    return Rect{static_cast<std::uint16_t>(std::min<int>(x + margin, 0xFFFF)),
                static_cast<std::uint16_t>(std::min<int>(y + margin, 0xFFFF)), 0, 0};
  }
  return Rect{static_cast<std::uint16_t>(x + margin), static_cast<std::uint16_t>(y + margin),
              static_cast<std::uint16_t>(width - twice), static_cast<std::uint16_t>(height - twice)};
}

namespace {

// Lengths of the parts of `total` cells: boundaries at rounded cumulative shares of `whole`.
std::vector<std::uint16_t> part_lengths(std::uint16_t total, std::span<const unsigned> shares,
                                        unsigned whole) {
  // Weights that are all zero get zero-length parts, one per share, instead of a division by zero.
  if (whole == 0) return std::vector<std::uint16_t>(shares.size(), 0);
  std::vector<std::uint16_t> lengths;
  lengths.reserve(shares.size());
  unsigned cumulative = 0;
  std::uint32_t previous = 0;
  for (unsigned share : shares) {
    cumulative += share;
    // Adding half of the divisor rounds to nearest: 5 cells at 50 and 50 of 100 give boundaries
    // 600/200 = 3 and 1100/200 = 5, so lengths 3 and 2.
    auto boundary = static_cast<std::uint32_t>((std::uint64_t{total} * cumulative * 2 + whole) /
                                               (2 * std::uint64_t{whole}));
    // Shares that sum past the whole stop at the total, leaving later parts empty.
    boundary = std::clamp<std::uint32_t>(boundary, previous, total);
    lengths.push_back(static_cast<std::uint16_t>(boundary - previous));
    previous = boundary;
  }
  return lengths;
}

std::vector<Rect> split_rows_in(Rect area, std::span<const unsigned> shares, unsigned whole) {
  std::vector<Rect> parts;
  std::uint16_t y = area.y;
  for (std::uint16_t length : part_lengths(area.height, shares, whole)) {
    parts.push_back(Rect{area.x, y, area.width, length});
    y = static_cast<std::uint16_t>(y + length);
  }
  return parts;
}

}  // namespace

// Percentages that sum to less than 100 leave the right-hand columns in no part.
std::vector<Rect> split_columns(Rect area, std::initializer_list<unsigned> percentages) {
  std::vector<Rect> parts;
  std::uint16_t x = area.x;
  for (std::uint16_t length : part_lengths(area.width, percentages, 100)) {
    parts.push_back(Rect{x, area.y, length, area.height});
    x = static_cast<std::uint16_t>(x + length);
  }
  return parts;
}

std::vector<Rect> split_rows(Rect area, std::initializer_list<unsigned> percentages) {
  return split_rows_in(area, percentages, 100);
}

// The weights' own sum is the whole, so weights 1 and 3 split 8 rows into 2 and 6.
std::vector<Rect> split_rows_by_weight(Rect area, std::span<const unsigned> weights) {
  unsigned whole = 0;
  for (unsigned weight : weights) whole += weight;
  return split_rows_in(area, weights, whole);
}

}  // namespace depthwarden::term
