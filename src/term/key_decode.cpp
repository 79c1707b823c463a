#include "term/key_decode.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace depthwarden::term {

namespace {

// Longer than any key's sequence; a run of parameters past this is swallowed as one unknown key.
constexpr std::size_t k_longest_sequence = 32;

bool is_final(char32_t c) {
  return c >= 0x40 && c <= 0x7E;
}
bool is_parameter_or_intermediate(char32_t c) {
  return c >= 0x20 && c <= 0x3F;
}

// The parameters of a CSI sequence ("1;5" of Esc [ 1 ; 5 C); empty when one is not a plain number.
std::vector<unsigned> parameters(std::u32string_view text) {
  std::vector<unsigned> values{0};
  for (const char32_t c : text) {
    if (c == U';') {
      values.push_back(0);
    } else if (c >= U'0' && c <= U'9') {
      values.back() = values.back() * 10 + static_cast<unsigned>(c - U'0');
      if (values.back() > 100000) return {};
    } else {
      return {};  // private markers (?, <, =, >) and intermediates: not a key of ours
    }
  }
  return values;
}

// xterm's modifier parameter: 1 + (1 for Shift, 2 for Alt, 4 for Ctrl); Meta (8) counts as Alt.
std::uint8_t modifiers_of(const std::vector<unsigned>& values) {
  if (values.size() < 2 || values[1] < 2) return k_no_modifier;
  const unsigned bits = values[1] - 1;
  std::uint8_t modifiers = k_no_modifier;
  if ((bits & 1) != 0) modifiers |= k_shift;
  if ((bits & (2 | 8)) != 0) modifiers |= k_alt;
  if ((bits & 4) != 0) modifiers |= k_ctrl;
  return modifiers;
}

KeyEvent function(unsigned number, std::uint8_t modifiers) {
  return KeyEvent{KeyCode::Function, static_cast<char32_t>(number), modifiers};
}

// The key of a final character that names one by itself (Esc [ A, Esc O A, Esc [ 1 ; 5 A).
KeyEvent letter_key(char32_t final, std::uint8_t modifiers) {
  switch (final) {
    case U'A':
      return KeyEvent::key(KeyCode::Up, modifiers);
    case U'B':
      return KeyEvent::key(KeyCode::Down, modifiers);
    case U'C':
      return KeyEvent::key(KeyCode::Right, modifiers);
    case U'D':
      return KeyEvent::key(KeyCode::Left, modifiers);
    case U'H':
      return KeyEvent::key(KeyCode::Home, modifiers);
    case U'F':
      return KeyEvent::key(KeyCode::End, modifiers);
    case U'P':
    case U'Q':
    case U'R':
    case U'S':
      return function(static_cast<unsigned>(final - U'P') + 1, modifiers);
    default:
      return KeyEvent::key(KeyCode::Other, modifiers);
  }
}

// Esc [ number ~ (VT220 style), as xterm, tmux, rxvt and the Linux console send it.
KeyEvent tilde_key(unsigned number, std::uint8_t modifiers) {
  switch (number) {
    case 1:
    case 7:
      return KeyEvent::key(KeyCode::Home, modifiers);
    case 2:
      return KeyEvent::key(KeyCode::Insert, modifiers);
    case 3:
      return KeyEvent::key(KeyCode::Delete, modifiers);
    case 4:
    case 8:
      return KeyEvent::key(KeyCode::End, modifiers);
    case 5:
      return KeyEvent::key(KeyCode::PageUp, modifiers);
    case 6:
      return KeyEvent::key(KeyCode::PageDown, modifiers);
    default:
      break;
  }
  // F1-F12 by their numbers, with the gaps at 16 and 22.
  static constexpr std::array<unsigned, 12> k_function_numbers = {11, 12, 13, 14, 15, 17,
                                                                  18, 19, 20, 21, 23, 24};
  for (std::size_t i = 0; i < k_function_numbers.size(); ++i) {
    if (k_function_numbers[i] == number) return function(static_cast<unsigned>(i) + 1, modifiers);
  }
  return KeyEvent::key(KeyCode::Other, modifiers);
}

KeyEvent csi_key(std::u32string_view body) {
  if (body.empty() || !is_final(body.back())) return KeyEvent::key(KeyCode::Other);  // cut short
  const char32_t final = body.back();
  const std::vector<unsigned> values = parameters(body.substr(0, body.size() - 1));
  if (values.empty()) return KeyEvent::key(KeyCode::Other);
  const std::uint8_t modifiers = modifiers_of(values);
  if (final == U'~') return tilde_key(values[0], modifiers);
  if (final == U'Z') return KeyEvent::key(KeyCode::BackTab, k_shift);
  return letter_key(final, modifiers);
}

}  // namespace

KeyEvent control_key(char32_t code) {
  switch (code) {
    case 9:
      return KeyEvent::key(KeyCode::Tab);
    case 10:
    case 13:
      return KeyEvent::key(KeyCode::Enter);
    case 27:
      return KeyEvent::key(KeyCode::Esc);
    case 8:
    case 127:
      return KeyEvent::key(KeyCode::Backspace);
    case 0:
      return KeyEvent::character(U' ', k_ctrl);
    default:
      break;
  }
  if (code >= 1 && code <= 26) return KeyEvent::character(U'a' + (code - 1), k_ctrl);
  if (code >= 28 && code <= 31) return KeyEvent::character(code + 0x40, k_ctrl);
  return KeyEvent::character(code);
}

bool escape_complete(std::u32string_view tail) {
  if (tail.size() >= k_longest_sequence) return true;
  if (tail.front() == U'O') return tail.size() >= 2;
  if (tail.front() != U'[') return true;  // Alt+key
  if (tail.size() == 1) return false;
  // The Linux console's F1-F5: Esc [ [ A to Esc [ [ E.
  if (tail[1] == U'[') return tail.size() >= 3;
  const char32_t last = tail.back();
  return is_final(last) || !is_parameter_or_intermediate(last);
}

KeyEvent decode_escape(std::u32string_view tail) {
  if (tail.empty()) return KeyEvent::key(KeyCode::Esc);
  if (tail.size() == 1) {  // Esc and one character: Alt+key (Esc [ and Esc O with nothing after too)
    KeyEvent key = control_key(tail.front());
    key.modifiers |= k_alt;
    return key;
  }
  if (tail.front() == U'O') {
    return tail[1] == U'M' ? KeyEvent::key(KeyCode::Enter)
                           : letter_key(tail[1], k_no_modifier);  // keypad Enter
  }
  if (tail.front() != U'[') return KeyEvent::key(KeyCode::Other);
  if (tail[1] == U'[') {
    if (tail.size() == 3 && tail[2] >= U'A' && tail[2] <= U'E') return function(tail[2] - U'A' + 1, 0);
    return KeyEvent::key(KeyCode::Other);
  }
  return csi_key(tail.substr(1));
}

}  // namespace depthwarden::term
