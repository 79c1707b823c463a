/*
 * Turns the --tws-codes text into a list of codes ordered by time, and answers what text belongs
 * to a code and whether it concerns the connection. One table decides which codes can be played:
 * the parser refuses a code that has no text there. A single bad entry throws and so rejects the
 * whole list.
 */
#include "tws/codes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace depthwarden::sim::tws {

namespace {

// TWS's own texts for the codes, as it sends them.
constexpr std::array<std::pair<std::int32_t, std::string_view>, 14> k_codes{{
    {1100, "Connectivity between IB and Trader Workstation has been lost."},
    {1101, "Connectivity between IB and Trader Workstation has been restored - data lost."},
    {1102,
     "Connectivity between IB and Trader Workstation has been restored - data maintained. All data farms "
     "are connected: usfarm; ushmds; secdefnj."},
    {2103, "Market data farm connection is broken:usfarm"},
    {2104, "Market data farm connection is OK:usfarm"},
    {2105, "HMDS data farm connection is broken:ushmds"},
    {2106, "HMDS data farm connection is OK:ushmds"},
    {2157, "Sec-def data farm connection is broken:secdefnj"},
    {2158, "Sec-def data farm connection is OK:secdefnj"},
    {309, "Max number (3) of market depth requests has been reached"},
    {316, "Market depth data HALTED. Please re-subscribe."},
    {317,
     "Market depth data has been RESET. Please empty deep book contents before applying any new entries."},
    {354,
     "Requested market data is not subscribed.Delayed market data is not available.NASDAQ TotalView/DEEP"},
    {10092, "Deep market data is not supported for this combination of security type/exchange"},
}};

TimedCode parse_entry(const std::string& entry) {
  const auto colon = entry.find(':');
  if (colon == std::string::npos)
    throw std::runtime_error("--tws-codes: expected SECONDS:CODE, got " + entry);
  try {
    std::size_t used = 0;
    const double seconds = std::stod(entry.substr(0, colon), &used);
    // A number that stops short of the colon ("2x:1100") is refused, and so are "inf" and "nan",
    // which stod accepts.
    if (used != colon || !std::isfinite(seconds) || seconds < 0) throw std::invalid_argument("seconds");
    const std::string code_part = entry.substr(colon + 1);
    const int code = std::stoi(code_part, &used);
    if (used != code_part.size()) throw std::invalid_argument("code");
    // This runtime_error is not a logic_error, so it passes the catch below with its own message;
    // failures of stod and stoi are logic_errors and get the general one.
    if (code_text(code).empty())
      throw std::runtime_error("--tws-codes: code " + code_part + " is not played");
    return {std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000))), code};
  } catch (const std::logic_error&) {
    throw std::runtime_error("--tws-codes: expected SECONDS:CODE, got " + entry);
  }
}

}  // namespace

std::vector<TimedCode> parse_codes(const std::string& script) {
  std::vector<TimedCode> codes;
  std::size_t start = 0;
  // With <= an empty last entry is still parsed and refused: "2:1100," has size 7, the comma at 6
  // sets start to 7, and the empty rest throws.
  while (start <= script.size()) {
    const auto comma = std::min(script.find(',', start), script.size());
    codes.push_back(parse_entry(script.substr(start, comma - start)));
    start = comma + 1;
  }
  // Stable, so codes given for the same time keep the order in which they were written.
  std::stable_sort(codes.begin(), codes.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  return codes;
}

std::string_view code_text(std::int32_t code) {
  for (const auto& [known, text] : k_codes) {
    if (known == code) return text;
  }
  return {};
}

bool is_connection_code(std::int32_t code) {
  // Of the table's codes, 309, 316, 317 and 354 lie below 1100, which leaves 10092 as the one
  // exception above it.
  return code >= 1100 && code != 10092;
}

}  // namespace depthwarden::sim::tws
