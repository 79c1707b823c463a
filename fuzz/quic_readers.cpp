// libFuzzer target: the receive side of the QUIC relay client without a socket. Arbitrary bytes, cut
// into pieces of varying size, go through the control stream's line reader and then through the
// length-prefixed stream reader (as one stream or as many back to back). Taken counts are checked
// against what was offered, and every finished line or document is read through, so a view outside
// its buffer shows up under AddressSanitizer.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz-quic_readers
//   build/fuzz/bin/fuzz-quic_readers -max_total_time=600

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "feeds/quic/quic_reader.hpp"

namespace {

using depthwarden::quic_client::FrameReader;
using depthwarden::quic_client::LineReader;

volatile std::uint8_t g_sink;

void touch(std::string_view bytes) {
  for (char c : bytes) g_sink = static_cast<std::uint8_t>(g_sink ^ static_cast<std::uint8_t>(c));
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte sets the piece size (1..256 bytes); the second picks one stream or many.
  const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  const bool many_streams = data[1] & 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  LineReader line;
  std::size_t at = 0;
  while (at < input.size() && line.state() == LineReader::State::NeedMore) {
    const auto piece = input.substr(at, chunk);
    const auto taken = line.feed(piece);
    check(taken <= piece.size());
    check(line.line().size() <= depthwarden::quic_client::k_max_response_line + 1);
    at += taken;
    if (taken < piece.size()) check(line.state() != LineReader::State::NeedMore);
  }
  if (line.state() == LineReader::State::Done) touch(line.line());
  (void)depthwarden::quic_client::utf8_error(line.line());

  FrameReader frame;
  while (at < input.size()) {
    const auto piece = input.substr(at, chunk);
    const auto taken = frame.feed(piece);
    check(taken <= piece.size());
    at += taken;
    if (frame.state() == FrameReader::State::Done) {
      check(frame.payload().size() == frame.length());
      touch(frame.payload());
    }
    if (frame.state() == FrameReader::State::Done || frame.state() == FrameReader::State::TooLarge) {
      check(frame.state() != FrameReader::State::TooLarge || frame.length() > depthwarden::quic_client::k_max_stream_payload);
      if (!many_streams) break;
      frame = FrameReader{};
      continue;
    }
    check(taken == piece.size());  // a reader that is not finished takes everything offered
  }
  return 0;
}
