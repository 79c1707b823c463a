#pragma once
// One frame's copy of the run's cells: the only place that locks them for the screen, so their order is
// written once. The cells a view keeps references into (book, trades, company information, price
// history, and the heatmap's history while it is shown) stay locked until the copy is destroyed; every
// other cell is locked only while it is copied.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_state.hpp"
#include "tui/frame.hpp"
#include "tui/state.hpp"
#include "tui/view_state.hpp"

namespace depthwarden::tui {

class FrameCopy {
 public:
  // Copies the state's cells, aggregates the book to the display depth and, when the book's update
  // counter moved since the view state saw it, updates the metrics.
  explicit FrameCopy(TuiState& state);
  FrameCopy(const FrameCopy&) = delete;
  FrameCopy& operator=(const FrameCopy&) = delete;

  const FrameInputs& inputs() const { return inputs_; }

 private:
  template <class T>
  using Guard = typename feed::Locked<T>::Guard;

  const metrics::MetricsSnapshot& updated_metrics() const;
  std::optional<ReplayView> replay_view() const;
  std::optional<Guard<heatmap::History>> lock_heatmap() const;
  HeatmapInputs heatmap_inputs() const;

  const feed::SymbolRunState& cells_;
  ViewState& view_;
  std::string_view settings_warning_;
  // The lock order: the members below are made in the order they are declared (each from the cells
  // it names) and destroyed in reverse, which releases the held locks last-taken first. The price enters
  // the history before its trade enters the tape, so a trade in this frame's tape has its price in the
  // chart.
  Guard<book::L2Book> book_ = cells_.book->lock();
  bool chart_enabled_ = cells_.chart_enabled->load();
  // Locked only while the heatmap is on screen: a hidden heatmap costs the frame nothing.
  std::optional<Guard<heatmap::History>> heatmap_ = lock_heatmap();
  std::size_t depth_ = cells_.depth->load();
  bool connected_ = cells_.connected->load();
  Guard<std::deque<feed::TradeUpdate>> trades_ = cells_.trades->lock();
  double volume_ = cells_.volume->get();
  double vwap_ = cells_.vwap->get();
  Guard<std::optional<feed::CompanyInfo>> company_ = cells_.company_info->lock();
  double luld_upper_ = cells_.luld_upper->get();
  double luld_lower_ = cells_.luld_lower->get();
  bool luld_connected_ = cells_.luld_connected->load();
  bool luld_enabled_ = cells_.luld_enabled->load();
  std::string luld_failure_ =
      luld_connected_ || !cells_.luld_failure ? std::string() : cells_.luld_failure->get();
  std::vector<book::AggregatedLevel> bids_ = book::L2Book::aggregate(book_->bids, depth_, true);
  std::vector<book::AggregatedLevel> asks_ = book::L2Book::aggregate(book_->asks, depth_, false);
  const metrics::MetricsSnapshot& metrics_ = updated_metrics();
  Guard<std::deque<double>> price_history_ = cells_.price_history->lock();
  std::string status_ = cells_.status->get();
  std::string feed_failure_ = connected_ || !cells_.feed_failure ? std::string() : cells_.feed_failure->get();
  std::optional<ReplayView> replay_ = replay_view();
  std::string recording_error_ = cells_.recording_error ? cells_.recording_error->get() : std::string();
  FrameInputs inputs_;
};

}  // namespace depthwarden::tui
