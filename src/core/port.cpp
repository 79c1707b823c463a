#include "core/port.hpp"

namespace depthwarden::port {

std::optional<std::uint16_t> parse(std::string_view text, std::string_view* problem) {
  const auto refuse = [problem](std::string_view why) -> std::optional<std::uint16_t> {
    if (problem) *problem = why;
    return std::nullopt;
  };
  if (text.empty()) return refuse("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return refuse("invalid digit found in string");
  std::uint32_t value = 0;
  bool too_large = false;
  // Every character is looked at: a bad digit is named even after the number grew too large.
  for (const char c : text) {
    if (c < '0' || c > '9') return refuse("invalid digit found in string");
    if (!too_large) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      too_large = value > 0xFFFF;
    }
  }
  if (too_large) return refuse("number too large to fit in target type");
  return static_cast<std::uint16_t>(value);
}

}  // namespace depthwarden::port
