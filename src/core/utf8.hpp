#pragma once
// The one UTF-8 check of text that comes from outside (relay documents, recordings, QUIC response lines).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace depthwarden::utf8 {

// The length of the longest prefix of `text` made of whole, well-formed UTF-8 sequences (no overlong
// forms, no surrogates, nothing above U+10FFFF): text.size() when all of it is valid, else the index
// where the first bad sequence starts. Inline: the decoder checks every text field with it.
inline std::size_t valid_prefix(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s + i, 8);
      if ((chunk & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    if ((c & 0xe0) == 0xc0) {
      extra = 1, min = 0x80, code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, min = 0x800, code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      return i;
    }
    if (n - i <= extra) return i;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return i;
      code = (code << 6) | (s[i + k] & 0x3f);
    }
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return i;
    i += extra + 1;
  }
  return n;
}

inline bool is_valid(std::string_view text) {
  return valid_prefix(text) == text.size();
}

}  // namespace depthwarden::utf8
