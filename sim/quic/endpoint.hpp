#pragma once
// The simulator's relay endpoint over QUIC (ngtcp2 + GnuTLS, server side): TLS 1.3 with ALPN
// "quorvane-l2", an authentication line and a subscription line on the client's control stream,
// then the relay's documents as datagrams and as length-prefixed unidirectional streams. Its
// connections are relay connections like the WebSocket ones (the live market of the symbol shared
// with every endpoint, the firehose, a recording), plus a scripted mode of its own. It serves
// 127.0.0.1 (and ::1 on the same port when the system has IPv6) on the hub's thread.

#include <ngtcp2/ngtcp2.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub.hpp"
#include "quic/script.hpp"

namespace depthwarden::sim::quic {

// What only the QUIC endpoint has; the rest (rate, firehose, depth status, API key, TLS files,
// events, seed, recording) is the simulator's ServerOptions.
struct Options {
  std::uint16_t port = 0;
  std::vector<std::string> certificate_names{"localhost", "127.0.0.1", "::1"};
  std::string ca_file;  // where a generated CA is written
  bool firehose_by_stream = false;
  std::optional<std::vector<QuicConnectionScript>> script;
  std::chrono::milliseconds idle_timeout{30000};
  std::size_t stream_every = 0;  // live: every n-th market document by stream instead of datagram (0: none)
  // Each datagram in a packet of its own, sent when the congestion controller and its pacing
  // allow, as relays on the common QUIC stacks send: acknowledgements that come late hold it back.
  bool one_per_packet = false;
  ngtcp2_cc_algo congestion = NGTCP2_CC_ALGO_CUBIC;
};

class Endpoint {
 public:
  // Binds, prints "depthwarden-sim QUIC listening on udp 127.0.0.1:PORT" and serves on the hub's
  // executor until destroyed. Throws std::runtime_error when it cannot bind or set up TLS.
  Endpoint(Hub& hub, Options options);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct CommandLine {
  std::optional<std::uint16_t> port;
  std::string script_path;
  std::string via = "datagram";
  double idle_timeout_seconds = 30;
  std::string congestion = "cubic";
  Options options;
};

void declare_options(CLI::App& app, CommandLine& line);

// Starts the endpoint when --quic-port was given (nullptr otherwise). Throws std::runtime_error for
// an unusable script, certificate or port.
std::unique_ptr<Endpoint> start_if_asked(CommandLine& line, Hub& hub);

}  // namespace depthwarden::sim::quic
