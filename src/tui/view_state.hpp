#pragma once
// What the screen alone keeps for one symbol run. It starts empty with the run's UI and ends with it, and
// no feed or forwarder sees it: a view's switches and memory that only the screen uses belong here. The
// run's shared cells (core/run_state.hpp) hold what the feeds and forwarders write, and the switches the
// run starts with from its settings (the display depth, the chart and LULD switches), of which a feed
// reads only the LULD switch (the LULD feed runs while it is on).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/heatmap_history.hpp"
#include "core/metrics.hpp"
#include "term/style.hpp"

namespace depthwarden::tui {

// The metrics move once per book change, not once per frame: the book's update counter at the last
// metrics update, and the snapshot that update returned.
struct FrameMemory {
  std::uint64_t seen_update_count = 0;
  metrics::MetricsSnapshot metrics;
};

// The heatmap's switches and what it keeps from frame to frame.
struct HeatmapMemory {
  bool shown = false;          // in the chart's place (while that half of the screen is on)
  std::size_t step_index = 0;  // into heatmap::History::k_steps
  // The price (level key) of the middle row. It moves only when the mid leaves the middle half of the
  // rows, so the picture does not jump with every tick; 0 until the first frame with a mid.
  std::int64_t anchor = 0;
  std::vector<heatmap::Column> columns;  // the last frame's columns, kept for their room
  std::vector<std::int64_t> scratch;     // the cells' sizes by row and column, and the trade sizes

  int step_seconds() const { return heatmap::History::k_steps[step_index]; }
};

struct ViewState {
  FrameMemory frame;
  HeatmapMemory heatmap;
  // What the terminal draws, as it said at start; the heatmap chooses its cells' form by it.
  term::ColorSupport colors = term::ColorSupport::Palette256;
};

}  // namespace depthwarden::tui
