#include "tui/theme.hpp"

#include <fmt/format.h>

#include <ctime>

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

std::string utc_clock_text_us(std::int64_t epoch_us, ClockDigits digits) {
  const std::int64_t ms = epoch_us / 1000 - (epoch_us % 1000 < 0 ? 1 : 0);
  std::int64_t seconds = ms / 1000;
  std::int64_t millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  if (digits == ClockDigits::Seconds)
    return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

void dim_line(term::Line& line) {
  for (auto& span : line.spans) span.style = k_stale;
}

term::Block panel(std::string title) {
  return term::Block{std::move(title), k_white_bold, k_gray};
}

}  // namespace depthwarden::tui::theme
