#pragma once
// The one reading of a port number written as text, for every place that takes one (URLs, the
// settings form).

#include <cstdint>
#include <optional>
#include <string_view>

namespace depthwarden::port {

// An optional "+", then decimal digits only, 0 to 65535. Otherwise nullopt, and in `problem` (when given)
// why: "cannot parse integer from empty string", "invalid digit found in string" or "number too large to
// fit in target type".
std::optional<std::uint16_t> parse(std::string_view text, std::string_view* problem = nullptr);

}  // namespace depthwarden::port
