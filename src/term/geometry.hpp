#pragma once
// Screen rectangles and proportional layout.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace depthwarden::term {

// A rectangle of cells; x/y is the top-left cell. Empty when either side is 0.
struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  int left() const { return x; }
  int top() const { return y; }
  int right() const { return x + width; }    // one past the last column
  int bottom() const { return y + height; }  // one past the last row
  bool empty() const { return width == 0 || height == 0; }
  std::size_t area() const { return std::size_t{width} * height; }
  bool contains(int cx, int cy) const { return cx >= left() && cx < right() && cy >= top() && cy < bottom(); }

  // The part of this rectangle that also lies in `other` (empty when they do not meet).
  Rect intersection(const Rect& other) const;
  // This rectangle shrunk by `margin` cells on every side (empty when too small).
  Rect shrink(std::uint16_t margin) const;

  friend bool operator==(const Rect&, const Rect&) = default;
};

// Splits `area` side by side into columns of the given percentages of its width. Each boundary is
// the rounded cumulative percentage, so the parts always add up to the whole width.
std::vector<Rect> split_columns(Rect area, std::initializer_list<unsigned> percentages);
// The same, top to bottom, by height.
std::vector<Rect> split_rows(Rect area, std::initializer_list<unsigned> percentages);
// Top to bottom into parts whose heights are in the proportion of `weights` (boundaries rounded as
// above): {50, 50} halves the area, {50} gives all of it.
std::vector<Rect> split_rows_by_weight(Rect area, std::span<const unsigned> weights);

}  // namespace depthwarden::term
