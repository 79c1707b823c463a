#pragma once
// The volume profile beside the heatmap: on each of the heatmap's price rows one bar of the volume
// traded there, bought and sold apart, over the heatmap's window of columns or over the whole session;
// the point of control (the row with the most volume) marked and the value area (the rows around it that
// hold 70 % of the volume in view) bracketed; the session's delta (bought minus sold) in its title.
//
// It reads the price axis and the window the heatmap drew this frame (HeatmapMemory), so it is laid out
// after the heatmap in the layout tree and its rows are the heatmap's by construction.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "term/buffer.hpp"
#include "tui/frame.hpp"
#include "tui/view_state.hpp"

namespace depthwarden::tui {

// " Δ +12.3K ": the session's delta, with one decimal from a thousand up.
std::string delta_text(std::int64_t delta);

// The rows of the value area: the first and last row (from the top) of the smallest run around `poc`
// that holds `share` of the rows' total, grown each step towards the larger neighbour (the upper one on
// a tie). Empty rows or a `poc` out of range give {poc, poc}.
struct RowRange {
  std::size_t first = 0, last = 0;
  friend bool operator==(const RowRange&, const RowRange&) = default;
};
RowRange value_area(const std::vector<std::int64_t>& totals, std::size_t poc, double share = 0.7);

// The profile's width on a right-hand column `width` wide (borders included); 0 when it has no room.
unsigned profile_width(std::size_t width);

void render_profile(const ProfileInputs& inputs, const HeatmapMemory& heatmap, FlowMemory& memory,
                    term::Rect area, term::Buffer& buffer);

}  // namespace depthwarden::tui
