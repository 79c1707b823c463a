#pragma once
// The keys of the main screen in one table: what each does, whether it works in a live run, in a replay
// or in both, and how the key help and the footer name it. Key dispatch, the help overlay and the footer
// all read it, so a new key is one row (and its action).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "term/event.hpp"
#include "tui/state.hpp"

namespace depthwarden::tui {

// What a key does: may change the mode and the UI's state, and returns an outcome when it ends the run.
using KeyAction = std::optional<TuiAction> (*)(Mode& mode, TuiState& state);

// One key and its action: a character (only Ctrl is looked at among the modifiers: Alt+q is q) or a key
// without one (an arrow, Home, End: with Shift or without it, never with Ctrl).
struct KeyChord {
  enum class Ctrl : std::uint8_t {
    Any,      // with or without Ctrl
    Without,  // not with Ctrl
    // Ctrl and no other modifier. These act in every input mode, the text fields too, before the
    // mode's own keys; the key help names one only in a row of no other key (it names q, not Ctrl+c).
    Only,
  };
  char32_t ch = 0;  // 0 (with `code` Char): no key
  Ctrl ctrl = Ctrl::Any;
  KeyAction action = nullptr;
  term::KeyCode code = term::KeyCode::Char;  // another code: that key, `ch` unused
  bool shift = false;                        // for such a key: with Shift

  bool present() const { return ch != 0 || code != term::KeyCode::Char; }
  bool matches(const term::KeyEvent& key) const;
  // As the key help and the documentation name it: "q", "space", "Ctrl+c", "←", "Shift+→", "Home".
  std::string name() const;
};

// One row of the key help: up to two keys, the text of the row, the runs it works in, and its reminder
// in the footer line.
struct KeyBinding {
  enum class Runs : std::uint8_t { Both, Live, Replay };
  std::array<KeyChord, 2> chords;  // a row with more keys is split into rows of the same text
  std::string_view help;
  Runs runs = Runs::Both;
  std::string_view footer;        // empty: not in the footer
  std::uint8_t footer_place = 0;  // the footer lists its reminders by place, lowest first

  bool works(bool replaying) const { return runs == Runs::Both || (runs == Runs::Replay) == replaying; }
  // The keys the help names, two blanks apart: "/  s".
  std::string help_keys() const;
};

// Every row, in the key help's order.
std::span<const KeyBinding> key_bindings();

// What `key` does on the main screen of a live run or a replay; null when it does nothing there.
KeyAction action_for(const term::KeyEvent& key, bool replaying);

// What `key` does in every input mode (a Ctrl-only chord: Ctrl+c quits, Ctrl+z suspends); null for
// any other key.
KeyAction everywhere_action_for(const term::KeyEvent& key, bool replaying);

// The footer's key reminder: " +/- depth │ / symbol │ ... │ q quit", and the same as one text per key
// (" +/- depth", " │ / symbol", ...), which a narrow footer leaves out from the end.
const std::string& key_footer(bool replaying);
const std::vector<std::string>& key_reminders(bool replaying);

}  // namespace depthwarden::tui
