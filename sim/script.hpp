#pragma once
// Scripted mode: a JSON file that says, connection by connection, what the simulator does on each
// endpoint, for tests that need exact frames, timing, closes and refusals.
//
//   {
//     "l2":   [ <connection>, <connection>, ... ],
//     "luld": [ <connection>, ... ]
//   }
//
// The n-th connection accepted on an endpoint plays the n-th entry; connections past the end play
// the last entry again. An endpoint the file does not name is served live. A <connection> is:
//   "refuse"          answer the WebSocket upgrade with HTTP 503 (the client's handshake is declined)
//   "drop"            close the TCP connection right after reading the upgrade request
//   [ <step>, ... ]   accept, then run the steps in order; afterwards the connection stays open
// Steps (one key each, plus options):
//   {"send": {...}}          the JSON object as one MessagePack document in a binary frame. Without
//                            "seq" the next sequence number of the connection goes first (1, 2, ...);
//                            a given "seq" is sent as is and later numbers continue from it.
//                            {"$bin": "text"} inside encodes MessagePack bin data.
//   {"wall": {"symbol": "ABAT", "side": "bid", "price": 3.41, "size": 50000}}
//                            a wall: a large resting order, sent as a depth insert (operation 0) of
//                            that size at that price in a row of its own: "position" 100 and
//                            "exchange" "WALL" unless the object gives others
//   {"pull_wall": {"symbol": "ABAT", "side": "bid"}}
//                            the wall pulled: a depth delete (operation 2) of that row ("position",
//                            "price" and "exchange" as given, else 100, 0 and "WALL")
//   {"send_hex": "81a3..."}  a binary frame of these bytes
//   {"send_text": "..."}     a text frame of this text
//   {"send_json": {...}}     a text frame of the compact JSON
//   {"ping": "payload"}      a WebSocket ping frame
//   {"wait_ms": 250}         pause
//   {"wait_text": "subscribe", "timeout_ms": 10000}
//                            wait for a text frame from the client containing this text; on time-out
//                            the script of this connection stops
//   {"close": true}          send a close frame (code 1000) and end the connection
//   {"drop": true}           close the TCP connection without a close frame
//   {"silent": true}         once what the steps before queued has been sent, send nothing more, not
//                            even a pong, and keep the connection open (a peer gone without a word);
//                            the script ends here
//   {"repeat": 3, "steps": [<step>, ...]}

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace depthwarden::sim {

struct Step {
  enum class Kind { SendBinary, SendText, Ping, Wait, WaitText, Close, Drop, Silent };
  Kind kind = Kind::Wait;
  std::string data;                       // frame bytes, ping payload or awaited text
  std::optional<std::size_t> seq_slot;    // SendBinary: where the connection stamps its next number
  std::optional<std::uint64_t> sets_seq;  // SendBinary: an explicit "seq" the numbering continues from
  std::chrono::milliseconds duration{0};  // Wait: the pause; WaitText: the time-out
};

enum class ConnectionVerdict { Refuse, Drop };
using ConnectionScript = std::variant<std::vector<Step>, ConnectionVerdict>;

struct Script {
  std::optional<std::vector<ConnectionScript>> l2;
  std::optional<std::vector<ConnectionScript>> luld;
};

struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Script parse_script(std::string_view json_text);
Script load_script(const std::string& path);

// The entry for the `index`-th connection (from 0): past the end, the last entry.
const ConnectionScript& script_for_connection(const std::vector<ConnectionScript>& entries,
                                              std::size_t index);

}  // namespace depthwarden::sim
