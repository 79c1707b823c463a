/*
 * Normalizes symbol text with libunistring: trim narrows the view without copying, then to_upper
 * builds the upper-cased string.
 */
#include "core/symbol.hpp"

#include <unicase.h>
#include <unictype.h>
#include <unistr.h>
#include <uninorm.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace depthwarden::symbol {

std::string to_upper(std::string_view utf8) {
  std::size_t length = 0;
  // u8_toupper allocates its result with malloc and does not end it with a NUL, hence the separate
  // length and the free below.
  auto* upper = u8_toupper(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size(),
                           "",  // language-independent rules
                           nullptr, nullptr, &length);
  if (upper == nullptr) return std::string(utf8);  // invalid UTF-8: leave the text as it is
  std::string result(reinterpret_cast<const char*>(upper), length);
  std::free(upper);
  return result;
}

std::string_view trim(std::string_view text) {
  // These start values mean that nothing was found yet, so all-white text ends with begin >= end.
  // For " ab " they become 1 and 3.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    ucs4_t uc = 0;
    const int length =
        u8_mbtouc(&uc, reinterpret_cast<const std::uint8_t*>(text.data() + offset), text.size() - offset);
    // At least one byte is consumed per step, so the loop always ends.
    const std::size_t next = offset + static_cast<std::size_t>(length > 0 ? length : 1);
    if (!uc_is_property_white_space(uc)) {
      begin = std::min(begin, offset);
      end = next;
    }
    offset = next;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::string normalize(std::string_view text) { return to_upper(trim(text)); }

}  // namespace depthwarden::symbol
