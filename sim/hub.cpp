/*
 * Keeps one market per symbol and fans its documents out to the subscribers, which the hub holds
 * only weakly. The first subscriber starts a coroutine that steps the market into a queue and
 * broadcasts one document per unit of pace; it ends when no subscriber is left and starts again
 * with the next. The maps, queues and counters have no locks, because everything runs on the one
 * thread of the io_context.
 */
#include "hub.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <iostream>

#include "pacing.hpp"

namespace depthwarden::sim {

using namespace std::chrono_literals;

SharedText shared_text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// Asio also calls the handler when a coroutine ends normally, then with a null pointer, so only a
// real exception is logged.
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
  // Invalid UTF-8 in a record is replaced, since the default handler would throw. An indent of -1
  // keeps the record on one line, and the flush lets a reader on a pipe see it at once.
  std::cout << record.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

std::size_t Hub::next_endpoint_index(std::string_view endpoint) {
  auto found = endpoint_counts_.find(endpoint);
  if (found == endpoint_counts_.end()) found = endpoint_counts_.emplace(std::string(endpoint), 0).first;
  return found->second++;
}

std::size_t Hub::next_gap_index(std::string_view endpoint) {
  auto found = gap_counts_.find(endpoint);
  if (found == gap_counts_.end()) found = gap_counts_.emplace(std::string(endpoint), 0).first;
  return found->second++;
}

std::size_t Hub::next_fault_index(std::string_view endpoint) {
  auto found = fault_counts_.find(endpoint);
  if (found == fault_counts_.end()) found = fault_counts_.emplace(std::string(endpoint), 0).first;
  return found->second++;
}

void Hub::count_sent(std::string_view endpoint, bool depth) {
  auto found = sent_.find(endpoint);
  if (found == sent_.end()) found = sent_.emplace(std::string(endpoint), Sent{}).first;
  ++found->second.documents;
  if (depth) ++found->second.depth;
}

void Hub::print_sent() const {
  if (options_.fault_period.count() <= 0) return;
  for (const auto& [endpoint, sent] : sent_) {
    std::cout << "depthwarden-sim sent: " << endpoint << ' ' << sent.documents << " documents, " << sent.depth
              << " depth" << std::endl;
  }
}

MarketEntry& Hub::market(const std::string& symbol) {
  auto& entry = markets_[symbol];
  if (!entry) {
    // The entry lives on the heap, so its address holds while the map grows; connections and the
    // ticking coroutine keep references to it.
    entry =
        std::make_unique<MarketEntry>(symbol, options_.seed, std::chrono::duration<double>(options_.walls));
  }
  return *entry;
}

void Hub::subscribe(MarketEntry& entry, std::weak_ptr<Subscriber> subscriber) {
  while (!entry.pending.empty()) broadcast(entry);
  entry.subscribers.push_back(std::move(subscriber));
  // The flag allows one ticker per market; a second would double its pace.
  if (!entry.ticking && options_.rate > 0 && !options_.firehose) {
    entry.ticking = true;
    asio::co_spawn(io_, tick(entry), log_exception);
  }
}

// Forgets the subscriber without changing the list, which a broadcast may be walking (a subscriber
// can leave while it takes a document); the next broadcast drops the entry.
void Hub::unsubscribe(MarketEntry& entry, const Subscriber* subscriber) {
  for (auto& weak : entry.subscribers) {
    const auto strong = weak.lock();
    if (strong && strong.get() == subscriber) weak.reset();
  }
}

void Hub::broadcast(MarketEntry& entry) {
  // The document leaves the queue before delivery, and the local pointer keeps it alive until the
  // last subscriber has it.
  const auto document = std::move(entry.pending.front());
  entry.pending.pop_front();
  std::erase_if(entry.subscribers, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : entry.subscribers) {
    if (auto subscriber = weak.lock()) subscriber->on_market(document);
  }
}

// Steps the market at the configured rate while anyone listens.
asio::awaitable<void> Hub::tick(MarketEntry& entry) {
  asio::steady_timer timer(io_);
  Pacer pacer(options_.rate);
  std::vector<Document> documents;
  while (true) {
    std::erase_if(entry.subscribers, [](const auto& weak) { return weak.expired(); });
    if (entry.subscribers.empty()) break;
    timer.expires_after(pacer.interval());
    co_await timer.async_wait(k_use);
    for (std::uint64_t due = pacer.take_due(); due > 0; --due) {
      // The market steps only once the previous step is fully out: if a step yields three
      // documents, three due counts pass before the next step.
      if (entry.pending.empty()) {
        documents.clear();
        entry.market.step(documents);
        for (auto& document : documents)
          entry.pending.push_back(std::make_shared<const Document>(std::move(document)));
      }
      broadcast(entry);
    }
  }
  entry.ticking = false;
}

}  // namespace depthwarden::sim
