#pragma once
// One frame's snapshot of the run's cells: the only place that locks them for the screen, so their order
// is written once. Each cell is locked only while what the frame shows of it is copied (the book while
// it is aggregated to the display depth, and the heatmap's columns taken under it); the frame then
// renders from the copies with every lock let go, so a feed never waits out a render. The copies go into
// the view state's buffers, which keep their room from frame to frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/run_state.hpp"
#include "tui/frame.hpp"
#include "tui/state.hpp"
#include "tui/view_state.hpp"

namespace depthwarden::tui {

class FrameSnapshot {
 public:
  // Takes the frame: copies the state's cells, aggregates the book to the display depth, updates the
  // metrics when the book's update counter moved since the view state saw it, and, while the heatmap is
  // shown, copies its newest `heatmap_columns` columns (at least as many as fit on the screen). While a
  // live feed is connected the heatmap's open second follows the clock, so its right edge moves on
  // through a quiet spell (the book did not change in it).
  FrameSnapshot(TuiState& state, std::size_t heatmap_columns);
  FrameSnapshot(const FrameSnapshot&) = delete;
  FrameSnapshot& operator=(const FrameSnapshot&) = delete;

  // The panels' inputs, referring to the snapshot and the view state: use them while both live.
  FrameInputs inputs() const;
  bool replaying() const { return replay_.has_value(); }

 private:
  void take_book(std::size_t heatmap_columns);
  void update_metrics(const book::L2Book& book);
  void take_heatmap(const book::L2Book& book, std::size_t heatmap_columns);
  void take_lists();
  void take_texts();
  void take_health(std::uint32_t stale_after_s);

  const feed::SymbolRunState& cells_;
  ViewState& view_;
  FrameCopies& copies_;
  std::string_view settings_warning_;
  std::optional<std::int64_t> fixed_big_print_;
  const tz::TimeZone* zone_;
  std::optional<std::int64_t> big_print_;
  bool chart_enabled_ = false;
  std::size_t depth_ = 0;
  BookTop top_;
  std::optional<double> best_bid_;
  std::optional<double> best_ask_;
  std::int64_t open_second_ = 0;
  std::int64_t delta_ = 0;  // the session's bought minus sold
  bool connected_ = false;
  double volume_ = 0;
  double vwap_ = 0;
  double luld_upper_ = 0;
  double luld_lower_ = 0;
  bool luld_connected_ = false;
  bool luld_enabled_ = false;
  std::optional<ReplayView> replay_;
  HealthView health_;
  bool stale_ = false;
};

}  // namespace depthwarden::tui
