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
#include "core/time_zone.hpp"
#include "core/volume_by_price.hpp"
#include "term/style.hpp"

namespace depthwarden::tui {

// What the replay line shows, copied from the run's ReplayControl.
struct ReplayView {
  double speed = 1;  // 0: as fast as possible
  bool paused = false;
  bool finished = false;
  std::int64_t position_us = 0;
  int percent = 0;
  std::string stop_reason;                          // empty unless a damaged file stopped the replay
  const tz::TimeZone* zone = &tz::TimeZone::utc();  // of the position's time
  // The last outage and mark the replay passed (feed::ReplayControl's).
  std::int64_t outage_from_us = 0;
  std::int64_t outage_to_us = 0;
  std::int64_t mark_us = 0;
  std::string mark_label;
  int index_percent = 100;  // how far the scan for seek points is, in a file without an index
};

// What the feed-health line shows, copied from the run's FeedHealth and worked out for this frame.
struct HealthView {
  enum class Cross : std::uint8_t { None, Locked, Crossed };  // best ask at (Locked) or below the best bid
  std::string_view endpoint;                                  // "quic 127.0.0.1:4433"; empty: not known
  bool connected = false;
  std::optional<std::uint64_t> rate;   // documents per second over the last second; none before a second
  std::optional<std::int64_t> age_us;  // since the latest depth update or trade; none before the first
  std::uint32_t stale_after_s = 0;     // "no data for N s" is due; 0: not (or switched off)
  Cross cross = Cross::None;
  std::uint64_t gaps = 0, gap_missed = 0, reconnections = 0, resyncs = 0;
  std::uint32_t gap_storm_every_s = 0;  // "gaps every N s, not resyncing"; 0: not so
  std::string_view link_notice, farm_warning, notice;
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
  // The ladder's volume column (`v`): the session's volume by price (ascending key), while it is on.
  bool volume_column = false;
  std::span<const flow::PriceVolume> volume_at_price;
  const HealthView* health = nullptr;  // the feed-health line under the status line; null while hidden
  bool stale = false;                  // the ladder and the figures are not live: drawn dimmed
};

// The time and sales panel.
struct TapeInputs {
  const std::deque<feed::TradeUpdate>& trades;  // oldest first
  // The size from which a trade is a big print (drawn bold, marked); none before the run has seen enough
  // trades to tell, unless a size was given.
  std::optional<std::int64_t> big_print;
  bool big_only = false;  // the tape shows its big prints only
  bool stale = false;     // drawn dimmed, as the ladder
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
  const tz::TimeZone* zone = &tz::TimeZone::utc();  // of the time axis
  bool stopped = false;  // a live feed that is not connected: the right edge stands still, marked
};

// The volume profile beside the heatmap: its rows from the heatmap's columns in view (the window) or
// from the session's volume by price, on the rows the heatmap drew; above it the session's delta.
struct ProfileInputs {
  bool shown = false;                          // beside the heatmap, while it is shown
  bool session_span = false;                   // the whole session rather than the heatmap's window
  std::int64_t delta = 0;                      // bought minus sold over the session
  std::span<const flow::PriceVolume> session;  // ascending key
  std::span<const heatmap::Column> columns;    // the heatmap's, oldest first
};

// A whole frame: every panel's inputs, and the switches that say which panels the layout shows.
struct FrameInputs {
  BookInputs book;
  TapeInputs tape;
  ChartInputs chart;
  bool chart_enabled = false;  // the upper half of the right column: the chart, or the heatmap when shown
  HeatmapInputs heatmap;
  ProfileInputs profile;
};

}  // namespace depthwarden::tui
