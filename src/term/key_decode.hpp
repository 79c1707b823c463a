#pragma once
// Key decoding that needs no terminal: the codes raw mode delivers for control keys, and the escape
// sequences that the terminal's terminfo entry does not name. ncurses hands such a sequence over as Esc
// followed by its characters (Home under TERM=xterm-256color inside tmux arrives as Esc [ 1 ~); read
// whole, a sequence is one key, or no key at all, and never text.

#include <string_view>

#include "term/event.hpp"

namespace depthwarden::term {

// A character code as raw mode delivers it: control codes are Ctrl+letter or the keys that send them
// (Tab, Enter, Esc, Backspace); any other code is that character.
KeyEvent control_key(char32_t code);

// Whether the characters after an Esc (`tail`, not empty) make one whole sequence: a CSI sequence (Esc [,
// parameters, intermediates, a final character), an SS3 one (Esc O and one character), or Esc and one
// other character (Alt+key). A tail that cannot become a sequence, or grows too long, is whole too.
bool escape_complete(std::u32string_view tail);

// The key of the characters after an Esc: a cursor, editing or function key with the modifiers that
// xterm's parameter gives (Ctrl+Right is Esc [ 1 ; 5 C), Alt+key for Esc and one character (Esc [ alone is
// Alt+[), and KeyCode::Other for a sequence, whole or cut short, that names no key here.
KeyEvent decode_escape(std::u32string_view tail);

}  // namespace depthwarden::term
