/*
 * Rebuilds the market state at a recorded time and puts it on display. load_state picks the last
 * seek point not after the target, reads its checkpoint and applies the entries that follow,
 * leaving the reader where playing resumes. show_state then copies that state into the run's
 * cells, each under its own lock or setter.
 */
#include "record/seek.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace depthwarden::record {
namespace {

// The heatmap keeps half an hour of seconds: the checkpoints that far back hold them.
constexpr std::int64_t k_heat_reach_us =
    static_cast<std::int64_t>(heatmap::History::k_seconds) * 1'000'000 + k_checkpoint_interval_us;

// The index of the last point at or before `target_us` (the first when none is).
std::size_t point_before(const std::vector<SeekPoint>& points, std::int64_t target_us) {
  // Needs points sorted by time. With points at 0, 60 and 120 and a target of 60, the first later
  // point is 120, so index 1 is returned.
  const auto after = std::upper_bound(points.begin(), points.end(), target_us,
                                      [](std::int64_t t, const SeekPoint& p) { return t < p.time_us; });
  return after == points.begin() ? 0 : static_cast<std::size_t>(after - points.begin() - 1);
}

// Reads a point's checkpoint into `state` (only its heatmap seconds with `heat_only`); false when the
// point holds none.
bool read_point(FileReader& reader, const SeekPoint& point, MarketState& state, bool heat_only) {
  // The seek lands on a frame's start, so the reader's count is set to the entries before that
  // frame; the skipped reads bring it up to point.entries.
  reader.seek(point.offset, point.entries - point.skip);
  std::uint64_t delta = 0;
  std::string_view document;
  for (std::uint64_t i = 0; i < point.skip; ++i) {
    if (!reader.next_raw(delta, document)) return false;
  }
  if (!point.memory.empty()) return read_checkpoint(point.memory, state, heat_only);
  return reader.next_raw(delta, document) && read_checkpoint(document, state, heat_only);
}

}  // namespace

SeekResult load_state(FileReader& reader, const SectionIndex& index, std::string_view symbol,
                      std::int64_t target_us, MarketState& state, Entry& entry) {
  SeekResult result;
  // Held for the whole load: a scan may still append to the vector that `points` refers to.
  std::lock_guard lock(index.mutex);
  const auto& points = index.points;
  if (points.empty()) {
    result.refusal = fmt::format("{}: no seek point in the section", reader.path());
    return result;
  }
  const std::size_t at = point_before(points, target_us);
  state.reset(symbol);
  std::size_t first = at;
  const std::int64_t heat_from = book::saturating_add(points[at].time_us, -k_heat_reach_us);
  while (first > 0 && points[first - 1].time_us >= heat_from) --first;
  // Earlier checkpoints give only their heatmap seconds. The point at `at` must come last, as it
  // gives the full state and leaves the reader where the entries to apply begin.
  for (std::size_t i = first; i <= at; ++i) {
    if (!read_point(reader, points[i], state, i != at)) {
      result.refusal =
          fmt::format("{}: index refused at byte {}: no checkpoint there", reader.path(), points[i].offset);
      return result;
    }
  }
  std::int64_t time_us = points[at].time_us;
  while (reader.next(entry)) {
    const auto delta = static_cast<std::int64_t>(std::min<std::uint64_t>(entry.delta_us, INT64_MAX));
    const std::int64_t entry_us = book::saturating_add(time_us, delta);
    // An entry exactly at the target is still applied. A later one has already left the reader, so
    // it is handed back in `entry` and must not be lost by the caller; time_us stays at the last
    // applied entry.
    if (entry.document.kind == Decoded::Kind::Section || entry_us > target_us) {
      result.holding = true;
      break;
    }
    time_us = entry_us;
    state.apply(entry.document, time_us);
  }
  state.time_us = time_us;
  result.done = true;
  return result;
}

void show_state(const MarketState& state, feed::SymbolRunState& cells) {
  {
    auto book = cells.book->lock();
    std::string symbol = std::move(book->symbol);
    *book = state.book;
    // The cell keeps its own symbol, which the copy of the state's book would otherwise replace.
    book->symbol = std::move(symbol);
  }
  *cells.heatmap->lock() = state.heatmap;
  if (cells.trade_sizes) *cells.trade_sizes->lock() = state.sizes;
  {
    auto tape = cells.trades->lock();
    tape->clear();
    // Only the newest trades fit the tape: with 10 more than its capacity, copying starts at index
    // 10.
    const std::size_t from =
        state.trades.size() > feed::k_tape_capacity ? state.trades.size() - feed::k_tape_capacity : 0;
    tape->assign(state.trades.begin() + static_cast<std::ptrdiff_t>(from), state.trades.end());
  }
  {
    auto prices = cells.price_history->lock();
    prices->clear();
    for (const auto& trade : state.trades) prices->push_back(trade.price);
    while (prices->size() > feed::k_price_history_capacity) prices->pop_front();
  }
  cells.volume->set(state.volume);
  cells.vwap->set(state.vwap);
  cells.company_info->set(state.company);
  cells.luld_upper->set(state.bands.limit_up);
  cells.luld_lower->set(state.bands.limit_down);
  cells.status->set(state.status);
  *cells.metrics->lock() = metrics::MetricsTracker{};
  if (cells.connected) cells.connected->store(state.connected);
  if (cells.feed_failure) cells.feed_failure->set(state.reason);
}

}  // namespace depthwarden::record
