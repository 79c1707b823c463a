// libFuzzer target: bytes from a WebSocket server, cut into reads of varying size, through the frame
// reader until it wants more, ends or refuses the stream. Every event's payload is touched, so a view
// outside the buffer shows up under AddressSanitizer.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz-ws_frames
//   build/fuzz/bin/fuzz-ws_frames -max_total_time=600

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "feeds/ws/ws_frame.hpp"

namespace {

using depthwarden::ws_frame::Reader;
using Kind = Reader::Event::Kind;

volatile std::uint8_t g_sink;

// Reads events until the reader wants more bytes; false once the stream ended.
bool drain(Reader& reader) {
  for (;;) {
    const auto event = reader.next();
    for (char c : event.data) g_sink = static_cast<std::uint8_t>(g_sink ^ static_cast<std::uint8_t>(c));
    if (event.kind == Kind::NeedMore) return true;
    if (event.kind == Kind::Close || event.kind == Kind::Error) return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the read size (1..256 bytes), so frames split at every kind of boundary.
  const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  Reader reader(64 * 1024);
  for (std::size_t at = 1; at < size; at += chunk) {
    const std::size_t n = size - at < chunk ? size - at : chunk;
    auto room = reader.prepare(n);
    std::memcpy(room.data(), data + at, n);
    reader.commit(n);
    reader.frame_buffered();
    reader.message_buffered();
    reader.wanted();
    if (!drain(reader)) break;
  }
  return 0;
}
