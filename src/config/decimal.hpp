#pragma once
// The one reading of a number option's text, for the command line and the settings table.

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace depthwarden::config {

// Plain decimal of the type: an optional sign, then digits only (no hex, octal or blanks). Why the text is
// not one ("\"x\" is not a decimal number of the option's type", "\"70000\" is out of range (0 to
// 65535)"), or nullopt with the number in `out`.
template <class Int>
std::optional<std::string> read_decimal(std::string_view text, Int& out) {
  const auto quoted = "\"" + std::string(text) + "\"";
  const auto not_decimal = quoted + " is not a decimal number of the option's type";
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (std::is_unsigned_v<Int> && digits.front() == '-')) {
    return not_decimal;
  }
  Int value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return quoted + " is out of range (" + std::to_string(std::numeric_limits<Int>::min()) + " to " +
           std::to_string(std::numeric_limits<Int>::max()) + ")";
  }
  if (ec != std::errc{} || end != digits.data() + digits.size()) return not_decimal;
  out = value;
  return std::nullopt;
}

}  // namespace depthwarden::config
