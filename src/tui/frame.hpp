#pragma once
// The values one frame shows, one struct per panel, as the draw step copied them from the run's cells
// (see frame_snapshot.hpp). Views are plain functions of their panel's inputs (and a view with memory
// of its own, the heatmap, takes that memory as a separate argument); no input refers into a cell, so a
// frame renders with every lock let go.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/book.hpp"
#include "core/feed.hpp"
#include "core/heatmap_history.hpp"
#include "core/metrics.hpp"
#include "term/style.hpp"

namespace depthwarden::tui {

// What the replay line shows, copied from the run's ReplayControl.
struct ReplayView {
  double speed = 1;  // 0: as fast as possible
  bool paused = false;
  bool finished = false;
  std::int64_t position_us = 0;
  int percent = 0;
  std::string stop_reason;  // empty unless a damaged file stopped the replay
  // The last outage and mark the replay passed (feed::ReplayControl's).
  std::int64_t outage_from_us = 0;
  std::int64_t outage_to_us = 0;
  std::int64_t mark_us = 0;
  std::string mark_label;
  int index_percent = 100;  // how far the scan for seek points is, in a file without an index
};

// What the book panel reads of the book itself, beside its levels.
struct BookTop {
  std::string_view symbol;
  bool empty = true;             // neither side has a row
  std::optional<double> spread;  // lowest ask minus highest bid (see book::L2Book::spread)
  std::uint64_t update_count = 0;
};

// The top of `book`, whose symbol it refers to.
inline BookTop book_top(const book::L2Book& book) {
  return {book.symbol, book.bids.empty() && book.asks.empty(), book.spread(), book.update_count};
}

// The book panel: status and warning lines, company, metrics, volume, LULD and the ladder.
struct BookInputs {
  BookTop book;
  std::size_t depth = 0;
  bool connected = false;
  std::span<const book::AggregatedLevel> bids;  // best first
  std::span<const book::AggregatedLevel> asks;  // best first
  double volume = 0;
  double vwap = 0;
  double luld_upper = 0;
  double luld_lower = 0;
  const metrics::MetricsSnapshot& metrics;
  const std::optional<feed::CompanyInfo>& company;
  bool luld_connected = false;
  bool luld_enabled = false;
  std::string_view status;
  std::string_view feed_failure;       // why the feed is not connected; shown only while disconnected
  bool feed_retries = true;            // the feed reconnects by itself (the direct feed does not)
  std::string_view luld_failure;       // why the LULD feed's last attempt failed; empty once subscribed
  const ReplayView* replay = nullptr;  // set while replaying
  std::string_view recording_error;    // why the recording stopped; empty while it works (or when off)
  std::string_view settings_warning;   // why the settings file was skipped; empty when it was not
};

// The time and sales panel.
struct TapeInputs {
  const std::deque<feed::TradeUpdate>& trades;  // oldest first
};

// The price chart.
struct ChartInputs {
  const std::deque<double>& prices;  // oldest first
};

// The liquidity heatmap, in the chart's place while it is shown. Only the layout knows how many columns
// fit, so the frame copies as many as the screen is wide (into the room of the view's memory) and the
// view shows the newest that fit.
struct HeatmapInputs {
  bool shown = false;
  std::int64_t open_second = 0;    // the history's open second; 0 while it has none or is not shown
  std::optional<double> best_bid;  // the book now: the mid
  std::optional<double> best_ask;
  int step_seconds = heatmap::History::k_steps[0];  // the time per column
  std::span<const heatmap::Column> columns;         // oldest first, copied for this frame
  term::ColorSupport colors = term::ColorSupport::Palette256;
};

// A whole frame: every panel's inputs, and the switches that say which panels the layout shows.
struct FrameInputs {
  BookInputs book;
  TapeInputs tape;
  ChartInputs chart;
  bool chart_enabled = false;  // the upper half of the right column: the chart, or the heatmap when shown
  HeatmapInputs heatmap;
};

}  // namespace depthwarden::tui
