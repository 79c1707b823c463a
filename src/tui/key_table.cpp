#include "tui/key_table.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/heatmap_history.hpp"
#include "tui/keys.hpp"

namespace depthwarden::tui {

namespace {

using Ctrl = KeyChord::Ctrl;
using Runs = KeyBinding::Runs;
using Outcome = std::optional<TuiAction>;

Outcome more_depth(Mode&, TuiState& state) {
  auto& depth = *state.cells.depth;
  const std::size_t shown = depth.load();
  // `+` never goes past the depth rows, but can always get back to the starting depth.
  const std::int64_t limit = std::max(state.depth_rows, static_cast<std::int64_t>(state.starting_depth));
  if (static_cast<std::int64_t>(shown) < limit) depth.store(shown + 1);
  return std::nullopt;
}

Outcome less_depth(Mode&, TuiState& state) {
  auto& depth = *state.cells.depth;
  const std::size_t shown = depth.load();
  if (shown >= 2) depth.store(shown - 1);
  return std::nullopt;
}

Outcome toggle_luld(Mode&, TuiState& state) {
  state.cells.luld_enabled->store(!state.cells.luld_enabled->load());
  return std::nullopt;
}

Outcome toggle_chart(Mode&, TuiState& state) {
  state.cells.chart_enabled->store(!state.cells.chart_enabled->load());
  return std::nullopt;
}

// The heatmap takes the chart's place and gives it back; when that half of the screen is off, it comes on
// with the heatmap.
Outcome toggle_heatmap(Mode&, TuiState& state) {
  auto& half_on = *state.cells.chart_enabled;
  bool& shown = state.view.heatmap.shown;
  if (!half_on.load()) {
    half_on.store(true);
    shown = true;
  } else {
    shown = !shown;
  }
  return std::nullopt;
}

// The heatmap's time per column, one step of heatmap::History::k_steps shorter or longer.
Outcome shorter_step(Mode&, TuiState& state) {
  std::size_t& step = state.view.heatmap.step_index;
  if (step > 0) --step;
  return std::nullopt;
}

Outcome longer_step(Mode&, TuiState& state) {
  std::size_t& step = state.view.heatmap.step_index;
  if (step + 1 < heatmap::History::k_steps.size()) ++step;
  return std::nullopt;
}

// Order flow at price: the ladder's volume column, and the profile's span (the heatmap's window or the
// whole session).
Outcome toggle_ladder_volume(Mode&, TuiState& state) {
  state.view.flow.ladder_volume = !state.view.flow.ladder_volume;
  return std::nullopt;
}

Outcome toggle_profile_span(Mode&, TuiState& state) {
  state.view.flow.session_span = !state.view.flow.session_span;
  return std::nullopt;
}

// The tape shows its big prints only, or every trade again.
Outcome toggle_big_prints(Mode&, TuiState& state) {
  state.view.tape.big_only = !state.view.tape.big_only;
  return std::nullopt;
}

Outcome change_symbol(Mode& mode, TuiState&) {
  mode = SymbolInputMode{};
  return std::nullopt;
}

Outcome settings(Mode& mode, TuiState& state) {
  open_settings(mode, state);
  return std::nullopt;
}

Outcome help(Mode& mode, TuiState&) {
  mode = HelpMode{};
  return std::nullopt;
}

Outcome quit(Mode&, TuiState&) {
  return TuiAction::quit();
}

// As other full-screen programs do on Ctrl+z: the shell gets the terminal until `fg`.
Outcome suspend(Mode&, TuiState& state) {
  if (state.suspend) state.suspend();
  return std::nullopt;
}

// A mark in the recording, at the moment of the key; the box takes its label. Nothing while not recording.
Outcome mark_moment(Mode& mode, TuiState& state) {
  if (state.cells.mark) mode = MarkInputMode{{}, 0, feed::receive_time_us()};
  return std::nullopt;
}

// The recording's sections, the one playing chosen.
Outcome pick_section(Mode& mode, TuiState& state) {
  const auto& replay = *state.cells.replay;
  if (!replay.sections) return std::nullopt;
  mode = SectionPickMode{replay.section_number > 0 ? replay.section_number - 1 : 0};
  return std::nullopt;
}

// The feed-health line under the status line, shown and hidden.
Outcome toggle_health(Mode&, TuiState& state) {
  state.view.health.shown = !state.view.health.shown;
  return std::nullopt;
}

// A fresh book from the feed (the relays connect again for a snapshot); the running feed takes the flag.
Outcome resync(Mode&, TuiState& state) {
  state.cells.health->resync_requested.store(true);
  return std::nullopt;
}

// The replay keys; their rows work only in a replay, which has its control.
Outcome pause_or_resume(Mode&, TuiState& state) {
  auto& replay = *state.cells.replay;
  if (!replay.finished.load()) replay.paused.store(!replay.paused.load());
  return std::nullopt;
}

// 1/64x to 1024x; from "as fast as possible", halving goes to the top speed.
Outcome half_speed(Mode&, TuiState& state) {
  auto& speed = state.cells.replay->speed;
  const double now = speed.load();
  speed.store(now <= 0 ? feed::ReplayControl::k_max_speed
                       : std::max(now / 2, feed::ReplayControl::k_min_speed));
  return std::nullopt;
}

Outcome double_speed(Mode&, TuiState& state) {
  auto& speed = state.cells.replay->speed;
  const double now = speed.load();
  if (now > 0) speed.store(std::min(now * 2, feed::ReplayControl::k_max_speed));
  return std::nullopt;
}

// Seeking in a replay. The target is taken from a seek asked for and not yet done, so that keys pressed
// quickly add up; it stays inside the section.
void seek_to(feed::ReplayControl& replay, std::int64_t target_us) {
  const std::int64_t end = replay.end_us.load();
  target_us = std::max(target_us, replay.start_us.load());
  if (end > 0) target_us = std::min(target_us, end);
  replay.seek_to_us.store(std::max<std::int64_t>(target_us, 1));
}

std::int64_t seek_base(const feed::ReplayControl& replay) {
  const std::int64_t asked = replay.seek_to_us.load();
  return asked != 0 ? asked : replay.position_us.load();
}

constexpr std::int64_t k_short_seek_us = 10'000'000;
constexpr std::int64_t k_long_seek_us = 60'000'000;
constexpr std::int64_t k_mark_margin_us = 1'000'000;

Outcome back_short(Mode&, TuiState& state) {
  seek_to(*state.cells.replay, seek_base(*state.cells.replay) - k_short_seek_us);
  return std::nullopt;
}
Outcome forward_short(Mode&, TuiState& state) {
  seek_to(*state.cells.replay, seek_base(*state.cells.replay) + k_short_seek_us);
  return std::nullopt;
}
Outcome back_long(Mode&, TuiState& state) {
  seek_to(*state.cells.replay, seek_base(*state.cells.replay) - k_long_seek_us);
  return std::nullopt;
}
Outcome forward_long(Mode&, TuiState& state) {
  seek_to(*state.cells.replay, seek_base(*state.cells.replay) + k_long_seek_us);
  return std::nullopt;
}
Outcome to_start(Mode&, TuiState& state) {
  seek_to(*state.cells.replay, state.cells.replay->start_us.load());
  return std::nullopt;
}
// The end is known once the section's index is (at once with an index, after the scan without one).
Outcome to_end(Mode&, TuiState& state) {
  auto& replay = *state.cells.replay;
  if (replay.end_us.load() > 0) seek_to(replay, replay.end_us.load());
  return std::nullopt;
}
Outcome go_to_time(Mode& mode, TuiState&) {
  mode = TimeInputMode{};
  return std::nullopt;
}
Outcome step(Mode&, TuiState& state) {
  auto& replay = *state.cells.replay;
  if (replay.paused.load() && !replay.finished.load()) replay.steps.fetch_add(1);
  return std::nullopt;
}
// The next mark after the position, the last one more than a second before it (a replay waiting just
// after the mark it jumped to goes on to the one before).
Outcome next_mark(Mode&, TuiState& state) {
  auto& replay = *state.cells.replay;
  const std::int64_t base = seek_base(replay);
  const auto marks = replay.marks.get();
  const auto next = std::upper_bound(marks.begin(), marks.end(), base);
  if (next != marks.end()) seek_to(replay, *next);
  return std::nullopt;
}
Outcome previous_mark(Mode&, TuiState& state) {
  auto& replay = *state.cells.replay;
  const std::int64_t base = seek_base(replay);
  const auto marks = replay.marks.get();
  const auto before = std::lower_bound(marks.begin(), marks.end(), base - k_mark_margin_us);
  if (before != marks.begin()) seek_to(replay, *std::prev(before));
  return std::nullopt;
}

using term::KeyCode;

// In the key help's order. A replay has one symbol and no connection settings: / s and o are off there.
// The heatmap's reminder comes last in the footer, so that a narrow book panel cuts it before q.
constexpr std::array<KeyBinding, 29> k_bindings = {{
    {{{{U' ', Ctrl::Any, pause_or_resume}}}, "Pause / resume", Runs::Replay, "space pause", 2},
    {{{{U'<', Ctrl::Any, half_speed}, {U'>', Ctrl::Any, double_speed}}},
     "Half / double speed",
     Runs::Replay,
     "</> speed",
     3},
    {{{{0, Ctrl::Any, back_short, KeyCode::Left}, {0, Ctrl::Any, forward_short, KeyCode::Right}}},
     "Back / forward 10 s",
     Runs::Replay,
     "←/→ seek",
     3},
    {{{{0, Ctrl::Any, back_long, KeyCode::Left, true}, {0, Ctrl::Any, forward_long, KeyCode::Right, true}}},
     "Back / forward 1 minute",
     Runs::Replay,
     "",
     0},
    {{{{U',', Ctrl::Any, back_long}, {U'.', Ctrl::Any, forward_long}}},
     "Back / forward 1 minute",
     Runs::Replay,
     "",
     0},
    {{{{0, Ctrl::Any, to_start, KeyCode::Home}, {0, Ctrl::Any, to_end, KeyCode::End}}},
     "Start / end of the section",
     Runs::Replay,
     "",
     0},
    {{{{U'g', Ctrl::Any, go_to_time}}}, "Go to a time", Runs::Replay, "", 0},
    {{{{U'n', Ctrl::Any, step}}}, "Step one entry (paused)", Runs::Replay, "", 0},
    {{{{U'{', Ctrl::Any, previous_mark}, {U'}', Ctrl::Any, next_mark}}},
     "Previous / next mark",
     Runs::Replay,
     "",
     0},
    {{{{U'/', Ctrl::Any, pick_section}}}, "Recording's sections", Runs::Replay, "", 0},
    {{{{U'/', Ctrl::Any, change_symbol}, {U's', Ctrl::Any, change_symbol}}},
     "Change symbol",
     Runs::Live,
     "/ symbol",
     2},
    {{{{U'+', Ctrl::Any, more_depth}, {U'=', Ctrl::Any, more_depth}}},
     "Increase depth",
     Runs::Both,
     "+/- depth",
     1},
    {{{{U'-', Ctrl::Any, less_depth}}}, "Decrease depth", Runs::Both, "", 0},
    {{{{U'l', Ctrl::Any, toggle_luld}}}, "Toggle LULD bands", Runs::Both, "l luld", 4},
    {{{{U'c', Ctrl::Without, toggle_chart}}}, "Toggle price chart", Runs::Both, "c chart", 5},
    {{{{U'm', Ctrl::Any, toggle_heatmap}}}, "Heatmap / price chart", Runs::Both, "m heatmap", 9},
    {{{{U'[', Ctrl::Any, shorter_step}, {U']', Ctrl::Any, longer_step}}},
     "Heatmap time per column",
     Runs::Both,
     "",
     0},
    {{{{U'v', Ctrl::Any, toggle_ladder_volume}}}, "Ladder volume column", Runs::Both, "", 0},
    {{{{U'V', Ctrl::Any, toggle_profile_span}}}, "Volume profile span", Runs::Both, "", 0},
    {{{{U'f', Ctrl::Any, toggle_big_prints}}}, "Tape: big prints only", Runs::Both, "f big prints", 10},
    {{{{U'o', Ctrl::Any, settings}}}, "Settings", Runs::Live, "o settings", 6},
    {{{{U'i', Ctrl::Any, toggle_health}}}, "Feed-health line", Runs::Both, "", 0},
    {{{{U'r', Ctrl::Any, resync}}}, "Resync the book", Runs::Live, "", 0},
    {{{{U'b', Ctrl::Without, mark_moment}}}, "Mark (while recording)", Runs::Live, "", 0},
    {{{{U'?', Ctrl::Any, help}, {U'h', Ctrl::Any, help}}}, "This help", Runs::Both, "? help", 7},
    {{{{U'q', Ctrl::Without, quit}, {U'c', Ctrl::Only, quit}}}, "Quit", Runs::Both, "q quit", 8},
    {{{{U'z', Ctrl::Only, suspend}}}, "Suspend (fg resumes)", Runs::Both, "", 0},
}};

std::vector<std::string> reminders_of(bool replaying) {
  std::vector<const KeyBinding*> bindings;
  for (const KeyBinding& binding : k_bindings) {
    if (binding.works(replaying) && !binding.footer.empty()) bindings.push_back(&binding);
  }
  std::stable_sort(bindings.begin(), bindings.end(), [](const KeyBinding* a, const KeyBinding* b) {
    return a->footer_place < b->footer_place;
  });
  std::vector<std::string> reminders;
  for (const KeyBinding* binding : bindings) {
    reminders.push_back((reminders.empty() ? " " : " │ ") + std::string(binding->footer));
  }
  return reminders;
}

std::string footer_of(bool replaying) {
  std::string footer;
  for (const auto& reminder : key_reminders(replaying)) footer += reminder;
  return footer;
}

}  // namespace

bool KeyChord::matches(const term::KeyEvent& key) const {
  if (code != term::KeyCode::Char)
    return key.code == code && key.has(term::k_shift) == shift && !key.has(term::k_ctrl);
  if (ch == 0 || key.code != term::KeyCode::Char || key.ch != ch) return false;
  switch (ctrl) {
    case Ctrl::Without:
      return !key.has(term::k_ctrl);
    case Ctrl::Only:
      return key.modifiers == term::k_ctrl;
    case Ctrl::Any:
      break;
  }
  return true;
}

std::string KeyChord::name() const {
  if (code != term::KeyCode::Char) {
    const std::string_view named = code == term::KeyCode::Left    ? "←"
                                   : code == term::KeyCode::Right ? "→"
                                   : code == term::KeyCode::Home  ? "Home"
                                   : code == term::KeyCode::End   ? "End"
                                                                  : "?";
    return (shift ? "Shift+" : "") + std::string(named);
  }
  if (ch == U' ') return "space";
  const std::string key = term::KeyEvent::character(ch).utf8();
  return ctrl == Ctrl::Only ? "Ctrl+" + key : key;
}

std::string KeyBinding::help_keys() const {
  const bool ctrl_only = std::none_of(chords.begin(), chords.end(), [](const KeyChord& chord) {
    return chord.present() && chord.ctrl != Ctrl::Only;
  });
  std::string keys;
  for (const KeyChord& chord : chords) {
    if (!chord.present() || (chord.ctrl == Ctrl::Only && !ctrl_only)) continue;
    if (!keys.empty()) keys += "  ";
    keys += chord.name();
  }
  return keys;
}

std::span<const KeyBinding> key_bindings() {
  return k_bindings;
}

KeyAction action_for(const term::KeyEvent& key, bool replaying) {
  for (const KeyBinding& binding : k_bindings) {
    if (!binding.works(replaying)) continue;
    for (const KeyChord& chord : binding.chords) {
      if (chord.matches(key)) return chord.action;
    }
  }
  return nullptr;
}

KeyAction everywhere_action_for(const term::KeyEvent& key, bool replaying) {
  for (const KeyBinding& binding : k_bindings) {
    if (!binding.works(replaying)) continue;
    for (const KeyChord& chord : binding.chords) {
      if (chord.ctrl == Ctrl::Only && chord.matches(key)) return chord.action;
    }
  }
  return nullptr;
}

const std::vector<std::string>& key_reminders(bool replaying) {
  static const std::array<std::vector<std::string>, 2> reminders = {reminders_of(false), reminders_of(true)};
  return reminders[replaying ? 1 : 0];
}

const std::string& key_footer(bool replaying) {
  static const std::array<std::string, 2> footers = {footer_of(false), footer_of(true)};
  return footers[replaying ? 1 : 0];
}

}  // namespace depthwarden::tui
