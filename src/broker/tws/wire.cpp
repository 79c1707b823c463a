/*
 * Implements both directions of the TWS framing. Outgoing, a FieldWriter collects terminated
 * fields behind four reserved bytes, and finish() fills in the length. Incoming, bytes go into a
 * FrameReader through prepare() and commit(), or append(); next() cuts out payloads as views,
 * which a FieldCursor then splits into text and numbers. Those views point into the reader's
 * buffer, so a payload must be used up before the reader is touched again.
 */
#include "broker/tws/wire.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace depthwarden::tws {

// The value must not contain a NUL, since the receiver would read it as two fields.
FieldWriter& FieldWriter::text(std::string_view value) {
  buffer_.append(value);
  buffer_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::integer(std::int64_t value) {
  // The longest 64-bit value has 20 characters with its sign, so the conversion always fits and
  // its error code is not checked.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return text(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

FieldWriter& FieldWriter::decimal(double value) {
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return text(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

namespace {

// Writes the highest byte first: 300 becomes 00 00 01 2C.
void put_length(char* out, std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  out[0] = static_cast<char>((n >> 24) & 0xFF);
  out[1] = static_cast<char>((n >> 16) & 0xFF);
  out[2] = static_cast<char>((n >> 8) & 0xFF);
  out[3] = static_cast<char>(n & 0xFF);
}

}  // namespace

std::string FieldWriter::finish() && {
  // The prefix does not count itself: the fields 98 and 7 take 5 bytes with their terminators, so
  // the length is 5 and the frame 9 bytes.
  put_length(buffer_.data(), buffer_.size() - 4);
  return std::move(buffer_);
}

std::string frame_raw(std::string_view payload) {
  std::string frame(4, '\0');
  put_length(frame.data(), payload.size());
  frame.append(payload);
  return frame;
}

char* FrameReader::prepare(std::size_t min) {
  // With begin_ 90, end_ 100, size 100 and min 50, the 10 unread bytes move to the front, which
  // leaves room for 90 and avoids growing.
  if (begin_ > 0 && (begin_ == end_ || buffer_.size() - end_ < min)) {
    // Move the unread tail to the front before growing.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < min) buffer_.resize(end_ + min);
  return buffer_.data() + end_;
}

void FrameReader::append(std::string_view bytes) {
  // prepare() may move or reallocate the buffer, so `bytes` must not point into it.
  std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

// begin_ advances only once a whole frame is there, so a call that returned nullopt can be
// repeated after more bytes arrive.
std::optional<std::string_view> FrameReader::next() {
  if (end_ - begin_ < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
  const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                               (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  // Checked before waiting for the payload, so an oversized length fails at once instead of making
  // the buffer grow towards it.
  if (length > k_max_frame_length) {
    throw ProtocolError("frame length " + std::to_string(length) + " is over the limit of " +
                        std::to_string(k_max_frame_length));
  }
  if (end_ - begin_ - 4 < length) return std::nullopt;
  std::string_view payload(buffer_.data() + begin_ + 4, length);
  begin_ += 4 + length;
  return payload;
}

std::string_view FieldCursor::text() {
  const auto nul = rest_.find('\0');
  if (nul == std::string_view::npos) {
    // The last field of a payload without a terminator (only the version offer is like that).
    const auto field = rest_;
    rest_ = {};
    return field;
  }
  const auto field = rest_.substr(0, nul);
  rest_.remove_prefix(nul + 1);
  return field;
}

void FieldCursor::skip(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) text();
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end pointer check refuses text with a tail, such as 12x.
  if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_double(std::string_view text) {
  // std::from_chars takes no plus sign, so one is cut off; a second sign is refused, or +-5 would
  // read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  // The parenthesis test keeps out the nan(...) form, which std::from_chars would accept.
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range is still a number: give the infinity or zero it tends to.
  if (result.ptr != text.data() + text.size()) return std::nullopt;
  // std::from_chars leaves the value untouched here, so the result is built from the text: 1e-400
  // gives 0.0 and -1e400 gives negative infinity.
  if (result.ec == std::errc::result_out_of_range) {
    const bool negative = text.front() == '-';
    const auto e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && text.substr(e + 1).starts_with('-');
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (result.ec != std::errc{}) return std::nullopt;
  return value;
}

std::int64_t FieldCursor::int64() {
  const auto field = text();
  // A field past the end also comes back empty, so a missing integer reads as 0.
  if (field.empty()) return 0;
  const auto value = parse_int64(field);
  if (!value) throw ProtocolError("malformed integer field");
  return *value;
}

std::int32_t FieldCursor::int32() {
  // Parsing in 64 bits first lets a number too large for 32 bits be told apart from malformed
  // text.
  const auto value = int64();
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    throw ProtocolError("integer field out of range");
  }
  return static_cast<std::int32_t>(value);
}

double FieldCursor::decimal() {
  const auto field = text();
  if (field.empty()) return 0;
  const auto value = parse_double(field);
  if (!value) throw ProtocolError("malformed number field");
  return *value;
}

}  // namespace depthwarden::tws
