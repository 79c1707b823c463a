#pragma once
// The simulator's TWS / IB Gateway endpoint: the server side of the TWS API socket protocol on
// 127.0.0.1, for the program's direct mode.
//
// Live mode: per connection, a market for each symbol asked for. Market depth comes the way TWS sends
// it (smart depth: rows per side that shift on insert and delete, an insert into a full side followed
// by a delete of the fallen row, error 317 resets now and then), AllLast trades at the touch, and ticks
// 8 (day volume) and 48 (RT Volume) that follow the trades. Contract details per symbol.
//
// Scripted mode (--tws-script FILE): the n-th accepted connection plays the n-th entry (past the end,
// the last) of a JSON array; each entry is an array of steps:
//   {"wait_request": "depth" | "trades" | "market_data" | "contract_data", "timeout_ms": 10000}
//   {"send": ["13", "1", "$depth", ...]}   one frame of these fields; "$depth", "$trades",
//                                          "$market_data", "$contract_data" become that request's id
//   {"send_hex": "0000000139..."}           raw bytes
//   {"wait_ms": 100}
//   {"close": true}                         close the socket
// The handshake (versions, client ids in use) is the same in both modes.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace depthwarden::sim::tws {

struct ScriptStep {
  enum class Kind { WaitRequest, Send, Wait, Close };
  Kind kind = Kind::Wait;
  std::string request;              // WaitRequest: the request kind
  std::vector<std::string> fields;  // Send: fields (placeholders resolved when sent)
  std::string raw;                  // Send: raw bytes instead of fields, when not empty
  std::chrono::milliseconds duration{0};
};
using ConnectionScript = std::vector<ScriptStep>;

// Throws std::runtime_error naming what is wrong.
std::vector<ConnectionScript> load_script(const std::string& path);

struct Options {
  std::uint16_t port = 0;
  std::vector<std::int32_t> ids_in_use;  // client ids answered with error 326
  bool deny_depth = false;               // market depth refused with error 354
  int server_version = 187;              // the highest version this TWS speaks
  double rate = 20;                      // live: market events per second and connection
  std::size_t reset_every = 500;         // live: a 317 depth reset after this many depth events (0: never)
  std::size_t firehose = 0;              // depth messages sent as fast as possible after the first book
  std::vector<ConnectionScript> script;  // scripted mode when not empty
  bool events = false;                   // one JSON line per connection event on stdout
  std::uint64_t seed = 1;
};

// Listens on 127.0.0.1 and serves on `io` (one thread). Returns the bound port.
std::uint16_t start(boost::asio::io_context& io, const Options& options);

}  // namespace depthwarden::sim::tws

namespace depthwarden::sim::tws {

// The endpoint on a thread and io_context of its own, stopped and joined when destroyed. Prints
// "depthwarden-sim TWS API on 127.0.0.1:PORT" once it listens.
class BackgroundServer {
 public:
  explicit BackgroundServer(const Options& options);
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;
  ~BackgroundServer();
  std::uint16_t port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace depthwarden::sim::tws
