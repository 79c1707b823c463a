#pragma once
// A zstd frame header by hand, for readers' limits: what a compressor would never write for so little
// content (a window of any size) but a hostile file can.

#include <cstdint>
#include <string>
#include <string_view>

namespace depthwarden::testing {

// No single segment, a window of 2^window_log bytes and a 4-byte content size, then one raw block
// holding `content`.
inline std::string frame_claiming(int window_log, std::uint32_t content_size, std::string_view content) {
  std::string frame("\x28\xb5\x2f\xfd", 4);
  frame.push_back(static_cast<char>(0x80));                    // 4-byte content size, no checksum
  frame.push_back(static_cast<char>((window_log - 10) << 3));  // window descriptor
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(content_size >> (8 * i)));
  const auto block = static_cast<std::uint32_t>(content.size() << 3 | 1);  // raw, last
  for (int i = 0; i < 3; ++i) frame.push_back(static_cast<char>(block >> (8 * i)));
  return frame + std::string(content);
}

}  // namespace depthwarden::testing
