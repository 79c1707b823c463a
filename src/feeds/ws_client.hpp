#pragma once
// The relay client over WebSocket: one task per symbol run connects to the relay, subscribes to
// the symbol, turns binary MessagePack documents into feed records, answers keep-alives and
// reconnects 5 seconds after every loss of the connection, until the run's shutdown signal turns
// true (then it sends a close frame and ends) or the run stops consuming records.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/watch.hpp"
#include "core/feed.hpp"

namespace depthwarden::ws_client {

inline constexpr std::chrono::steady_clock::duration k_reconnect_delay = std::chrono::seconds(5);

struct Subscription {
  feed::FeedReceivers receivers;
  // True exactly while the task is subscribed and reading; written only by the task.
  std::shared_ptr<std::atomic<bool>> connected;
  // Why the last connection attempt failed (the log's text, API key masked); emptied on connecting.
  std::shared_ptr<feed::Locked<std::string>> failure;
};

// Creates the feed channels and `connected`, starts the task on a strand of `ex` and returns at
// once; it never fails and never waits for the network. The API key, when given, is appended to
// the URL as the "api_key" query parameter (percent-encoded). The task ends when `shutdown` turns
// true (or its sender goes away) or when the run's receivers are gone; ending closes the
// channels. `reconnect_delay` exists for tests; the product uses the default.
Subscription subscribe(boost::asio::any_io_executor ex, std::string url, std::string symbol,
                       std::optional<std::string> api_key, async::WatchReceiver<bool> shutdown,
                       std::chrono::steady_clock::duration reconnect_delay = k_reconnect_delay);

// The sequence check of one document with this client's gap warning.
void track_sequence(std::uint64_t seq, std::uint64_t& last_seq);

}  // namespace depthwarden::ws_client
