#pragma once
// The relay client over QUIC: one task per symbol run builds a QUIC connection (TLS 1.3, ALPN
// "quorvane-l2"), authenticates and subscribes with two JSON lines on a bidirectional control
// stream, then turns the relay's MessagePack documents, which arrive as datagrams and as
// length-prefixed unidirectional streams, into feed records. After any end of a connection it waits
// 3 seconds and connects again, until the run's shutdown signal turns true.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "async/watch.hpp"
#include "core/feed.hpp"
#include "feeds/quic/quic_connection.hpp"

namespace depthwarden::quic_client {

inline constexpr std::chrono::steady_clock::duration k_reconnect_delay = std::chrono::seconds(3);

// The authentication and subscription lines, each ending in a line feed; built by the JSON
// encoder, so no key or symbol text can change their shape.
std::string auth_line(const std::optional<std::string>& api_key);
std::string subscribe_line(std::string_view symbol);

// Knobs that exist for tests; the product uses the defaults.
struct Tuning {
  std::chrono::steady_clock::duration reconnect_delay = k_reconnect_delay;
  Liveness liveness;
  bool resync_on_gaps = true;  // false: a gap is only logged (tests of the sequence check)
};

// Creates the feed channels, `connected` and the failure text (empty once connected, key-free), starts the
// task on a strand of `ex` and returns at once; it never fails and never waits for the network. The key
// travels in the authentication line, never in the URL or the log. The task ends when `shutdown` turns true
// (or its sender goes away); ending closes the channels.
feed::FeedStart subscribe(boost::asio::any_io_executor ex, std::string url, std::string symbol,
                          std::optional<std::string> api_key, async::WatchReceiver<bool> shutdown,
                          Tuning tuning = {});

}  // namespace depthwarden::quic_client
