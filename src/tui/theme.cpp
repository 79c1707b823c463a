#include "tui/theme.hpp"

#include <fmt/format.h>

namespace depthwarden::tui::theme {

std::string price_text(double price) {
  return price >= 1 ? fmt::format("{:.2f}", price) : fmt::format("{:.4f}", price);
}

std::string signed_text(double value, int decimals) {
  if (value >= 0) return fmt::format("+{:.{}f}", value == 0 ? 0.0 : value, decimals);  // -0.0 reads +0.0
  return fmt::format("{:.{}f}", value, decimals);
}

term::Block panel(std::string title) {
  return term::Block{std::move(title), k_white_bold, k_gray};
}

}  // namespace depthwarden::tui::theme
