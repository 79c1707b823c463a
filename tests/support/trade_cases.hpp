#pragma once
// The trades every feed must refuse where it decodes them, beside ones it must take: one table for the
// relay decoder, the TWS trade conversion and the replay of a recording.

#include <cstdint>
#include <limits>

namespace depthwarden::testing {

struct TradeCase {
  const char* name;
  double price;
  std::int64_t size;
  bool taken;
};

inline constexpr TradeCase k_trade_cases[] = {
    {"an ordinary trade", 10.5, 100, true},
    {"a price below 1", 0.0001, 1, true},
    {"a size wider than the tape's column", 187.25, 12'345'678, true},
    {"price 0", 0.0, 100, false},
    {"a price below 0", -5.0, 100, false},
    {"a not-a-number price", std::numeric_limits<double>::quiet_NaN(), 100, false},
    {"an infinite price", std::numeric_limits<double>::infinity(), 100, false},
    {"a price of minus infinity", -std::numeric_limits<double>::infinity(), 100, false},
    {"size 0", 10.5, 0, false},
    {"a size below 0", 10.5, -100, false},
};

}  // namespace depthwarden::testing
