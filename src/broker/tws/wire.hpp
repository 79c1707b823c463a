#pragma once
// The TWS API socket framing: after the handshake prefix every message is a 4-byte big-endian length
// followed by that many bytes of NUL-terminated ASCII fields; field 0 is the message id.
//
// FieldWriter builds one framed message; FrameReader cuts frames out of a byte stream that TCP splits
// and merges arbitrarily; FieldCursor reads the fields of one payload. Numbers are written and read
// with std::to_chars / std::from_chars, so the decimal point is '.' whatever the locale.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace depthwarden::tws {

// The largest payload accepted (16 MiB - 1); a longer frame is a protocol error.
inline constexpr std::uint32_t k_max_frame_length = 0xFFFFFF;

struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes one frame: reserve the length prefix, append fields, then finish().
class FieldWriter {
 public:
  FieldWriter() : buffer_(4, '\0') {}
  FieldWriter& text(std::string_view value);
  FieldWriter& integer(std::int64_t value);
  // Shortest round-trip form with '.' as the decimal point.
  FieldWriter& decimal(double value);
  // The frame with its length filled in.
  std::string finish() &&;

 private:
  std::string buffer_;
};

// A frame of raw payload bytes (the handshake's version offer has no NUL terminator).
std::string frame_raw(std::string_view payload);

// Buffers received bytes and hands out complete payloads.
class FrameReader {
 public:
  // Room for at least `min` bytes at the end of the buffer; write into it, then commit().
  char* prepare(std::size_t min);
  void commit(std::size_t written) { end_ += written; }
  void append(std::string_view bytes);

  // The next complete payload, or nullopt when more bytes are needed. The view stays valid until the
  // next call of next(), prepare() or append(). Throws ProtocolError on a length over the limit.
  std::optional<std::string_view> next();

  std::size_t buffered() const { return end_ - begin_; }

 private:
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Reads the fields of one payload in order. A field read past the end is an empty field, so
// trailing fields a newer peer adds are ignored and missing ones read as empty.
class FieldCursor {
 public:
  explicit FieldCursor(std::string_view payload) : rest_(payload) {}

  std::string_view text();
  void skip(std::size_t count = 1);
  // An empty field is 0. Throws ProtocolError on anything else that is not a decimal integer of the type.
  std::int32_t int32();
  std::int64_t int64();
  // Plain or exponent form, inf and nan too; empty is 0. Throws ProtocolError otherwise.
  double decimal();
  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Number parsing shared by the cursor and the RT Volume text: the whole text must be the number.
std::optional<std::int64_t> parse_int64(std::string_view text);
std::optional<double> parse_double(std::string_view text);

}  // namespace depthwarden::tws
