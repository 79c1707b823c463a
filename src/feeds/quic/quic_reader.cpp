/*
 * Cuts one text line or one length-prefixed document out of input pieces of arbitrary size,
 * keeping progress in members between feed calls, so the caller drops the returned count of bytes
 * from its input and then looks at state().
 */
#include "feeds/quic/quic_reader.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/utf8.hpp"

namespace depthwarden::quic_client {

std::size_t LineReader::feed(std::string_view input) {
  std::size_t taken = 0;
  while (state_ == State::NeedMore && taken < input.size()) {
    const char byte = input[taken++];
    if (byte == '\n') {
      state_ = State::Done;
      break;
    }
    line_.push_back(byte);
    // Exactly 4096 bytes before the line feed still pass; byte 4097 is stored and then stops the
    // reader.
    if (line_.size() > k_max_response_line) state_ = State::TooLarge;
  }
  return taken;
}

std::optional<std::string> utf8_error(std::string_view text) {
  const std::size_t valid = utf8::valid_prefix(text);
  if (valid < text.size()) return fmt::format("invalid utf-8 sequence from index {}", valid);
  return std::nullopt;
}

std::size_t FrameReader::feed(std::string_view input) {
  std::size_t taken = 0;
  if (state_ == State::NeedLength) {
    while (header_bytes_ < 4 && taken < input.size()) header_[header_bytes_++] = static_cast<unsigned char>(input[taken++]);
    if (header_bytes_ < 4) return taken;
    // Header bytes 00 00 01 02 give 258.
    length_ = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
              (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
    if (length_ > k_max_stream_payload) {
      state_ = State::TooLarge;
      return taken;
    }
    payload_.reserve(length_);
    state_ = length_ == 0 ? State::Done : State::NeedPayload;
  }
  if (state_ == State::NeedPayload) {
    // With length 10, 4 bytes stored and 20 on offer, this takes 6 and leaves 14 to the caller.
    const std::size_t wanted = std::min<std::size_t>(length_ - payload_.size(), input.size() - taken);
    payload_.append(input.substr(taken, wanted));
    taken += wanted;
    if (payload_.size() == length_) state_ = State::Done;
  }
  return taken;
}

}  // namespace depthwarden::quic_client
