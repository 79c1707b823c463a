#pragma once
// The byte-level readers of the QUIC relay client, independent of any socket: the control stream's
// response line and the length-prefixed documents of the relay's unidirectional streams. Bytes come
// in whatever pieces the network delivers; each reader takes only the bytes it needs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace depthwarden::quic_client {

inline constexpr std::size_t k_max_response_line = 4096;
inline constexpr std::uint32_t k_max_stream_payload = 1'000'000;

// Reads one line up to a line feed (which is not kept). Bytes after the line feed are not taken.
class LineReader {
 public:
  enum class State : std::uint8_t { NeedMore, Done, TooLarge };

  // Takes bytes of `input` one at a time until the line is complete or too long; returns how many
  // it took. Once Done or TooLarge it takes nothing more.
  std::size_t feed(std::string_view input);
  State state() const { return state_; }
  const std::string& line() const { return line_; }

 private:
  std::string line_;
  State state_ = State::NeedMore;
};

// The readable error of a response line that is not valid UTF-8, or nullopt when it is valid.
std::optional<std::string> utf8_error(std::string_view text);

// One document of a unidirectional stream: a 4-byte big-endian length L, then L bytes. Bytes after
// the document are not taken. A length above k_max_stream_payload stops the reader (TooLarge).
class FrameReader {
 public:
  enum class State : std::uint8_t { NeedLength, NeedPayload, Done, TooLarge };

  // Takes what the current step needs from `input`; returns how many bytes it took.
  std::size_t feed(std::string_view input);
  State state() const { return state_; }
  // Valid once the length has been read.
  std::uint32_t length() const { return length_; }
  // The document, once Done.
  std::string_view payload() const { return payload_; }

 private:
  unsigned char header_[4] = {};
  std::size_t header_bytes_ = 0;
  std::uint32_t length_ = 0;
  std::string payload_;
  State state_ = State::NeedLength;
};

}  // namespace depthwarden::quic_client
