#pragma once
// Input events as the backend decodes them from the terminal.

#include <cstdint>
#include <string>
#include <variant>

namespace depthwarden::term {

enum class KeyCode : std::uint8_t {
  Char,  // a character; see KeyEvent::ch
  Enter,
  Esc,
  Tab,
  BackTab,
  Backspace,
  Delete,
  Insert,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Function,  // F1..F63; see KeyEvent::ch for the number
  Other,     // a key the backend knows no name for
};

// Modifier bits of a key event.
enum Modifier : std::uint8_t {
  k_no_modifier = 0,
  k_shift = 1,
  k_ctrl = 2,
  k_alt = 4,
};

struct KeyEvent {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;  // the character of KeyCode::Char (lower case for Ctrl+letter), F-key number
  std::uint8_t modifiers = k_no_modifier;

  static KeyEvent character(char32_t c, std::uint8_t mods = k_no_modifier) {
    return {KeyCode::Char, c, mods};
  }
  static KeyEvent key(KeyCode code, std::uint8_t mods = k_no_modifier) { return {code, 0, mods}; }

  bool has(Modifier modifier) const { return (modifiers & modifier) != 0; }
  // The UTF-8 text of a character key (empty for other keys).
  std::string utf8() const;
  // A readable name such as "Ctrl+c", "Tab" or "é", for logs and tests.
  std::string describe() const;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// The terminal's size may have changed, or the screen was taken again after a stop: the next frame is
// drawn whole.
struct ResizeEvent {
  friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

// Text the user pasted (with the terminal's bracketed-paste mode on), exactly as it arrived: the keys
// it holds are text, not commands.
struct PasteEvent {
  std::string text;  // UTF-8
  friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

using Event = std::variant<KeyEvent, ResizeEvent, PasteEvent>;

}  // namespace depthwarden::term
