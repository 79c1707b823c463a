#pragma once
// Key events as the tests type them: a character (with modifiers), a named key, a Ctrl chord.

#include <cstdint>

#include "term/event.hpp"

namespace depthwarden::tui::testing {

inline term::KeyEvent ch(char32_t c, std::uint8_t mods = term::k_no_modifier) {
  return term::KeyEvent::character(c, mods);
}
inline term::KeyEvent key(term::KeyCode code) {
  return term::KeyEvent::key(code);
}
inline term::KeyEvent ctrl(char32_t c) {
  return ch(c, term::k_ctrl);
}

}  // namespace depthwarden::tui::testing
