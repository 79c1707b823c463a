#pragma once
// Where a QUIC relay URL points, and the protocol the relay speaks there: read by the QUIC client
// (which reports a bad URL) and by the connection (which needs the address, the certificate's name and
// the ALPN).

#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace depthwarden::quic_client {

inline constexpr std::string_view k_alpn = "quorvane-l2";

// The relay's address and the name its certificate must carry.
struct Target {
  boost::asio::ip::udp::endpoint address;
  std::string server_name;         // the host text, or the IP text of a literal address
  bool server_name_is_ip = false;  // no SNI for addresses
};

// Reads "quic://host:port" (its form as url::parse_quic reads it) and finds the address: a literal IPv4
// or IPv6 address as it is, a host name through the system resolver (its first address). Returns nullopt
// and the readable reason in `error` when the URL is not usable or the name does not resolve.
std::optional<Target> parse_quic_url(std::string_view url, std::string& error);

}  // namespace depthwarden::quic_client
