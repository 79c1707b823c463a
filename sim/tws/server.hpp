#pragma once
// The simulator's TWS / IB Gateway endpoint: the server side of the TWS API socket protocol on
// 127.0.0.1, for the program's direct mode, served on the hub's thread.
//
// Live mode: the symbol's market (the one every endpoint shares, or its section of the recording
// being served), sent the way TWS sends it: smart depth (the best rows per side, shifting on insert
// and delete, an insert into a full side followed by a delete of the fallen row, error 317 resets
// now and then), AllLast trades, and ticks 8 (day volume) and 48 (RT Volume) that follow the trades.
// Contract details per symbol.
//
// Live connections also get the TWS codes of --tws-codes at their times (tws/codes.hpp): TWS's link
// to IB lost and back, data farms broken and fine, depth refused, halted or reset.
//
// Scripted mode (--tws-script FILE, see tws/script.hpp) plays steps instead. The handshake (versions,
// client ids in use) is the same in both modes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hub.hpp"
#include "tws/codes.hpp"
#include "tws/script.hpp"

namespace depthwarden::sim::tws {

struct Options {
  std::uint16_t port = 0;
  std::vector<std::int32_t> ids_in_use;  // client ids answered with error 326
  bool deny_depth = false;               // market depth refused with error 354
  int server_version = 187;              // the highest version this TWS speaks
  std::size_t reset_every = 500;         // live: a 317 depth reset after this many depth events (0: never)
  std::size_t firehose = 0;              // depth messages sent as fast as possible after the first book
  std::vector<ConnectionScript> script;  // scripted mode when not empty
  std::vector<TimedCode> codes;          // live: TWS codes each connection gets (tws/codes.hpp)
};

// Listens on 127.0.0.1 and serves on the hub's executor. Returns the bound port.
std::uint16_t start(Hub& hub, const Options& options);

}  // namespace depthwarden::sim::tws
