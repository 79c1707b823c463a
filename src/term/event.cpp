/*
 * Turns key events into text, as UTF-8 for character keys and as a readable label for every key.
 * The label takes its character from the UTF-8 conversion, so both agree on it.
 */
#include "term/event.hpp"

#include <unistr.h>

#include <array>

namespace depthwarden::term {

std::string KeyEvent::utf8() const {
  if (code != KeyCode::Char) return {};
  std::array<std::uint8_t, 6> bytes{};
  const int length = u8_uctomb(bytes.data(), static_cast<ucs4_t>(ch), static_cast<int>(bytes.size()));
  // A surrogate or a value above U+10FFFF has no UTF-8 form and gives an empty string.
  if (length <= 0) return {};
  return std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(length));
}

std::string KeyEvent::describe() const {
  std::string text;
  if (has(k_ctrl)) text += "Ctrl+";
  if (has(k_alt)) text += "Alt+";
  if (has(k_shift)) text += "Shift+";
  // Indexed by KeyCode's numeric value, so the order must follow the enum.
  static constexpr std::array<const char*, 18> k_names = {
      "",     "Enter", "Esc",   "Tab",  "BackTab", "Backspace", "Delete",   "Insert", "Up",
      "Down", "Left",  "Right", "Home", "End",     "PageUp",    "PageDown", "F",      "Other"};
  if (code == KeyCode::Char) return text + utf8();
  text += k_names[static_cast<std::size_t>(code)];
  if (code == KeyCode::Function) text += std::to_string(static_cast<unsigned>(ch));
  return text;
}

}  // namespace depthwarden::term
