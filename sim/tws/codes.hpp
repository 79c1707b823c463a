#pragma once
// Scripted TWS codes for the live TWS endpoint (--tws-codes "2:1100,5:1102,8:2103,10:2104"): each
// connection, counted from its handshake, gets each code at its time, with the text TWS sends and
// what TWS does with it:
//   1100  link to IB lost: the market stops reaching the connection (its requests stay)
//   1102  link back, data maintained: the market flows again, the rows that changed meanwhile first
//   1101  link back, data lost: every request of the connection is dropped (the client asks again)
//   2103, 2105, 2157  a data farm broken (the market data farm, 2103, stops the market too)
//   2104, 2106, 2158  that farm fine again
//   309, 354, 10092, 316  the depth request ended with that error (309: the next one too, when none is
//                         open); 317 a depth reset (the book sent again after it)

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace depthwarden::sim::tws {

struct TimedCode {
  std::chrono::milliseconds at{0};  // after the handshake
  std::int32_t code = 0;
};

// "SECONDS:CODE,..." (seconds may have decimals), in any order; played in time order. Throws
// std::runtime_error naming a malformed entry or a code the endpoint does not play.
std::vector<TimedCode> parse_codes(const std::string& script);

// The text TWS sends with a code the endpoint plays.
std::string_view code_text(std::int32_t code);

// Whether the code is about the connection (sent with id -1) rather than its depth request.
bool is_connection_code(std::int32_t code);

}  // namespace depthwarden::sim::tws
