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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
  std::size_t header_size = 0;  // bytes before the payload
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

// Splits the bytes a server sent into messages and control frames, reassembling fragmented messages.
// The connection reads from the network into prepare()/commit() and acts on what next() returns.
class Reader {
 public:
  struct Event {
    enum class Kind : std::uint8_t {
      NeedMore,  // no whole frame buffered: read more (wanted() says how much at least)
      Message,   // a whole text or binary message in `data`
      Ping,      // a ping frame; `data` is its payload, to be echoed in a pong
      Close,     // the peer's close frame (`close_code` 0 when it gave none); every later call says Close
      Error,     // the stream broke the protocol (`error`); every later call says the same
    };
    Kind kind = Kind::NeedMore;
    bool text = false;
    std::string_view data;  // valid until the next call to next() or prepare()
    std::uint16_t close_code = 0;
    std::error_code error;
  };

  explicit Reader(std::uint64_t message_limit) : message_limit_(message_limit) {}

  // Room for at least `size` more bytes at the end of the buffer; commit() what was written there.
  std::span<std::uint8_t> prepare(std::size_t size);
  void commit(std::size_t size) { end_ += size; }

  Event next();

  // Bytes still missing from the frame at the front (0 when its header is not complete either).
  std::size_t wanted() const;
  // True when a whole frame is buffered behind the last event, so next() will not say NeedMore.
  bool frame_buffered() const;
  // True when next() will return a whole unfragmented message (the common case in a burst).
  bool message_buffered() const;

 private:
  std::span<const std::uint8_t> unread() const {
    return {buffer_.data() + start_ + delivered_, end_ - start_ - delivered_};
  }
  Parse whole_frame(Header& header, std::error_code& error) const;
  Event fail(std::error_code error);
  void drop_delivered();

  std::uint64_t message_limit_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;      // first byte not yet consumed
  std::size_t end_ = 0;        // end of the received bytes
  std::size_t delivered_ = 0;  // bytes of the frame behind the last event, consumed by the next call
  std::string fragments_;      // the payload of a fragmented message so far
  bool fragments_text_ = false;
  bool in_fragments_ = false;
  bool fragments_delivered_ = false;
  std::optional<Event> final_;  // the Close or Error that ended the stream
};

// A fresh Sec-WebSocket-Key (16 random bytes, base64) and the Sec-WebSocket-Accept a server must
// answer it with.
std::string make_handshake_key();
std::string handshake_accept(std::string_view key);

// Four unpredictable bytes for masking a frame.
std::array<std::uint8_t, 4> make_mask();

}  // namespace depthwarden::ws_frame
