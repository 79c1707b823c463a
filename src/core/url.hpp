#pragma once
// The written form of the relay and LULD URLs, read without the network: the clients take the parts they
// connect to from it, and the options, the settings file and the settings form refuse a URL that can
// never work (a wrong scheme, no host, a bad port). Whether the host resolves or answers is the clients'
// business: they retry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace depthwarden::url {

struct WebSocketUrl {
  bool tls = false;    // "wss" scheme
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // explicit or the scheme's default
  std::string target;  // path and query, at least "/"
  bool host_is_ip = false;
};

// Parses "ws://host[:port][/path][?query]" and the "wss" form (schemes in any case; a fragment is
// dropped). Returns nullopt and a reason in *error when the URL is not usable.
std::optional<WebSocketUrl> parse_websocket(std::string_view text, std::string* error = nullptr);

struct QuicUrl {
  std::string host;  // without brackets for an IPv6 literal
  std::uint16_t port = 0;
  bool host_is_ip = false;  // a literal address: no lookup and no SNI
};

// Parses "quic://host:port": a host name, an IPv4 address or an IPv6 address (bracketed, or bare when the
// last colon still splits off the port). Returns nullopt and the readable reason in *error otherwise.
std::optional<QuicUrl> parse_quic(std::string_view text, std::string* error = nullptr);

}  // namespace depthwarden::url
