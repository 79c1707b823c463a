#pragma once
// What the simulator serves and how, as the command line sets it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "script.hpp"

namespace depthwarden::sim {

struct Recording;

struct ServerOptions {
  std::uint16_t port = 0;                 // 0: the system picks a free port
  double rate = 50;                       // live mode: documents per second and symbol
  double walls = 30;                      // live mode: mean seconds between walls (0: none)
  std::optional<std::uint64_t> firehose;  // depth documents sent after the snapshot, as fast as possible
  std::optional<Script> script;
  std::chrono::milliseconds ping_interval{15000};  // keep-alive {"type":"Ping"}; 0 = none
  std::string depth_status;                        // live: a depth_status notice after each snapshot
  std::optional<std::string> required_api_key;     // connections without it get HTTP 401
  std::string tls_certificate;                     // PEM files: serve wss when both are given
  std::string tls_private_key;
  bool events = false;  // print one JSON line per connection event on stdout
  std::uint64_t seed = 0;
  std::shared_ptr<const Recording> replay;  // replay mode: serve this recording instead of a market
  // Soak runs (faults.hpp): a live connection is ended on purpose every period (0: never); a stalled one
  // stays silent this long before it goes.
  std::chrono::milliseconds fault_period{0};
  std::chrono::milliseconds fault_stall{10000};
  // Live mode: the first subscription on each relay endpoint withholds the market depth document after
  // this many (its number is skipped: a sequence gap); later subscriptions send everything (0: none).
  std::uint64_t gap_after = 0;
};

}  // namespace depthwarden::sim
