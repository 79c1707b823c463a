/*
 * Turns the text of a relay URL into a socket address and the name its certificate is checked
 * against. The URL is split first; a literal IP that Asio can read becomes the address directly,
 * and otherwise the host goes to the system resolver. Each failure leaves its reason in the
 * caller's string and yields nullopt.
 */
#include "feeds/quic/quic_url.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/url.hpp"

namespace depthwarden::quic_client {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The first address the system resolver gives for the host; nullopt and the reason otherwise.
std::optional<asio::ip::address> resolve(const std::string& host, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rv = getaddrinfo(host.c_str(), nullptr, &hints, &found); rv != 0) {
    // EAI_SYSTEM means the cause is in errno; the other codes have their own text in gai_strerror.
    error = fmt::format("DNS resolution failed for '{}': {}", host,
                        rv == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rv));
    return std::nullopt;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  if (!found) {
    error = fmt::format("No addresses found for '{}'", host);
    return std::nullopt;
  }
  if (found->ai_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, found->ai_addr, sizeof v6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    // The scope id is kept because a link-local IPv6 address cannot be reached without its
    // interface.
    return asio::ip::address_v6(bytes, v6.sin6_scope_id);
  }
  sockaddr_in v4{};
  std::memcpy(&v4, found->ai_addr, sizeof v4);
  return asio::ip::address_v4(ntohl(v4.sin_addr.s_addr));
}

}  // namespace

std::optional<Target> parse_quic_url(std::string_view text, std::string& error) {
  const auto url = url::parse_quic(text, &error);
  if (!url) return std::nullopt;
  if (url->host_is_ip) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(url->host, ec);
    // A literal that make_address rejects falls through to the resolver instead of failing here.
    if (!ec) return Target{udp::endpoint(address, url->port), address.to_string(), true};
  }
  const auto address = resolve(url->host, error);
  if (!address) return std::nullopt;
  return Target{udp::endpoint(*address, url->port), url->host, url->host_is_ip};
}

}  // namespace depthwarden::quic_client
