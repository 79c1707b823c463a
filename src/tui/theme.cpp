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

term::Block panel(std::string title) {
  return term::Block{std::move(title), k_white_bold, k_gray};
}

}  // namespace depthwarden::tui::theme
