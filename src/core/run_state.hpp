#pragma once
// The shared cells of one symbol run. Every cell is shared by reference counting between the run, its
// forwarding tasks, the feeds and the UI; locked cells have a mutex each, flags and the display depth
// are atomics. A writer holds one cell lock at a time.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/book.hpp"
#include "core/feed.hpp"
#include "core/metrics.hpp"

namespace depthwarden::feed {

// The tape keeps the newest 200 trades, the chart the newest 300 trade prices (newest at the back).
inline constexpr std::size_t k_tape_capacity = 200;
inline constexpr std::size_t k_price_history_capacity = 300;

struct SymbolRunState {
  std::shared_ptr<Locked<book::L2Book>> book;
  std::shared_ptr<std::atomic<std::size_t>> depth;
  std::shared_ptr<Locked<metrics::MetricsTracker>> metrics;
  std::shared_ptr<Locked<std::deque<TradeUpdate>>> trades;
  std::shared_ptr<Locked<double>> volume;
  std::shared_ptr<Locked<double>> vwap;
  std::shared_ptr<Locked<std::optional<CompanyInfo>>> company_info;
  std::shared_ptr<Locked<double>> luld_upper;
  std::shared_ptr<Locked<double>> luld_lower;
  std::shared_ptr<std::atomic<bool>> luld_connected;
  std::shared_ptr<std::atomic<bool>> luld_enabled;
  std::shared_ptr<std::atomic<bool>> chart_enabled;
  std::shared_ptr<Locked<std::deque<double>>> price_history;
  std::shared_ptr<Locked<std::string>> status;
  // Replaced by the relay client's own flag when the feed is subscribed.
  std::shared_ptr<std::atomic<bool>> connected;
};

// Fresh cells for one run: an empty book for the symbol, a new tracker, empty tape, history and status,
// zero volume, VWAP and bands, no company information, the flags false except the two switches.
SymbolRunState make_run_state(std::string_view symbol, std::size_t depth, bool luld_enabled,
                              bool chart_enabled);

// The forwarders' bounded appends: push at the back, drop from the front beyond the capacity.
void append_trade(Locked<std::deque<TradeUpdate>>& trades, TradeUpdate trade);
void append_price(Locked<std::deque<double>>& history, double price);

}  // namespace depthwarden::feed
