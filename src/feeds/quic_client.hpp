#pragma once
// The relay client over QUIC: one task per symbol run builds a QUIC connection (TLS 1.3, ALPN
// "quorvane-l2"), authenticates and subscribes with two JSON lines on a bidirectional control
// stream, then turns the relay's MessagePack documents, which arrive as datagrams and as
// length-prefixed unidirectional streams, into feed records. After any end of a connection it waits
// 3 seconds and connects again, until the run's shutdown signal turns true.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/watch.hpp"
#include "core/feed.hpp"
#include "feeds/quic_connection.hpp"

namespace depthwarden::quic_client {

inline constexpr std::chrono::steady_clock::duration k_reconnect_delay = std::chrono::seconds(3);
inline constexpr std::string_view k_alpn = "quorvane-l2";

// Where a QUIC URL points: the relay's address and the name its certificate must carry.
struct Target {
  boost::asio::ip::udp::endpoint address;
  std::string server_name;         // the host text, or the IP text of a literal address
  bool server_name_is_ip = false;  // no SNI for addresses
};

// Parses "quic://host:port" (a literal IPv4 address, a bracketed IPv6 address or a host name that
// the system resolver turns into its first address). Returns nullopt and the readable reason in
// `error` when the URL is not usable.
std::optional<Target> parse_quic_url(std::string_view url, std::string& error);

// The authentication and subscription lines, each ending in a line feed; built by the JSON
// encoder, so no key or symbol text can change their shape.
std::string auth_line(const std::optional<std::string>& api_key);
std::string subscribe_line(std::string_view symbol);

struct Subscription {
  feed::FeedReceivers receivers;
  // True from the subscription line until the connection attempt returns; written only by the task.
  std::shared_ptr<std::atomic<bool>> connected;
  // Why the last attempt failed (empty once connected), for the screen; key-free.
  std::shared_ptr<feed::Locked<std::string>> failure;
};

// Knobs that exist for tests; the product uses the defaults.
struct Tuning {
  std::chrono::steady_clock::duration reconnect_delay = k_reconnect_delay;
  Liveness liveness;
};

// Creates the feed channels and `connected`, starts the task on a strand of `ex` and returns at
// once; it never fails and never waits for the network. The key travels in the authentication
// line, never in the URL or the log. The task ends when `shutdown` turns true (or its sender goes
// away); ending closes the channels.
Subscription subscribe(boost::asio::any_io_executor ex, std::string url, std::string symbol,
                       std::optional<std::string> api_key, async::WatchReceiver<bool> shutdown,
                       Tuning tuning = {});

// The sequence check of one document with this client's gap warning.
void track_sequence(std::uint64_t seq, std::uint64_t& last_seq);

}  // namespace depthwarden::quic_client
