#pragma once
// A screen layout as a small tree: a node splits its rectangle into rows (top to bottom) or columns (left
// to right) among its children, each of a fixed number of cells or a weighted share of what the fixed
// ones leave; a leaf names the panel that draws into its rectangle.

#include <cstdint>
#include <vector>

#include "term/geometry.hpp"

namespace depthwarden::term {

// A child's length along its parent's direction.
struct Extent {
  enum class Kind : std::uint8_t { Fixed, Weight };
  Kind kind = Kind::Weight;
  unsigned value = 1;

  static Extent fixed(unsigned cells) { return {Kind::Fixed, cells}; }
  static Extent weight(unsigned share) { return {Kind::Weight, share}; }
};

struct LayoutNode {
  enum class Direction : std::uint8_t { Rows, Columns };
  Extent extent;                          // this node's length in its parent
  Direction direction = Direction::Rows;  // how its children share its rectangle
  std::vector<LayoutNode> children;       // none: a leaf
  int leaf = -1;                          // a leaf's panel

  static LayoutNode panel(int leaf, Extent extent = {}) { return {extent, Direction::Rows, {}, leaf}; }
  static LayoutNode rows(std::vector<LayoutNode> children, Extent extent = {}) {
    return {extent, Direction::Rows, std::move(children), -1};
  }
  static LayoutNode columns(std::vector<LayoutNode> children, Extent extent = {}) {
    return {extent, Direction::Columns, std::move(children), -1};
  }
};

// One leaf's rectangle.
struct Placement {
  int leaf = -1;
  Rect area;

  friend bool operator==(const Placement&, const Placement&) = default;
};

// Lays `root` out over `area`: every leaf's rectangle, in the tree's order. Fixed children get their
// cells first, in order, as far as the length lasts; the weighted ones share the rest by their weights,
// each boundary the rounded cumulative share, so the children always cover the whole length (a node with
// only fixed children leaves what they do not take empty at its end).
std::vector<Placement> lay_out(const LayoutNode& root, Rect area);

}  // namespace depthwarden::term
