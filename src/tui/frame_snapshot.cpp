#include "tui/frame_snapshot.hpp"

namespace depthwarden::tui {

namespace {

// Under the source's lock; `to` keeps its room.
template <class T>
void copy_into(const feed::Locked<T>& from, T& to) {
  to = *from.lock();
}

}  // namespace

FrameSnapshot::FrameSnapshot(TuiState& state, std::size_t heatmap_columns)
    : cells_(state.cells),
      view_(state.view),
      copies_(state.view.copies),
      settings_warning_(state.settings_warning) {
  take_book(heatmap_columns);
  connected_ = cells_.connected->load();
  take_lists();
  volume_ = cells_.volume->get();
  vwap_ = cells_.vwap->get();
  luld_upper_ = cells_.luld_upper->get();
  luld_lower_ = cells_.luld_lower->get();
  luld_connected_ = cells_.luld_connected->load();
  luld_enabled_ = cells_.luld_enabled->load();
  take_texts();
}

// The book's lock is held while the levels, its top and the heatmap's columns are copied, and the
// metrics move.
void FrameSnapshot::take_book(std::size_t heatmap_columns) {
  const auto book = cells_.book->lock();
  chart_enabled_ = cells_.chart_enabled->load();
  depth_ = cells_.depth->load();
  copies_.symbol = book->symbol;
  copies_.bids = book::L2Book::aggregate(book->bids, depth_, true);
  copies_.asks = book::L2Book::aggregate(book->asks, depth_, false);
  top_ = book_top(*book);
  top_.symbol = copies_.symbol;
  best_bid_ = book->best_bid();
  best_ask_ = book->best_ask();
  update_metrics(*book);
  take_heatmap(*book, heatmap_columns);
}

void FrameSnapshot::update_metrics(const book::L2Book& book) {
  FrameMemory& memory = view_.frame;
  if (book.update_count == memory.seen_update_count) return;
  memory.seen_update_count = book.update_count;
  memory.metrics = cells_.metrics->lock()->update(copies_.bids, copies_.asks, book.best_bid());
}

// After the book's lock, as every writer of the history takes them; a hidden heatmap costs nothing.
void FrameSnapshot::take_heatmap(const book::L2Book& book, std::size_t heatmap_columns) {
  HeatmapMemory& memory = view_.heatmap;
  open_second_ = 0;
  if (!memory.shown || !cells_.heatmap || !chart_enabled_) return;
  const auto history = cells_.heatmap->lock();
  open_second_ = history->open_second();
  if (!history->empty()) history->copy_columns(memory.step_seconds(), heatmap_columns, book, memory.columns);
}

// The tape before the price history: a trade's price enters the history before the trade enters the
// tape, so every trade of this frame's tape has its price in the chart.
void FrameSnapshot::take_lists() {
  {
    const auto trades = cells_.trades->lock();
    copies_.trades.assign(trades->begin(), trades->end());
  }
  copy_into(*cells_.company_info, copies_.company);
  {
    const auto prices = cells_.price_history->lock();
    copies_.prices.assign(prices->begin(), prices->end());
  }
}

void FrameSnapshot::take_texts() {
  copy_into(*cells_.status, copies_.status);
  copies_.feed_failure.clear();
  if (!connected_ && cells_.feed_failure) copy_into(*cells_.feed_failure, copies_.feed_failure);
  copies_.luld_failure.clear();
  if (!luld_connected_ && cells_.luld_failure) copy_into(*cells_.luld_failure, copies_.luld_failure);
  copies_.recording_error.clear();
  if (cells_.recording_error) copy_into(*cells_.recording_error, copies_.recording_error);
  if (!cells_.replay) return;
  const auto& control = *cells_.replay;
  replay_ = ReplayView{control.speed.load(),       control.paused.load(),  control.finished.load(),
                       control.position_us.load(), control.percent.load(), control.stop_reason.get()};
  replay_->index_percent = control.index_percent.load();
  replay_->outage_from_us = control.outage_from_us.load();
  replay_->outage_to_us = control.outage_to_us.load();
  auto mark = control.mark.lock();
  replay_->mark_us = mark->time_us;
  replay_->mark_label = mark->label;
}

FrameInputs FrameSnapshot::inputs() const {
  return {
      .book =
          {
              .book = top_,
              .depth = depth_,
              .connected = connected_,
              .bids = copies_.bids,
              .asks = copies_.asks,
              .volume = volume_,
              .vwap = vwap_,
              .luld_upper = luld_upper_,
              .luld_lower = luld_lower_,
              .metrics = view_.frame.metrics,
              .company = copies_.company,
              .luld_connected = luld_connected_,
              .luld_enabled = luld_enabled_,
              .status = copies_.status,
              .feed_failure = copies_.feed_failure,
              .feed_retries = cells_.feed_retries,
              .luld_failure = copies_.luld_failure,
              .replay = replay_ ? &*replay_ : nullptr,
              .recording_error = copies_.recording_error,
              .settings_warning = settings_warning_,
          },
      .tape = {copies_.trades},
      .chart = {copies_.prices},
      .chart_enabled = chart_enabled_,
      .heatmap = {.shown = view_.heatmap.shown,
                  .open_second = open_second_,
                  .best_bid = best_bid_,
                  .best_ask = best_ask_,
                  .step_seconds = view_.heatmap.step_seconds(),
                  .columns = view_.heatmap.columns,
                  .colors = view_.colors},
  };
}

}  // namespace depthwarden::tui
