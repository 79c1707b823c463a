#pragma once
// What the screen alone keeps for one symbol run. It starts empty with the run's UI and ends with it, and
// no feed or forwarder sees it: a view's switches and memory that only the screen uses belong here. The
// run's shared cells (core/run_state.hpp) hold what the feeds and forwarders write, and the switches the
// run starts with from its settings (the display depth, the chart and LULD switches), of which a feed
// reads only the LULD switch (the LULD feed runs while it is on).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/book.hpp"
#include "core/feed.hpp"
#include "core/heatmap_history.hpp"
#include "core/metrics.hpp"
#include "core/volume_by_price.hpp"
#include "term/style.hpp"
#include "tui/price_axis.hpp"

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
  // This frame's columns, newest last, as many as the screen is wide (the view shows the newest that fit);
  // kept for their room.
  std::vector<heatmap::Column> columns;
  std::vector<std::int64_t> scratch;  // the cells' sizes by row and column, and the trade sizes
  // What the last frame drew, for the views laid beside it: its price axis (no rows while it waited for
  // the book) and the oldest second of the columns in view.
  PriceAxis axis;
  std::int64_t window_from = 0;

  int step_seconds() const { return heatmap::History::k_steps[step_index]; }
};

// The tape's switch: its big prints only, or every trade.
struct TapeMemory {
  bool big_only = false;
};

// The health line's switch and the document counts of the frames of the last second or so, for the rate.
struct HealthMemory {
  struct Sample {
    std::int64_t steady_us = 0;
    std::uint64_t documents = 0;
  };
  bool shown = true;
  std::deque<Sample> samples;       // oldest first; the oldest is the latest at least a second old
  std::int64_t first_frame_us = 0;  // "no data" counts from here before the first data
};

// What a frame copies out of the run's cells before it lets their locks go, kept from frame to frame for
// the room of its deques and strings: once they have grown, the tape, the price history and the texts
// are copied into them without allocating (the levels come from the book's aggregation as before).
struct FrameCopies {
  std::string symbol;
  std::vector<book::AggregatedLevel> bids;  // best first, cut to the display depth
  std::vector<book::AggregatedLevel> asks;
  std::deque<feed::TradeUpdate> trades;  // oldest first
  std::deque<double> prices;             // oldest first
  std::optional<feed::CompanyInfo> company;
  std::string status;
  std::string feed_failure;
  std::string luld_failure;
  std::string recording_error;
  std::string endpoint, link_notice, farm_warning, notice;  // of the feed-health cell
};

// Order flow at price: the switches of the ladder's volume column and the profile beside the heatmap,
// the copy of the run's volume by price, and the profile's sums by row (kept for their room).
struct FlowMemory {
  bool ladder_volume = false;  // `v`: the ladder's volume column
  bool session_span = false;   // `V`: the profile over the whole session instead of the heatmap's window
  std::vector<flow::PriceVolume> session;          // ascending key; copied only while something shows it
  std::vector<std::int64_t> bought, sold, totals;  // the profile's rows
};

struct ViewState {
  FrameMemory frame;
  FrameCopies copies;
  HeatmapMemory heatmap;
  FlowMemory flow;
  TapeMemory tape;
  HealthMemory health;
  // What the terminal draws, as it said at start; the heatmap chooses its cells' form by it.
  term::ColorSupport colors = term::ColorSupport::Palette256;
};

}  // namespace depthwarden::tui
