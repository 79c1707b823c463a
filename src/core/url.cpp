/*
 * Takes a WebSocket or QUIC URL apart without touching the network, giving back either its parts
 * or nullopt with a readable reason. Both parsers first cut the text into views, then pass the
 * host through the shared host checks and copy it into the result. The WebSocket side reads the
 * scheme before the authority, because the default port depends on the TLS flag. Whether the host
 * is a literal address is settled last, on the host without its brackets.
 */
#include "core/url.hpp"

#include <arpa/inet.h>

#include "core/port.hpp"

namespace depthwarden::url {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Url cannot be deduced from the arguments, so each caller names it. A null `error` just drops the
// text.
template <class Url>
std::optional<Url> url_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return std::nullopt;
}

bool is_ipv4(const std::string& text) {
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

bool is_ipv6(const std::string& text) {
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// A host name as a URL writes it (letters, digits, "-._~", "%" escapes, the sub-delimiters; bytes of
// non-ASCII names pass), or an IPv6 address. Blanks, control characters and the URL's own delimiters
// never make a host that resolves.
bool valid_host(const std::string& host) {
  if (host.empty()) return false;
  // Tested before the character loop, which has no ':' in its set and would refuse an IPv6
  // address.
  if (is_ipv6(host)) return true;
  for (const char ch : host) {
    // Where char is signed, a non-ASCII byte is negative and would fail the 0x80 test without this
    // cast.
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~%!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A path and query sent as they are: no blank or control character, which would break the request line.
bool valid_target(std::string_view target) {
  for (const char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// A URL writes its port in digits only (no sign), and a TCP connection cannot go to port 0.
bool valid_tcp_port(std::string_view port) {
  if (port.empty() || port.front() == '+') return false;
  const auto number = port::parse(port);
  return number && *number != 0;
}

// Splits "host[:port]" or "[v6][:port]" into its parts; false when malformed.
bool split_authority(std::string_view authority, WebSocketUrl& url) {
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" `close` is 4, so three characters from index 1 give "::1" and `rest` is
    // ":8080".
    url.host = std::string(authority.substr(1, close - 1));
    if (!is_ipv6(url.host)) return false;
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!valid_tcp_port(port)) return false;
    }
  } else {
    // The last colon splits, so "::1:80" gives host "::1" and port "80", while a bare "::1" leaves
    // host ":" and is refused.
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (!valid_tcp_port(port)) return false;
      authority = authority.substr(0, colon);
    }
    url.host = std::string(authority);
    if (!valid_host(url.host)) return false;
  }
  // A colon with nothing after it was refused above, so an empty port here means none was written.
  // url.tls must already be set.
  url.port = port.empty() ? (url.tls ? "443" : "80") : std::string(port);
  return true;
}

}  // namespace

std::optional<WebSocketUrl> parse_websocket(std::string_view text, std::string* error) {
  WebSocketUrl url;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos)
    return url_error<WebSocketUrl>(error, "missing scheme (ws:// or wss://)");
  auto scheme = text.substr(0, scheme_end);
  if (iequals(scheme, "wss")) {
    url.tls = true;
  } else if (!iequals(scheme, "ws")) {
    return url_error<WebSocketUrl>(error,
                                   "unsupported scheme \"" + std::string(scheme) + "\" (ws or wss expected)");
  }
  auto rest = text.substr(scheme_end + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto target_start = rest.find_first_of("/?");
  auto authority = rest.substr(0, target_start);
  // Only the authority is searched; an '@' in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos)
    return url_error<WebSocketUrl>(error, "user information is not supported");
  if (!split_authority(authority, url)) return url_error<WebSocketUrl>(error, "invalid host or port");
  url.target = target_start == std::string_view::npos ? "/" : std::string(rest.substr(target_start));
  if (url.target.front() == '?') url.target.insert(url.target.begin(), '/');
  if (!valid_target(url.target))
    return url_error<WebSocketUrl>(error, "a blank or control character in the path or query");
  url.host_is_ip = is_ipv4(url.host) || is_ipv6(url.host);
  return url;
}

std::optional<QuicUrl> parse_quic(std::string_view text, std::string* error) {
  constexpr std::string_view scheme = "quic://";
  if (!text.starts_with(scheme)) return url_error<QuicUrl>(error, "QUIC URL must start with quic://");
  const std::string_view rest = text.substr(scheme.size());
  const auto colon = rest.rfind(':');
  const bool bracketed = rest.starts_with('[');
  const auto close = bracketed ? rest.find(']') : std::string_view::npos;
  // "[v6]" alone: its colons are the address's, not a port's.
  if (colon == std::string_view::npos || (bracketed && close != std::string_view::npos && colon < close))
    return url_error<QuicUrl>(error, "QUIC URL must include port: " + std::string(rest));
  const std::string_view port_text = rest.substr(colon + 1);
  std::string_view reason;
  const auto port_number = port::parse(port_text, &reason);
  if (!port_number) {
    return url_error<QuicUrl>(error, "Invalid port '" + std::string(port_text) + "': " + std::string(reason));
  }
  std::string_view host = rest.substr(0, colon);
  // The bracket must end right before the port's colon. In "[::1]x:4433" it does not, so the host
  // keeps its brackets and valid_host refuses it. Without a ']' the sum wraps to 0, which `colon`
  // cannot be, as `rest` starts with '['.
  const bool literal_v6 = bracketed && close + 1 == colon;
  if (literal_v6) host = host.substr(1, host.size() - 2);
  // The flag is a placeholder until the host has passed its check.
  QuicUrl url{std::string(host), *port_number, false};
  if (literal_v6 ? !is_ipv6(url.host) : !valid_host(url.host))
    return url_error<QuicUrl>(error, "Invalid host '" + std::string(rest.substr(0, colon)) + "'");
  url.host_is_ip = is_ipv4(url.host) || is_ipv6(url.host);
  return url;
}

}  // namespace depthwarden::url
