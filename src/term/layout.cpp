/*
 * Turns a layout tree into leaf rectangles by recursive descent. At each inner node child_lengths
 * divides the height or width, then lay_out_into sets the children end to end and descends into
 * each. Leaves are appended to one vector passed down the recursion.
 */
#include "term/layout.hpp"

#include <algorithm>

namespace depthwarden::term {

namespace {

// The children's lengths along `total` cells.
std::vector<std::uint16_t> child_lengths(const std::vector<LayoutNode>& children, std::uint16_t total) {
  std::vector<std::uint16_t> lengths(children.size(), 0);
  unsigned left = total;
  std::uint64_t whole = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const Extent& extent = children[i].extent;
    if (extent.kind == Extent::Kind::Weight) {
      whole += extent.value;
      continue;
    }
    // Capping at what is left keeps the subtraction from wrapping: fixed 8 and 5 in 10 cells give
    // 8 and 2.
    lengths[i] = static_cast<std::uint16_t>(std::min(extent.value, left));
    left -= lengths[i];
  }
  // No weights, or all zero: returning here avoids dividing by zero below.
  if (whole == 0) return lengths;
  std::uint64_t cumulative = 0;
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i].extent.kind != Extent::Kind::Weight) continue;
    cumulative += children[i].extent.value;
    // Rounds half up in integers: weights 1, 1, 1 over 10 cells give boundaries 3, 7, 10, so
    // lengths 3, 4, 3.
    const std::uint64_t boundary = (std::uint64_t{left} * cumulative * 2 + whole) / (2 * whole);
    lengths[i] = static_cast<std::uint16_t>(boundary - previous);
    previous = boundary;
  }
  return lengths;
}

void lay_out_into(const LayoutNode& node, Rect area, std::vector<Placement>& placements) {
  if (node.children.empty()) {
    placements.push_back({node.leaf, area});
    return;
  }
  const bool rows = node.direction == LayoutNode::Direction::Rows;
  const auto lengths = child_lengths(node.children, rows ? area.height : area.width);
  std::uint16_t at = rows ? area.y : area.x;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    const Rect part =
        rows ? Rect{area.x, at, area.width, lengths[i]} : Rect{at, area.y, lengths[i], area.height};
    // A child of zero length is still visited, so its leaves get empty rectangles.
    lay_out_into(node.children[i], part, placements);
    at = static_cast<std::uint16_t>(at + lengths[i]);
  }
}

}  // namespace

std::vector<Placement> lay_out(const LayoutNode& root, Rect area) {
  std::vector<Placement> placements;
  lay_out_into(root, area, placements);
  return placements;
}

}  // namespace depthwarden::term
