#pragma once
// The simulator's own WebSocket framing, server side: the frames it sends are final and unmasked,
// the frames a client sends are masked and may be fragmented. It shares nothing with the
// program's framing, so the simulator stays an independent peer for it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace depthwarden::sim::ws {

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

inline constexpr std::uint16_t k_close_normal = 1000;
inline constexpr std::uint16_t k_close_protocol_error = 1002;
inline constexpr std::uint16_t k_close_too_big = 1009;
inline constexpr std::size_t k_max_control_payload = 125;

// Appends the header of one final, unmasked frame carrying `size` payload bytes.
void append_header(std::string& out, Opcode opcode, std::size_t size);
// Appends one whole final, unmasked frame.
void append_frame(std::string& out, Opcode opcode, std::string_view payload);
// The payload of a close frame: the code, big-endian, then the reason.
std::string close_payload(std::uint16_t code, std::string_view reason = {});

// A client broke the framing rules; `code` is the close code to answer with.
struct FrameError : std::runtime_error {
  FrameError(std::uint16_t code, const std::string& what) : std::runtime_error(what), code(code) {}
  std::uint16_t code;
};

struct Message {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string payload;           // for Close: the reason
  std::uint16_t close_code = 0;  // for Close: 0 when the client gave none
};

// Reassembles a client's messages from the bytes read off its connection. Control frames come
// out as they arrive, also between the fragments of a message.
class MessageReader {
 public:
  explicit MessageReader(std::size_t max_message) : max_message_(max_message) {}

  void append(const char* bytes, std::size_t size);
  // The next whole message or control frame, or nothing until more bytes come. Throws FrameError.
  std::optional<Message> next();

 private:
  std::string buffer_;
  std::size_t at_ = 0;  // first byte not yet taken
  std::string partial_;
  std::optional<Message::Kind> partial_kind_;
  std::size_t max_message_;
};

}  // namespace depthwarden::sim::ws
