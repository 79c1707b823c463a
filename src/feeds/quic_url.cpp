/*
 * Turns a relay URL into a socket address and the name to check the certificate against. A literal
 * address is tried first and needs no resolver; anything else has its port checked and then goes
 * through getaddrinfo, which blocks the calling thread. Failures return nullopt with a text in
 * error, which success leaves untouched.
 */
#include "feeds/quic_url.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/port.hpp"

namespace depthwarden::quic_client {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// A literal socket address writes its port in digits only: no sign.
std::optional<std::uint16_t> literal_port(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  return port::parse(text);
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<udp::endpoint> literal_socket_address(std::string_view rest) {
  // The last colon is the separator, so "[::1]:443" splits into "[::1]" and "443".
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = literal_port(rest.substr(colon + 1));
  if (!port) return std::nullopt;
  const std::string_view host = rest.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string text(host.substr(1, host.size() - 2));
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6, bytes.size());
    return udp::endpoint(asio::ip::address_v6(bytes), *port);
  }
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
  // s_addr is in network order, while address_v4 takes a host-order integer.
  return udp::endpoint(asio::ip::address_v4(ntohl(v4.s_addr)), *port);
}

bool is_ip_text(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

std::optional<Target> parse_quic_url(std::string_view url, std::string& error) {
  constexpr std::string_view scheme = "quic://";
  if (!url.starts_with(scheme)) {
    error = "QUIC URL must start with quic://";
    return std::nullopt;
  }
  const std::string_view rest = url.substr(scheme.size());
  // A failed literal sets no error, because the text may still be a host name.
  if (auto literal = literal_socket_address(rest))
    return Target{*literal, literal->address().to_string(), true};

  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    error = fmt::format("QUIC URL must include port: {}", rest);
    return std::nullopt;
  }
  const std::string host(rest.substr(0, colon));
  const std::string_view port_text = rest.substr(colon + 1);
  std::string_view reason;
  const auto port_number = port::parse(port_text, &reason);
  if (!port_number) {
    error = fmt::format("Invalid port '{}': {}", port_text, reason);
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver could list each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rv = getaddrinfo(host.c_str(), nullptr, &hints, &found); rv != 0) {
    // EAI_SYSTEM means that the real cause is in errno.
    error = fmt::format("DNS resolution failed for '{}': {}", host,
                        rv == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rv));
    return std::nullopt;
  }
  // Frees the list on every return below; the chosen address is copied out before that.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  if (!found) {
    error = fmt::format("No addresses found for '{}'", host);
    return std::nullopt;
  }
  udp::endpoint address;
  if (found->ai_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, found->ai_addr, sizeof v6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    // The scope id names the interface, without which a link-local address is ambiguous.
    address = udp::endpoint(asio::ip::address_v6(bytes, v6.sin6_scope_id), *port_number);
  } else {
    sockaddr_in v4{};
    std::memcpy(&v4, found->ai_addr, sizeof v4);
    address = udp::endpoint(asio::ip::address_v4(ntohl(v4.sin_addr.s_addr)), *port_number);
  }
  // An unbracketed "::1:443" is no literal above, yet splits here into host "::1" and port 443, so
  // the host is tested again.
  return Target{address, host, is_ip_text(host)};
}

}  // namespace depthwarden::quic_client
