/*
 * Parses a byte stream that may arrive split at any point: a line ended by a newline, and a frame
 * of four length bytes plus payload. Each feed() resumes from the state the last call left and
 * returns how many bytes it took, so the caller still holds what follows. The UTF-8 check is
 * separate and works on a complete text.
 */
#include "feeds/quic_reader.hpp"

#include <fmt/format.h>

#include <algorithm>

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
    // The newline is not counted, so a line of exactly the limit still passes.
    if (line_.size() > k_max_response_line) state_ = State::TooLarge;
  }
  return taken;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Needs a non-empty `text`; the loop in utf8_error guarantees it.
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must precede at(1): a sequence cut off by the end of the text counts as malformed.
  if (text.size() < length) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence(text.substr(i));
    if (length == 0) return fmt::format("invalid utf-8 sequence from index {}", i);
    i += length;
  }
  return std::nullopt;
}

std::size_t FrameReader::feed(std::string_view input) {
  std::size_t taken = 0;
  if (state_ == State::NeedLength) {
    while (header_bytes_ < 4 && taken < input.size()) header_[header_bytes_++] = static_cast<unsigned char>(input[taken++]);
    if (header_bytes_ < 4) return taken;
    // Big-endian: 00 00 01 02 gives 258.
    length_ = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
              (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
    // Checked before reserve(), so an oversized length never allocates.
    if (length_ > k_max_stream_payload) {
      state_ = State::TooLarge;
      return taken;
    }
    payload_.reserve(length_);
    // An empty frame has no payload byte to wait for, so it is done here.
    state_ = length_ == 0 ? State::Done : State::NeedPayload;
  }
  if (state_ == State::NeedPayload) {
    // Capped at what the frame still lacks, so bytes of a following frame stay untaken.
    const std::size_t wanted = std::min<std::size_t>(length_ - payload_.size(), input.size() - taken);
    payload_.append(input.substr(taken, wanted));
    taken += wanted;
    if (payload_.size() == length_) state_ = State::Done;
  }
  return taken;
}

}  // namespace depthwarden::quic_client
