/*
 * Sorts TWS's numeric codes with plain switches and digs the details that only the text carries
 * out of it: the farm after the last colon, the request limit between parentheses. The code alone
 * decides what a message means and the text only refines the wording, so a text without the
 * expected detail still gives a usable sentence. Nothing is kept between calls: the set of broken
 * farms is passed in.
 */
#include "broker/codes.hpp"

#include <fmt/format.h>

#include <cctype>

namespace depthwarden::ibkr {

namespace {

// The n in "Max number (n) of market depth requests has been reached", when TWS says it.
std::optional<int> depth_limit(std::string_view text) {
  // Only the first parenthesis is tried: "Max number (3) of" gives 3, while "(a) (3)" gives none.
  const auto open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  int value = 0;
  std::size_t i = open + 1;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Tested before the multiplication, so the largest value that can come out is 1000009 and the
    // int cannot overflow on a long run of digits.
    if (value > 100000) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  // Refuses "()", digits that run to the end of the text, and digits followed by anything but the
  // closing parenthesis, such as "(3 of".
  if (i == open + 1 || i >= text.size() || text[i] != ')') return std::nullopt;
  return value;
}

std::string with_tws_text(std::string_view plain, std::int32_t code, std::string_view text) {
  return fmt::format("{} (TWS {}: {})", plain, code, text);
}

}  // namespace

LinkEvent link_event(std::int32_t code) {
  switch (code) {
    case 1100:
      return LinkEvent::Lost;
    case 1101:
      return LinkEvent::RestoredLost;
    case 1102:
      return LinkEvent::RestoredKept;
    case 2103:
    case 2105:
    case 2157:
      return LinkEvent::FarmBroken;
    case 2104:
    case 2106:
    case 2158:
      return LinkEvent::FarmOk;
    default:
      return LinkEvent::None;
  }
}

std::string farm_name(std::int32_t code, std::string_view text) {
  // The last colon counts, so "a:b: usfarm " gives "usfarm" once the spaces are trimmed. Without a
  // colon the name stays empty and the code picks the fallback below.
  const auto colon = text.rfind(':');
  std::string_view name = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  if (!name.empty()) return std::string(name);
  if (code == 2105 || code == 2106) return "historical data farm";
  if (code == 2157 || code == 2158) return "sec-def farm";
  return "market data farm";
}

std::string farm_warning(const std::set<std::string>& broken) {
  if (broken.empty()) return {};
  std::string names;
  for (const auto& name : broken) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return fmt::format("{}: {}", broken.size() == 1 ? "data farm broken" : "data farms broken", names);
}

std::optional<std::string> depth_notice(std::int32_t code, std::string_view text) {
  switch (code) {
    case 309: {
      const auto limit = depth_limit(text);
      const std::string plain =
          limit ? fmt::format("no market depth: {0} of {0} depth requests in use by other programs", *limit)
                : std::string("no market depth: every depth request TWS allows is in use");
      return with_tws_text(plain, code, text);
    }
    case 354:
    case 10089:
      return with_tws_text("no market depth: the account lacks the market data subscription for it", code,
                           text);
    case 10092:
      return with_tws_text("no market depth: TWS has no depth book for this symbol", code, text);
    case k_depth_halted:
      return with_tws_text("market depth halted by TWS: asked for again", code, text);
    case 317:
      return with_tws_text("market depth reset by TWS: the book was emptied and rebuilt", code, text);
    default:
      return std::nullopt;
  }
}

// These are the codes whose depth_notice text starts with "no market depth"; the two lists have to
// stay in step.
bool is_depth_refusal(std::int32_t code) {
  return code == 309 || code == 354 || code == 10089 || code == 10092;
}

}  // namespace depthwarden::ibkr
