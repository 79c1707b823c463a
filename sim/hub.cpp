#include "hub.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <iostream>

namespace depthwarden::sim {

using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t k_max_burst = 1024;  // documents per wake-up of a live market

}  // namespace

SharedText shared_text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

void log_exception(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    spdlog::error("task failed: {}", e.what());
  }
}

void Hub::event(const Json& record) {
  if (!options_.events) return;
  std::cout << record.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

std::size_t Hub::next_endpoint_index(std::string_view endpoint) {
  auto found = endpoint_counts_.find(endpoint);
  if (found == endpoint_counts_.end()) found = endpoint_counts_.emplace(std::string(endpoint), 0).first;
  return found->second++;
}

MarketEntry& Hub::market(const std::string& symbol) {
  auto& entry = markets_[symbol];
  if (!entry) entry = std::make_unique<MarketEntry>(symbol, options_.seed);
  return *entry;
}

void Hub::subscribe(MarketEntry& entry, std::weak_ptr<Subscriber> subscriber) {
  while (!entry.pending.empty()) broadcast(entry);
  entry.subscribers.push_back(std::move(subscriber));
  if (!entry.ticking && options_.rate > 0 && !options_.firehose) {
    entry.ticking = true;
    asio::co_spawn(io_, tick(entry), log_exception);
  }
}

void Hub::unsubscribe(MarketEntry& entry, const Subscriber* subscriber) {
  std::erase_if(entry.subscribers, [&](const auto& weak) {
    const auto strong = weak.lock();
    return !strong || strong.get() == subscriber;
  });
}

void Hub::broadcast(MarketEntry& entry) {
  const auto document = std::move(entry.pending.front());
  entry.pending.pop_front();
  std::erase_if(entry.subscribers, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : entry.subscribers) {
    if (auto subscriber = weak.lock()) subscriber->deliver(document);
  }
}

// Steps the market at the configured rate while anyone listens. The schedule is kept against the
// clock (so high rates work with millisecond timers), without bursts after a stall.
asio::awaitable<void> Hub::tick(MarketEntry& entry) {
  asio::steady_timer timer(io_);
  const double rate = options_.rate;
  const auto interval = std::max<std::chrono::steady_clock::duration>(
      1ms, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(1 / rate)));
  auto start = std::chrono::steady_clock::now();
  std::uint64_t emitted = 0;
  std::vector<std::string> documents;
  while (true) {
    std::erase_if(entry.subscribers, [](const auto& weak) { return weak.expired(); });
    if (entry.subscribers.empty()) break;
    timer.expires_after(interval);
    co_await timer.async_wait(k_use);
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto due = static_cast<std::uint64_t>(elapsed * rate);
    if (due > emitted + static_cast<std::uint64_t>(rate) + 1) {  // fell behind by a second: drop the backlog
      start = std::chrono::steady_clock::now();
      emitted = 0;
      due = 1;
    }
    // A bounded burst per wake-up, so that the writers get their turn on this thread even when the
    // simulator is short of CPU; what stays due is caught up later or dropped by the rule above.
    due = std::min(due, emitted + k_max_burst);
    for (; emitted < due; ++emitted) {
      if (entry.pending.empty()) {
        documents.clear();
        entry.market.step(documents);
        for (auto& document : documents) entry.pending.push_back(shared_text(std::move(document)));
      }
      broadcast(entry);
    }
  }
  entry.ticking = false;
}

}  // namespace depthwarden::sim
