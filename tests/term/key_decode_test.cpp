// Key decoding without a terminal: what raw mode's control codes are, and the escape sequences that
// arrive character by character after an Esc when terminfo does not name them.
#include "term/key_decode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace depthwarden::term {
namespace {

KeyEvent key(KeyCode code, std::uint8_t mods = k_no_modifier) {
  return KeyEvent::key(code, mods);
}

TEST(KeyDecode, ControlCodes) {
  struct Case {
    char32_t code;
    KeyEvent key;
  };
  const Case cases[] = {
      {9, key(KeyCode::Tab)},
      {13, key(KeyCode::Enter)},
      {10, key(KeyCode::Enter)},
      {127, key(KeyCode::Backspace)},
      {8, key(KeyCode::Backspace)},
      {27, key(KeyCode::Esc)},
      {3, KeyEvent::character(U'c', k_ctrl)},
      {26, KeyEvent::character(U'z', k_ctrl)},
      {1, KeyEvent::character(U'a', k_ctrl)},
      {0, KeyEvent::character(U' ', k_ctrl)},
      {31, KeyEvent::character(U'_', k_ctrl)},
      {U'x', KeyEvent::character(U'x')},
      {U'é', KeyEvent::character(U'é')},
  };
  for (const Case& c : cases) EXPECT_EQ(control_key(c.code), c.key) << static_cast<unsigned>(c.code);
}

// Each case: the characters after Esc as they arrive. Every prefix before the last is not yet whole, the
// whole tail is, and it decodes to the key.
TEST(KeyDecode, EscapeSequences) {
  struct Case {
    std::u32string tail;
    KeyEvent key;
  };
  const Case cases[] = {
      // VT220 style, as tmux sends Home and End to a program that asked for xterm-256color.
      {U"[1~", key(KeyCode::Home)},
      {U"[4~", key(KeyCode::End)},
      {U"[7~", key(KeyCode::Home)},
      {U"[8~", key(KeyCode::End)},
      {U"[2~", key(KeyCode::Insert)},
      {U"[3~", key(KeyCode::Delete)},
      {U"[5~", key(KeyCode::PageUp)},
      {U"[6~", key(KeyCode::PageDown)},
      {U"[3;5~", key(KeyCode::Delete, k_ctrl)},
      {U"[15~", KeyEvent{KeyCode::Function, 5, 0}},
      {U"[24~", KeyEvent{KeyCode::Function, 12, 0}},
      // Cursor keys, normal and application mode, with xterm's modifier parameter.
      {U"[A", key(KeyCode::Up)},
      {U"[D", key(KeyCode::Left)},
      {U"OC", key(KeyCode::Right)},
      {U"OH", key(KeyCode::Home)},
      {U"OF", key(KeyCode::End)},
      {U"[H", key(KeyCode::Home)},
      {U"[1;5C", key(KeyCode::Right, k_ctrl)},
      {U"[1;3D", key(KeyCode::Left, k_alt)},
      {U"[1;2A", key(KeyCode::Up, k_shift)},
      {U"[1;8B", key(KeyCode::Down, k_shift | k_alt | k_ctrl)},
      {U"OP", KeyEvent{KeyCode::Function, 1, 0}},
      {U"[1;5S", KeyEvent{KeyCode::Function, 4, k_ctrl}},
      {U"[[A", KeyEvent{KeyCode::Function, 1, 0}},  // the Linux console's F1
      {U"[Z", key(KeyCode::BackTab, k_shift)},
      {U"OM", key(KeyCode::Enter)},
      // Alt+key: Esc and one character.
      {U"x", KeyEvent::character(U'x', k_alt)},
      {U"é", KeyEvent::character(U'é', k_alt)},
      {U"\x03", KeyEvent::character(U'c', k_ctrl | k_alt)},
      {U"\r", key(KeyCode::Enter, k_alt)},
      // Sequences that name no key here are one unknown key, swallowed whole.
      {U"[99~", key(KeyCode::Other)},
      {U"[?1;2c", key(KeyCode::Other)},     // a terminal's answer to a query
      {U"[<0;10;5M", key(KeyCode::Other)},  // a mouse report
      {U"[1;5X", key(KeyCode::Other, k_ctrl)},
      {U"[200~", key(KeyCode::Other)},  // a paste marker curses did not take
      {U"Ox", key(KeyCode::Other)},
  };
  for (const Case& c : cases) {
    for (std::size_t length = 1; length < c.tail.size(); ++length) {
      EXPECT_FALSE(escape_complete(std::u32string_view(c.tail).substr(0, length))) << c.key.describe();
    }
    EXPECT_TRUE(escape_complete(c.tail)) << c.key.describe();
    EXPECT_EQ(decode_escape(c.tail), c.key) << c.key.describe();
  }
}

// A sequence cut short (the terminal stopped sending, or another Esc came) and one that never ends are
// no text either.
TEST(KeyDecode, CutAndEndlessSequences) {
  EXPECT_EQ(decode_escape(U""), key(KeyCode::Esc));
  EXPECT_EQ(decode_escape(U"["), KeyEvent::character(U'[', k_alt));  // Esc [ alone is Alt+[
  EXPECT_EQ(decode_escape(U"O"), KeyEvent::character(U'O', k_alt));
  EXPECT_EQ(decode_escape(U"[1"), key(KeyCode::Other));
  EXPECT_EQ(decode_escape(U"[1;5"), key(KeyCode::Other));
  // A character that cannot be in a sequence ends it.
  EXPECT_TRUE(escape_complete(U"[1\x01"));
  EXPECT_EQ(decode_escape(U"[1\x01"), key(KeyCode::Other));
  const std::u32string endless = U"[" + std::u32string(40, U'1');
  std::size_t whole_at = 0;
  for (std::size_t length = 1; length <= endless.size() && whole_at == 0; ++length) {
    if (escape_complete(std::u32string_view(endless).substr(0, length))) whole_at = length;
  }
  EXPECT_GT(whole_at, 4u);
  EXPECT_LE(whole_at, 32u);
  EXPECT_EQ(decode_escape(std::u32string_view(endless).substr(0, whole_at)), key(KeyCode::Other));
}

}  // namespace
}  // namespace depthwarden::term
