#include "tui/frame_snapshot.hpp"

#include "core/feed_health.hpp"
#include "tui/health_line.hpp"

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
      settings_warning_(state.settings_warning),
      fixed_big_print_(state.big_print),
      zone_(state.zone) {
  connected_ = cells_.connected->load();
  take_book(heatmap_columns);
  take_lists();
  volume_ = cells_.volume->get();
  vwap_ = cells_.vwap->get();
  luld_upper_ = cells_.luld_upper->get();
  luld_lower_ = cells_.luld_lower->get();
  luld_connected_ = cells_.luld_connected->load();
  luld_enabled_ = cells_.luld_enabled->load();
  take_texts();
  take_health(state.stale_after_s);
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
// The volume by price is copied only while the ladder's column or the profile shows it.
void FrameSnapshot::take_heatmap(const book::L2Book& book, std::size_t heatmap_columns) {
  HeatmapMemory& memory = view_.heatmap;
  FlowMemory& flow = view_.flow;
  open_second_ = 0;
  const bool heatmap = memory.shown && chart_enabled_;
  const bool volume = flow.ladder_volume || heatmap;  // the profile stands beside the heatmap
  if (!cells_.heatmap || !volume) return;
  auto history = cells_.heatmap->lock();
  history->session_volume().copy(flow.session);
  delta_ = history->session_volume().bought() - history->session_volume().sold();
  if (!heatmap) return;
  if (connected_ && !cells_.replay && !history->empty()) history->advance(feed::receive_time_us(), book);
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
  big_print_ = cells_.trade_sizes->lock()->big_print_size(fixed_big_print_);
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
  replay_ = ReplayView{control.speed.load(),
                       control.paused.load(),
                       control.finished.load(),
                       control.position_us.load(),
                       control.percent.load(),
                       control.stop_reason.get(),
                       zone_};
  replay_->index_percent = control.index_percent.load();
  replay_->outage_from_us = control.outage_from_us.load();
  replay_->outage_to_us = control.outage_to_us.load();
  auto mark = control.mark.lock();
  replay_->mark_us = mark->time_us;
  replay_->mark_label = mark->label;
}

// The counters as they are now, the rate over the last second, the age of the latest data and the
// book's top; "no data" only while a live feed says it is connected.
void FrameSnapshot::take_health(std::uint32_t stale_after_s) {
  const feed::FeedHealth& cell = *cells_.health;
  HealthMemory& memory = view_.health;
  const std::int64_t now = feed::steady_now_us();
  if (memory.first_frame_us == 0) memory.first_frame_us = now;
  copy_into(cell.endpoint, copies_.endpoint);
  copy_into(cell.link_notice, copies_.link_notice);
  copy_into(cell.farm_warning, copies_.farm_warning);
  copy_into(cell.notice, copies_.notice);
  HealthView& h = health_;
  h.endpoint = copies_.endpoint;
  h.link_notice = copies_.link_notice;
  h.farm_warning = copies_.farm_warning;
  h.notice = copies_.notice;
  h.connected = connected_;
  // A paused replay shows no figure that the clock would move on; its data has no age but its pace.
  const auto rate = documents_rate(memory, now, cell.documents.load(std::memory_order_relaxed));
  if (!replay_ || !replay_->paused) h.rate = rate;
  const std::int64_t last_data = cell.last_data_steady_us.load(std::memory_order_relaxed);
  if (last_data != 0 && !cells_.replay) h.age_us = now - last_data;
  // Before the first data the silence counts from the screen's first frame.
  const std::int64_t quiet_since = last_data != 0 ? last_data : memory.first_frame_us;
  const bool silent = now - quiet_since >= static_cast<std::int64_t>(stale_after_s) * 1'000'000;
  h.stale_after_s = stale_after_s > 0 && connected_ && !cells_.replay && silent ? stale_after_s : 0;
  h.cross = cross_of(best_bid_, best_ask_);
  h.gaps = cell.gaps.load(std::memory_order_relaxed);
  h.gap_missed = cell.gap_missed.load(std::memory_order_relaxed);
  h.reconnections = cell.reconnections.load(std::memory_order_relaxed);
  h.resyncs = cell.resyncs.load(std::memory_order_relaxed);
  // The storm's state ends once its gaps have stopped for a minute, whether or not another gap came.
  const std::int64_t last_gap = cell.last_gap_steady_us.load(std::memory_order_relaxed);
  const bool storming = last_gap != 0 && now - last_gap < feed::k_gap_storm_quiet_us;
  h.gap_storm_every_s = storming ? cell.gap_storm_every_s.load(std::memory_order_relaxed) : 0;
  // A replay is never live; it looks stale only when its feed ended.
  stale_ = cells_.replay ? !connected_ : data_is_stale(h);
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
              .volume_column = view_.flow.ladder_volume,
              .volume_at_price = view_.flow.session,
              .health = view_.health.shown ? &health_ : nullptr,
              .stale = stale_,
          },
      .tape = {copies_.trades, big_print_, view_.tape.big_only, stale_},
      .chart = {copies_.prices},
      .chart_enabled = chart_enabled_,
      .heatmap = {.shown = view_.heatmap.shown,
                  .open_second = open_second_,
                  .best_bid = best_bid_,
                  .best_ask = best_ask_,
                  .step_seconds = view_.heatmap.step_seconds(),
                  .columns = view_.heatmap.columns,
                  .colors = view_.colors,
                  .zone = zone_,
                  .stopped = !connected_ && !cells_.replay},
      .profile = {.shown = view_.heatmap.shown,
                  .session_span = view_.flow.session_span,
                  .delta = delta_,
                  .session = view_.flow.session,
                  .columns = view_.heatmap.columns},
  };
}

}  // namespace depthwarden::tui
