#pragma once
// The simulator's relay endpoint over QUIC (ngtcp2 + GnuTLS, server side): TLS 1.3 with ALPN
// "quorvane-l2", an authentication line and a subscription line on the client's control stream,
// then the market's documents as datagrams and as length-prefixed unidirectional streams. Live,
// scripted and firehose modes as on the WebSocket endpoint. It serves 127.0.0.1 (and ::1 on the
// same port when the system has IPv6) on a thread of its own.

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "options.hpp"
#include "quic/script.hpp"

namespace depthwarden::sim::quic {

struct Options {
  std::uint16_t port = 0;
  std::vector<std::string> certificate_names{"localhost", "127.0.0.1", "::1"};
  std::string ca_file;  // where a generated CA is written
  std::string tls_certificate;
  std::string tls_private_key;
  std::optional<std::string> required_api_key;
  double rate = 50;
  std::optional<std::uint64_t> firehose;
  bool firehose_by_stream = false;
  std::string depth_status;
  std::optional<std::vector<QuicConnectionScript>> script;
  std::chrono::milliseconds idle_timeout{30000};
  bool events = false;
  std::uint64_t seed = 0;
};

class Endpoint {
 public:
  // Binds, prints "depthwarden-sim QUIC listening on udp 127.0.0.1:PORT" and serves until destroyed.
  // Throws std::runtime_error when it cannot bind or set up TLS.
  explicit Endpoint(Options options);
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
  Options options;
};

void declare_options(CLI::App& app, CommandLine& line);

// Starts the endpoint when --quic-port was given (nullptr otherwise), with the simulator's common
// options (rate, firehose, depth status, API key, TLS files, events, seed). Throws std::runtime_error
// for an unusable script, certificate or port.
std::unique_ptr<Endpoint> start_if_asked(CommandLine& line, const ServerOptions& common);

}  // namespace depthwarden::sim::quic
