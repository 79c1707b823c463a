#pragma once
// What the screen alone keeps for one symbol run. It starts empty with the run's UI and ends with it, and
// no feed or forwarder sees it: a view's switches and memory that only the screen uses belong here, not
// in the run's shared cells (core/run_state.hpp), which hold what the feeds read or write too (the
// display depth, the chart and LULD switches).

#include <cstdint>

#include "core/metrics.hpp"

namespace depthwarden::tui {

// The metrics move once per book change, not once per frame: the book's update counter at the last
// metrics update, and the snapshot that update returned.
struct FrameMemory {
  std::uint64_t seen_update_count = 0;
  metrics::MetricsSnapshot metrics;
};

struct ViewState {
  FrameMemory frame;
};

}  // namespace depthwarden::tui
