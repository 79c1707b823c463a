#pragma once
// WebSocket framing for the client side of a connection: the header of a frame a server sent, a
// masked frame to send, the close frame's payload and the opening handshake's key and accept value.
// Pure functions over bytes; the connection in websocket.cpp does the I/O.
//
// The client offers no extension, so a server frame with a reserved bit set is an error, as is a
// masked server frame, an unknown opcode, a fragmented or oversized control frame and a length with
// the top bit set.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace depthwarden::ws_frame {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

inline bool is_control(Opcode opcode) {
  return (static_cast<std::uint8_t>(opcode) & 0x8) != 0;
}

struct Header {
  bool fin = false;
  Opcode opcode = Opcode::Continuation;
  std::size_t header_size = 0;    // bytes before the payload
  std::uint64_t payload_size = 0;
};

enum class Parse : std::uint8_t { NeedMore, Ok, Error };

// Reads the header of the server frame at the start of `bytes`. NeedMore when the header is not
// complete yet; Error (with the reason in `error`) when the frame breaks the protocol.
Parse parse_server_header(std::span<const std::uint8_t> bytes, Header& header, std::error_code& error);

// Appends a whole client frame (FIN set, payload masked with `mask`) to `out`.
void append_client_frame(std::string& out, Opcode opcode, std::string_view payload,
                         std::array<std::uint8_t, 4> mask);

// The close code of a close frame's payload (0 when the payload is empty). Error for a one-byte
// payload or a code a peer may not send.
struct CloseCode {
  std::uint16_t code = 0;
  std::error_code error;
};
CloseCode parse_close_payload(std::string_view payload);

// A fresh Sec-WebSocket-Key (16 random bytes, base64) and the Sec-WebSocket-Accept a server must
// answer it with.
std::string make_handshake_key();
std::string handshake_accept(std::string_view key);

// Four unpredictable bytes for masking a frame.
std::array<std::uint8_t, 4> make_mask();

}  // namespace depthwarden::ws_frame
