/*
 * Opens the UDP sockets of the relay's QUIC side and hands each arriving packet to the session it
 * belongs to. start_if_asked() turns the parsed command line into options and builds the endpoint,
 * whose constructor loads or generates the certificate, binds the sockets and spawns one receive
 * loop per socket. A loop looks up the session by socket and peer address, or lets accept() create
 * one. A session leaves the map through the callback it is given at creation, and that may happen
 * while it is handling a packet.
 */
#include "quic/endpoint.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <iostream>
#include <map>

#include "quic/session.hpp"
#include "quic/tls.hpp"

namespace depthwarden::sim::quic {

struct Endpoint::Impl {
  Impl(Hub& h, Options o) : hub(h), options(std::move(o)) {}

  Hub& hub;
  Options options;
  std::vector<std::unique_ptr<udp::socket>> sockets;
  // The socket's index is part of the key because the same peer is looked up separately on the
  // IPv4 and the IPv6 socket.
  std::map<std::pair<std::size_t, udp::endpoint>, std::shared_ptr<Session>> sessions;
  std::optional<QuicCredentials> credentials;
  std::size_t accepted = 0;
  int connection_ids = 0;

  asio::awaitable<void> receive(std::size_t index);
  // A connection for a packet from a new peer, or null when the packet opens none.
  std::shared_ptr<Session> accept(std::size_t index, const udp::endpoint& peer, const std::uint8_t* packet,
                                  std::size_t size);
};

std::shared_ptr<Session> Endpoint::Impl::accept(std::size_t index, const udp::endpoint& peer,
                                                const std::uint8_t* packet, std::size_t size) {
  const auto key = std::pair(index, peer);
  SessionPlace place{*sockets[index], peer,     credentials->get(),
                     options,         accepted, [this, key] { sessions.erase(key); }};
  // The id is used up even when the packet opens no connection, while `accepted` grows only after
  // success. Ids can therefore have gaps, and the accepted count has none.
  auto session = std::make_shared<Session>(hub, std::move(place), ++connection_ids);
  // A late packet of a session that has already been forgotten also lands here. It is not a valid
  // first packet, so it is dropped without an answer.
  if (!session->accept(packet, size)) return nullptr;
  ++accepted;
  sessions.emplace(key, session);
  session->start();
  return session;
}

asio::awaitable<void> Endpoint::Impl::receive(std::size_t index) {
  auto& socket = *sockets[index];
  // Large enough for the biggest UDP datagram. One buffer per socket will do, since on_packet()
  // finishes with the bytes before the next receive starts.
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    udp::endpoint peer;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), peer, k_use);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // e.g. an ICMP error for a client that went away
    const auto found = sessions.find(std::pair(index, peer));
    // A copy: the packet may end the session.
    auto session = found != sessions.end() ? found->second : accept(index, peer, buffer.data(), n);
    // A new session gets its first packet here too: accept() only looked at the header to set up
    // the connection.
    if (session) session->on_packet(buffer.data(), n);
  }
}

Endpoint::Endpoint(Hub& hub, Options options) : impl_(std::make_unique<Impl>(hub, std::move(options))) {
  auto& impl = *impl_;
  const auto& o = impl.options;
  const auto& common = hub.options();
  impl.credentials = common.tls_certificate.empty()
                         ? QuicCredentials::generate(o.certificate_names, o.ca_file)
                         : QuicCredentials::from_files(common.tls_certificate, common.tls_private_key);
  auto v4 =
      std::make_unique<udp::socket>(hub.executor(), udp::endpoint(asio::ip::address_v4::loopback(), o.port));
  // Read back from the socket because the requested port may be 0. The IPv6 socket and the printed
  // line need the number the system picked.
  const auto port = v4->local_endpoint().port();
  v4->set_option(asio::socket_base::send_buffer_size(8 * 1024 * 1024));
  impl.sockets.push_back(std::move(v4));
  std::string also;
  try {
    auto v6 = std::make_unique<udp::socket>(hub.executor(), udp::v6());
    // Must be set before bind().
    v6->set_option(asio::ip::v6_only(true));
    v6->bind(udp::endpoint(asio::ip::address_v6::loopback(), port));
    impl.sockets.push_back(std::move(v6));
    also = fmt::format(" and [::1]:{}", port);
  } catch (const std::exception&) {
    // No IPv6 here: IPv4 only.
  }
  // Started once the list of sockets is complete, since the loops find their socket by index.
  for (std::size_t i = 0; i < impl.sockets.size(); ++i) {
    asio::co_spawn(hub.executor(), impl.receive(i), asio::detached);
  }
  std::cout << "depthwarden-sim QUIC listening on udp 127.0.0.1:" << port << also << std::endl;
}

// Defined here, where Impl is a complete type, as the unique_ptr needs for deleting it.
Endpoint::~Endpoint() = default;

// CLI11 keeps references to the fields of `line` and fills them while parsing, so `line` has to
// outlive the parse.
void declare_options(CLI::App& app, CommandLine& line) {
  app.add_option("--quic-port", line.port,
                 "QUIC relay endpoint on udp 127.0.0.1 (and ::1) at this port (0: any free port)");
  app.add_option("--quic-script", line.script_path, "QUIC scripted mode: JSON file of connections and steps")
      ->check(CLI::ExistingFile);
  app.add_option("--via", line.via, "QUIC firehose: send documents by datagram or by stream")
      ->check(CLI::IsMember({"datagram", "stream"}))
      ->capture_default_str();
  app.add_option(
      "--quic-ca-out", line.options.ca_file,
      "Write the CA of the generated QUIC certificate to this PEM file (to trust it with SSL_CERT_FILE)");
  app.add_option("--quic-cert-names", line.options.certificate_names,
                 "Names and addresses of the generated QUIC certificate")
      ->delimiter(',')
      ->capture_default_str();
  app.add_option("--quic-idle-timeout", line.idle_timeout_seconds, "QUIC idle time-out in seconds")
      ->check(CLI::Range(0.001, 3600.0))
      ->capture_default_str();
  app.add_option("--quic-stream-every", line.options.stream_every,
                 "QUIC live mode: every N-th market document by stream instead of datagram (0: none)")
      ->capture_default_str();
  app.add_flag("--quic-one-per-packet", line.options.one_per_packet,
               "QUIC: each datagram in a packet of its own, paced by the congestion controller");
  app.add_option("--quic-congestion", line.congestion, "QUIC congestion controller: cubic, bbr or bbr2")
      ->check(CLI::IsMember({"cubic", "bbr", "bbr2"}))
      ->capture_default_str();
}

std::unique_ptr<Endpoint> start_if_asked(CommandLine& line, Hub& hub) {
  if (!line.port) return nullptr;
  // Works on a copy, so the parsed command line stays as it was given.
  auto options = line.options;
  options.port = *line.port;
  options.firehose_by_stream = line.via == "stream";
  options.congestion = line.congestion == "bbr"    ? NGTCP2_CC_ALGO_BBR
                       : line.congestion == "bbr2" ? NGTCP2_CC_ALGO_BBR2
                                                   : NGTCP2_CC_ALGO_CUBIC;
  // 0.5 seconds become 500 ms. The option's lower limit of 0.001 keeps this at 1 ms or more; a
  // zero would mean no idle time-out at all in QUIC.
  options.idle_timeout =
      std::chrono::milliseconds(static_cast<std::int64_t>(line.idle_timeout_seconds * 1000));
  if (!line.script_path.empty()) {
    try {
      options.script = load_quic_script(line.script_path);
    } catch (const QuicScriptError& error) {
      // Rethrown as the error type the callers expect, with the path in front.
      throw std::runtime_error("script " + line.script_path + ": " + error.what());
    }
  }
  return std::make_unique<Endpoint>(hub, std::move(options));
}

}  // namespace depthwarden::sim::quic
