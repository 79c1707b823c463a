/*
 * Checks how a tree of rows, columns and panels becomes one rectangle per panel. Trees are built
 * from LayoutNode factories with fixed or weighted extents, passed to lay_out with an area, and
 * the placements are compared either with literal rectangles or, over a sweep of sizes, with the
 * tiling rule in tiles.
 */
#include "term/layout.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace depthwarden::term {
namespace {

using Node = LayoutNode;

// Whether the leaves tile `area` exactly: every cell in one leaf's rectangle.
bool tiles(const std::vector<Placement>& placed, Rect area) {
  // Three facts together prove an exact cover: each leaf lies inside the area, no two overlap, and
  // their cell counts add up to the area's. Empty leaves may lie anywhere, since they cover no
  // cell.
  std::size_t cells = 0;
  for (const Placement& p : placed) {
    if (!p.area.empty() && p.area.intersection(area) != p.area) return false;
    cells += p.area.area();
    for (const Placement& q : placed) {
      // Leaves are told apart by address, not by value, so two placements with the same rectangle
      // still count as an overlap.
      if (&p != &q && !p.area.intersection(q.area).empty()) return false;
    }
  }
  return cells == area.area();
}

// Fixed extents are taken off the length first and weights share the remainder: 13 columns less a
// fixed 4 leave 9, split 1 to 2 as 3 and 6. Placements follow the order of the panels in the tree,
// and a panel with no room is still listed with an empty rectangle.
TEST(LayoutTree, FixedAndWeightedChildrenNested) {
  struct Case {
    const char* name;
    Node root;
    Rect area;
    std::vector<Placement> expected;
  };
  const std::vector<Case> cases = {
      {"a leaf takes all", Node::panel(7), {2, 3, 10, 4}, {{7, {2, 3, 10, 4}}}},
      {"65/35 rounds the boundary",
       Node::columns({Node::panel(0, Extent::weight(65)), Node::panel(1, Extent::weight(35))}),
       {0, 0, 101, 5},
       {{0, {0, 0, 66, 5}}, {1, {66, 0, 35, 5}}}},
      {"fixed first, the weights share the rest",
       Node::columns({Node::panel(0, Extent::weight(1)), Node::panel(1, Extent::fixed(4)),
                      Node::panel(2, Extent::weight(2))}),
       {0, 0, 13, 2},
       {{0, {0, 0, 3, 2}}, {1, {3, 0, 4, 2}}, {2, {7, 0, 6, 2}}}},
      {"rows nested in a column",
       Node::columns({Node::panel(0, Extent::fixed(10)),
                      Node::rows({Node::panel(1), Node::panel(2)}, Extent::weight(1))}),
       {0, 0, 30, 9},
       {{0, {0, 0, 10, 9}}, {1, {10, 0, 20, 5}}, {2, {10, 5, 20, 4}}}},
      {"fixed beyond the length is cut, later ones get nothing",
       Node::rows({Node::panel(0, Extent::fixed(5)), Node::panel(1, Extent::fixed(5)), Node::panel(2)}),
       {0, 0, 4, 7},
       {{0, {0, 0, 4, 5}}, {1, {0, 5, 4, 2}}, {2, {0, 7, 4, 0}}}},
      {"only fixed children leave the end empty",
       Node::columns({Node::panel(0, Extent::fixed(3))}),
       {1, 1, 8, 1},
       {{0, {1, 1, 3, 1}}}},
      {"zero weights get nothing",
       Node::rows({Node::panel(0, Extent::weight(0)), Node::panel(1, Extent::fixed(2))}),
       {0, 0, 3, 6},
       {{0, {0, 0, 3, 0}}, {1, {0, 0, 3, 2}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(lay_out(c.root, c.area), c.expected) << c.name;
}

TEST(LayoutTree, WeightsCoverEveryLengthExactlyAndTinyAreasAreSafe) {
  const Node root =
      Node::columns({Node::panel(0, Extent::fixed(7)),
                     Node::rows({Node::panel(1, Extent::weight(50)), Node::panel(2, Extent::weight(50)),
                                 Node::panel(3, Extent::weight(33))},
                                Extent::weight(35)),
                     Node::panel(4, Extent::weight(65))});
  for (std::uint16_t width = 0; width <= 120; ++width) {
    for (std::uint16_t height = 0; height <= 40; ++height) {
      // The origin is not (0, 0), so a leaf placed without the parent's offset would fall outside
      // the area and fail the tiling check.
      const Rect area{3, 1, width, height};
      const auto placed = lay_out(root, area);
      // Five placements are required even at 0 x 0, and the check has to stop the test before
      // placed[0] is read.
      ASSERT_EQ(placed.size(), 5u);
      // The fixed column's cells are taken first; the rest is tiled without a gap or an overlap.
      EXPECT_EQ(placed[0].area.width, std::min<std::uint16_t>(width, 7));
      EXPECT_TRUE(tiles(placed, area)) << width << "x" << height;
    }
  }
}

}  // namespace
}  // namespace depthwarden::term
