#pragma once
// Scripted mode of the QUIC endpoint: a JSON file that says, connection by connection, what the
// endpoint does, for tests that need exact control lines, datagrams, streams and closes.
//
//   [ <connection>, <connection>, ... ]
//
// The n-th accepted connection plays the n-th entry; connections past the end play the last entry
// again. A <connection> is a list of steps, run in order; afterwards the connection stays open.
//   {"auth": "text"}        wait for the client's authentication line, then send these bytes on the
//                           control stream as they are (add "\n" to end the line); null sends nothing
//   {"auth_fin": true}      end the control stream (FIN) from our side
//   {"wait_subscribe": true, "timeout_ms": 10000}
//                           wait for the subscription line; on time-out the script stops
//   {"datagram": {...}}     the JSON object as one MessagePack document in a datagram. Without "seq"
//                           the next sequence number of the connection goes first (1, 2, ...); a
//                           given "seq" is sent as is and later numbers continue from it
//   {"datagram_hex": "81a3..."}  a datagram of these bytes
//   {"stream": {...}}       the document on a new unidirectional stream after its 4-byte length.
//                           Options: "pad_to": N pads the document (an extra "pad" key) to exactly N
//                           bytes; "length": L writes L as the length whatever follows; "chunk": B and
//                           "chunk_ms": M send B bytes every M ms; "async": true lets the next steps
//                           run while the stream is being sent; "fin": false leaves the stream open
//   {"stream_hex": "0000"}  these bytes on a new unidirectional stream (then FIN unless "fin": false)
//   {"wait_ms": 250}        pause
//   {"close": {"code": 7, "reason": "bye"}}  close the connection with this application error
//   {"silent": true}        from now on ignore the client and send nothing (it times out)
//   {"repeat": 3, "steps": [<step>, ...]}

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace depthwarden::sim {

struct QuicStep {
  enum class Kind { Auth, AuthFin, WaitSubscribe, Datagram, Stream, Wait, Close, Silent };
  Kind kind = Kind::Wait;
  std::string data;                       // reply, datagram or stream bytes (documents unstamped)
  std::optional<std::size_t> seq_slot;    // where the connection stamps its next number
  std::optional<std::uint64_t> sets_seq;  // an explicit "seq" the numbering continues from
  bool reply = true;                      // Auth: false for null
  bool framed = false;                    // Stream: data is a document to prefix with its length
  std::optional<std::uint32_t> length;    // Stream: the length written instead of the real one
  std::size_t chunk = 0;                  // Stream: bytes per chunk (0: all at once)
  std::chrono::milliseconds chunk_pause{0};
  bool async = false;
  bool fin = true;
  std::uint64_t code = 0;  // Close
  std::chrono::milliseconds duration{0};  // Wait: the pause; WaitSubscribe: the time-out
};

using QuicConnectionScript = std::vector<QuicStep>;

struct QuicScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<QuicConnectionScript> parse_quic_script(std::string_view json_text);
std::vector<QuicConnectionScript> load_quic_script(const std::string& path);

}  // namespace depthwarden::sim
