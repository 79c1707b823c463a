/*
 * Gathers one frame's values from the run's cells and wires them into the inputs the panels draw
 * from. The constructor does it all: default member initialisers lock, copy and aggregate in
 * declaration order, calling the helpers below on the way, and the inputs are built last. Metrics
 * persist in the view state between frames.
 */
#include "tui/frame_copy.hpp"

namespace depthwarden::tui {

// Spans, string views and the replay pointer here refer to this object's own members, so the
// inputs must not outlive it.
FrameCopy::FrameCopy(TuiState& state)
    : cells_(state.cells),
      view_(state.view),
      settings_warning_(state.settings_warning),
      inputs_{
          .book =
              {
                  .book = *book_,
                  .depth = depth_,
                  .connected = connected_,
                  .bids = bids_,
                  .asks = asks_,
                  .volume = volume_,
                  .vwap = vwap_,
                  .luld_upper = luld_upper_,
                  .luld_lower = luld_lower_,
                  .metrics = metrics_,
                  .company = *company_,
                  .luld_connected = luld_connected_,
                  .luld_enabled = luld_enabled_,
                  .status = status_,
                  .feed_failure = feed_failure_,
                  .feed_retries = cells_.feed_retries,
                  .luld_failure = luld_failure_,
                  .replay = replay_ ? &*replay_ : nullptr,
                  .recording_error = recording_error_,
                  .settings_warning = settings_warning_,
              },
          .tape = {*trades_},
          .chart = {*price_history_},
          .chart_enabled = chart_enabled_,
          .heatmap = heatmap_inputs(),
      } {}

// Under the book's lock, which the copy holds by now.
const metrics::MetricsSnapshot& FrameCopy::updated_metrics() const {
  // Reads the aggregated sides, so those members must be declared before the metrics reference.
  FrameMemory& memory = view_.frame;
  if (book_->update_count != memory.seen_update_count) {
    memory.seen_update_count = book_->update_count;
    memory.metrics = cells_.metrics->lock()->update(bids_, asks_, book_->best_bid());
  }
  return memory.metrics;
}

// After the book's lock, as every writer of the history takes them.
std::optional<FrameCopy::Guard<heatmap::History>> FrameCopy::lock_heatmap() const {
  // The chart switch must already be loaded, hence its earlier declaration.
  if (!view_.heatmap.shown || !cells_.heatmap || !chart_enabled_) return std::nullopt;
  return cells_.heatmap->lock();
}

HeatmapInputs FrameCopy::heatmap_inputs() const {
  // The history can be null although shown is true, when the chart half is off or the run has no
  // heatmap cell.
  return {.shown = view_.heatmap.shown,
          .history = heatmap_ ? &**heatmap_ : nullptr,
          .book = &*book_,
          .memory = &view_.heatmap,
          .colors = view_.colors};
}

std::optional<ReplayView> FrameCopy::replay_view() const {
  if (!cells_.replay) return std::nullopt;
  const auto& control = *cells_.replay;
  // Filled by position, so the order must match ReplayView's fields; swapping the two flags would
  // still compile.
  return ReplayView{control.speed.load(),       control.paused.load(),  control.finished.load(),
                    control.position_us.load(), control.percent.load(), control.stop_reason.get()};
}

}  // namespace depthwarden::tui
