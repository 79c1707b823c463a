/*
 * Builds the cells of a symbol run and appends to its two bounded queues. Each cell is its own
 * shared allocation, so copies of the state refer to the same cells, and a holder of one cell
 * keeps it alive without the rest.
 */
#include "core/run_state.hpp"

namespace depthwarden::feed {

SymbolRunState make_run_state(std::string_view symbol, std::size_t depth, RunSwitches switches) {
  SymbolRunState state;
  state.book = std::make_shared<Locked<book::L2Book>>(symbol);
  state.heatmap = std::make_shared<Locked<heatmap::History>>();
  state.depth = std::make_shared<std::atomic<std::size_t>>(depth);
  state.metrics = std::make_shared<Locked<metrics::MetricsTracker>>();
  state.trades = std::make_shared<Locked<std::deque<TradeUpdate>>>();
  state.trade_sizes = std::make_shared<Locked<trade_sizes::TradeSizes>>();
  state.volume = std::make_shared<Locked<double>>(0.0);
  state.vwap = std::make_shared<Locked<double>>(0.0);
  state.company_info = std::make_shared<Locked<std::optional<CompanyInfo>>>();
  state.luld_upper = std::make_shared<Locked<double>>(0.0);
  state.luld_lower = std::make_shared<Locked<double>>(0.0);
  state.luld_connected = std::make_shared<std::atomic<bool>>(false);
  // Both switches become atomics, so they can be flipped during the run without a lock.
  state.luld_enabled = std::make_shared<std::atomic<bool>>(switches.luld);
  state.chart_enabled = std::make_shared<std::atomic<bool>>(switches.chart);
  state.price_history = std::make_shared<Locked<std::deque<double>>>();
  state.status = std::make_shared<Locked<std::string>>();
  state.feed_failure = std::make_shared<Locked<std::string>>();
  state.luld_failure = std::make_shared<Locked<std::string>>();
  state.connected = std::make_shared<std::atomic<bool>>(false);
  state.health = std::make_shared<FeedHealth>();
  // The replay, recording error and mark members stay empty here; whoever starts a replay or a
  // recording sets them.
  return state;
}

void append_trade(Locked<std::deque<TradeUpdate>>& trades, TradeUpdate trade) {
  // Held until return, so no other holder of the lock sees the tape above its capacity.
  auto guard = trades.lock();
  guard->push_back(std::move(trade));
  while (guard->size() > k_tape_capacity) guard->pop_front();
}

void append_price(Locked<std::deque<double>>& history, double price) {
  auto guard = history.lock();
  // With 300 prices held, this makes 301 and the loop drops the oldest.
  guard->push_back(price);
  while (guard->size() > k_price_history_capacity) guard->pop_front();
}

}  // namespace depthwarden::feed
