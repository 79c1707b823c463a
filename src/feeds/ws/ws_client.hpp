#pragma once
// The relay client over WebSocket: one task per symbol run connects to the relay, subscribes to
// the symbol, turns binary MessagePack documents into feed records, answers keep-alives and
// reconnects 5 seconds after every loss of the connection, until the run's shutdown signal turns
// true (then it sends a close frame and ends) or the run stops consuming records.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "async/watch.hpp"
#include "core/feed.hpp"
#include "feeds/ws/websocket.hpp"

namespace depthwarden::ws_client {

inline constexpr std::chrono::steady_clock::duration k_reconnect_delay = std::chrono::seconds(5);

// Creates the feed channels, `connected` and the failure text (the log's, API key masked; emptied on
// connecting), starts the task on a strand of `ex` and returns at
// once; it never fails and never waits for the network. The API key, when given, is appended to
// the URL as the "api_key" query parameter (percent-encoded). The task ends when `shutdown` turns
// true (or its sender goes away) or when the run's receivers are gone; ending closes the
// channels. A relay silent for `liveness.silence_limit` (pinged after `liveness.keep_alive`) is taken
// as lost. After a sequence gap it connects again at once for the relay's snapshot (relay::ResyncPolicy).
// `reconnect_delay`, `liveness` and `resync_on_gaps` exist for tests; the product uses the defaults.
feed::FeedStart subscribe(boost::asio::any_io_executor ex, std::string url, std::string symbol,
                          std::optional<std::string> api_key, async::WatchReceiver<bool> shutdown,
                          std::chrono::steady_clock::duration reconnect_delay = k_reconnect_delay,
                          websocket::Liveness liveness = {}, bool resync_on_gaps = true);

}  // namespace depthwarden::ws_client
