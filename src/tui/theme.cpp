/*
 * Formats prices, signed values and times as the text that views show, and supplies the stale
 * style for a line and the frame for a panel.
 */
#include "tui/theme.hpp"

#include <fmt/format.h>

namespace depthwarden::tui::theme {

int price_decimals(double price) {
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

std::string clock_text_us(std::int64_t epoch_us, ClockDigits digits, const tz::TimeZone& zone) {
  return tz::clock_text_us(epoch_us, digits, zone);
}

std::string_view zone_text_us(std::int64_t epoch_us, const tz::TimeZone& zone) {
  // Division truncates toward zero, so a negative time with a remainder needs one second less to
  // be floored: -1 microsecond gives second -1, not 0.
  const std::int64_t seconds = epoch_us / k_micros_per_second - (epoch_us % k_micros_per_second < 0 ? 1 : 0);
  return zone.at(seconds).abbreviation;
}

void dim_line(term::Line& line) {
  for (auto& span : line.spans) span.style = k_stale;
}

term::Block panel(std::string title) {
  return term::Block{std::move(title), k_white_bold, k_gray};
}

}  // namespace depthwarden::tui::theme
