/*
 * Turns prices, signed numbers and Unix seconds into screen text with fmt, and builds the panel
 * frame; the one-argument price_text takes its precision from price_decimals and passes it to the
 * two-argument overload, so both format alike.
 */
#include "tui/theme.hpp"

#include <fmt/format.h>

#include <ctime>

namespace depthwarden::tui::theme {

int price_decimals(double price) {
  // The unrounded price is tested: 0.99999 gets four decimals and reads "1.0000", while 1.0 reads
  // "1.00".
  return price >= 1 ? 2 : 4;
}

std::string price_text(double price, int decimals) {
  return fmt::format("{:.{}f}", price, decimals);
}

std::string price_text(double price) {
  return price_text(price, price_decimals(price));
}

std::string signed_text(double value, int decimals) {
  if (value >= 0) return fmt::format("+{:.{}f}", value == 0 ? 0.0 : value, decimals);  // -0.0 reads +0.0
  return fmt::format("{:.{}f}", value, decimals);
}

std::string utc_clock_text(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

term::Block panel(std::string title) {
  return term::Block{std::move(title), k_white_bold, k_gray};
}

}  // namespace depthwarden::tui::theme
