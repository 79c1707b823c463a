#include "tui/keys.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/symbol.hpp"
#include "tui/key_table.hpp"
#include "tui/text_field.hpp"

namespace depthwarden::tui {

namespace {

constexpr std::size_t k_symbol_limit = 10;   // bytes
constexpr std::size_t k_setting_limit = 64;  // bytes
constexpr std::size_t k_mark_limit = 80;     // bytes
constexpr std::size_t k_fields = config::k_setting_field_count;

// The main screen's keys are the key table's.
std::optional<TuiAction> normal_key(Mode& mode, TuiState& state, const term::KeyEvent& key) {
  const KeyAction action = action_for(key, state.cells.replay != nullptr);
  return action ? action(mode, state) : std::nullopt;
}

// A character in the symbol box as Enter will ask for it: upper-cased by the symbol rule (ß gives SS).
std::string symbol_character(char32_t c) {
  return symbol::to_upper(term::KeyEvent::character(c).utf8());
}

TextField symbol_field(SymbolInputMode& input) {
  return TextField(input.text, input.cursor_from_end, k_symbol_limit, symbol_character);
}

TextField setting_field(SettingsMode& form) {
  return TextField(form.fields[form.focus], form.cursor_from_end, k_setting_limit);
}

// ↑ (older) and ↓ (newer) through the session's symbols; below the newest comes the text typed before.
void walk_history(SymbolInputMode& input, const std::vector<std::string>& history, bool older) {
  if (older ? input.history_at >= history.size() : input.history_at == 0) return;
  if (input.history_at == 0) input.typed = input.text;
  input.history_at = older ? input.history_at + 1 : input.history_at - 1;
  input.text = input.history_at == 0 ? input.typed : history[input.history_at - 1];
  input.cursor_from_end = 0;
}

std::optional<TuiAction> symbol_key(Mode& mode, SymbolInputMode& input, const TuiState& state,
                                    const term::KeyEvent& key) {
  switch (key.code) {
    case term::KeyCode::Enter: {
      std::string symbol = symbol::normalize(input.text);
      if (!symbol.empty()) return TuiAction::switch_symbol(std::move(symbol));
      mode = NormalMode{};
      break;
    }
    case term::KeyCode::Esc:
      mode = NormalMode{};
      break;
    case term::KeyCode::Up:
    case term::KeyCode::Down:
      walk_history(input, state.symbol_history, key.code == term::KeyCode::Up);
      break;
    default:
      symbol_field(input).edit(key);
      break;
  }
  return std::nullopt;
}

TextField mark_field(MarkInputMode& input) {
  return TextField(input.text, input.cursor_from_end, k_mark_limit);
}

// Enter writes the mark (its label trimmed), Esc drops it.
std::optional<TuiAction> mark_key(Mode& mode, MarkInputMode& input, const TuiState& state,
                                  const term::KeyEvent& key) {
  switch (key.code) {
    case term::KeyCode::Enter:
      if (state.cells.mark) state.cells.mark(input.time_us, std::string(symbol::trim(input.text)));
      mode = NormalMode{};
      break;
    case term::KeyCode::Esc:
      mode = NormalMode{};
      break;
    default:
      mark_field(input).edit(key);
      break;
  }
  return std::nullopt;
}

// ↑/↓ choose among the sections found so far, Enter plays the chosen one (the one playing just closes
// the list), Esc closes it.
std::optional<TuiAction> section_key(Mode& mode, SectionPickMode& pick, const TuiState& state,
                                     const term::KeyEvent& key) {
  const auto& replay = *state.cells.replay;
  const feed::RecordingSections found = replay.sections ? replay.sections->get() : feed::RecordingSections{};
  switch (key.code) {
    case term::KeyCode::Up:
      if (pick.chosen > 0) --pick.chosen;
      break;
    case term::KeyCode::Down:
      if (pick.chosen + 1 < found.sections.size()) ++pick.chosen;
      break;
    case term::KeyCode::Enter:
      mode = NormalMode{};
      if (pick.chosen < found.sections.size() && found.sections[pick.chosen].number != replay.section_number)
        return TuiAction::switch_section(found.sections[pick.chosen].number);
      break;
    case term::KeyCode::Esc:
      mode = NormalMode{};
      break;
    default:
      break;
  }
  return std::nullopt;
}

// The form's texts as a record. A text that can never be its setting's value (a protocol no transport
// has, a URL that can never work, a port that is no number) is not saved: the form says why and takes
// the focus there.
std::optional<config::SavedSettings> read_form(SettingsMode& form) {
  config::SavedSettings settings;
  for (const auto& row : config::k_setting_fields) {
    const auto index = config::setting_index(row.field);
    if (auto refusal = row.read_form(form.fields[index], settings)) {
      form.error = std::move(*refusal);
      form.focus = index;
      return std::nullopt;
    }
  }
  return settings;
}

std::optional<TuiAction> settings_key(Mode& mode, SettingsMode& form, const term::KeyEvent& key,
                                      const SettingsSaver& save) {
  switch (key.code) {
    case term::KeyCode::Tab:
      form.focus = (form.focus + 1) % k_fields;
      form.cursor_from_end = 0;
      break;
    case term::KeyCode::BackTab:
      form.focus = (form.focus + k_fields - 1) % k_fields;
      form.cursor_from_end = 0;
      break;
    case term::KeyCode::Esc:
      mode = NormalMode{};
      break;
    case term::KeyCode::Enter: {
      // A failure keeps the form open with the user's texts and says why.
      const auto settings = read_form(form);
      if (!settings) break;
      if (auto failure = save(*settings)) {
        form.error = std::move(*failure);
        break;
      }
      return TuiAction::reload_settings();
    }
    default:
      setting_field(form).edit(key);
      break;
  }
  return std::nullopt;
}

constexpr std::size_t k_time_limit = 12;  // "HH:MM:SS.mmm"

TextField time_field(TimeInputMode& input) {
  return TextField(input.text, input.cursor_from_end, k_time_limit);
}

std::optional<TuiAction> time_key(Mode& mode, TimeInputMode& input, const TuiState& state,
                                  const term::KeyEvent& key) {
  if (key.code == term::KeyCode::Esc) {
    mode = NormalMode{};
  } else if (key.code == term::KeyCode::Enter) {
    const auto& replay = *state.cells.replay;
    const auto target = replay_time_of(input.text, replay.position_us.load(), replay.start_us.load(),
                                       replay.end_us.load(), *state.zone);
    if (std::holds_alternative<std::string>(target)) {
      input.error = std::get<std::string>(target);
    } else {
      state.cells.replay->seek_to_us.store(std::get<std::int64_t>(target));
      mode = NormalMode{};
    }
  } else {
    time_field(input).edit(key);
  }
  return std::nullopt;
}

}  // namespace

std::variant<std::int64_t, std::string> replay_time_of(std::string_view text, std::int64_t position_us,
                                                       std::int64_t start_us, std::int64_t end_us,
                                                       const tz::TimeZone& zone) {
  constexpr std::int64_t k_second = 1'000'000;
  constexpr std::int64_t k_day = 86'400 * k_second;
  const auto digits = [&](std::size_t at, std::size_t count) -> std::int64_t {
    std::int64_t value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const bool shape =
      (text.size() == 8 || (text.size() == 12 && text[8] == '.')) && text[2] == ':' && text[5] == ':';
  const std::int64_t h = digits(0, 2), m = digits(3, 2), sec = digits(6, 2);
  const std::int64_t ms = text.size() == 12 ? digits(9, 3) : 0;
  if (!shape || h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59 || ms < 0)
    return std::string("A time is HH:MM:SS or HH:MM:SS.mmm");
  const std::int64_t of_day = ((h * 60 + m) * 60 + sec) * k_second + ms * 1000;
  // The zone's offset east of UTC at an instant, in microseconds.
  const auto offset_at = [&](std::int64_t utc_us) {
    const std::int64_t seconds = utc_us / k_second - (utc_us % k_second < 0 ? 1 : 0);
    return static_cast<std::int64_t>(zone.at(seconds).offset_seconds) * k_second;
  };
  // On the zone's day of the position, or the day before or after it when the recording runs over
  // midnight there; a local time is taken at the offset in force then (looked up twice, for a change of
  // offset between the position and the time asked for).
  const std::int64_t local = position_us + offset_at(position_us);
  const std::int64_t day = local - ((local % k_day) + k_day) % k_day;
  for (const std::int64_t wall : {day + of_day, day - k_day + of_day, day + k_day + of_day}) {
    const std::int64_t guess = wall - offset_at(wall - offset_at(position_us));
    const std::int64_t candidate = wall - offset_at(guess);
    if (candidate >= start_us && (end_us == 0 || candidate <= end_us)) return candidate;
  }
  return std::string("Not in this recording");
}

void open_settings(Mode& mode, const TuiState& state) {
  mode = SettingsMode{state.settings, 0};
}

std::optional<std::string> save_settings_file(const config::SavedSettings& settings) {
  if (!config::SavedSettings::config_path()) return "Settings cannot be saved: HOME is not set";
  if (const std::error_code ec = settings.save()) return "Could not save settings: " + ec.message();
  // A file the next start could not use is no save: the form stays open and says why.
  if (auto problem = settings.read_back_problem()) return "Could not save settings: " + *problem;
  return std::nullopt;
}

std::optional<TuiAction> handle_key(Mode& mode, TuiState& state, const term::KeyEvent& key,
                                    const SettingsSaver& save) {
  // Ctrl+c and Ctrl+z act in every mode, the text fields too.
  if (const KeyAction action = everywhere_action_for(key, state.cells.replay != nullptr))
    return action(mode, state);
  if (std::holds_alternative<NormalMode>(mode)) return normal_key(mode, state, key);
  if (std::holds_alternative<HelpMode>(mode)) {
    mode = NormalMode{};
    return std::nullopt;
  }
  if (auto* input = std::get_if<SymbolInputMode>(&mode)) return symbol_key(mode, *input, state, key);
  if (auto* input = std::get_if<MarkInputMode>(&mode)) return mark_key(mode, *input, state, key);
  if (auto* pick = std::get_if<SectionPickMode>(&mode)) return section_key(mode, *pick, state, key);
  if (auto* time = std::get_if<TimeInputMode>(&mode)) return time_key(mode, *time, state, key);
  return settings_key(mode, std::get<SettingsMode>(mode), key, save);
}

void handle_paste(Mode& mode, std::string_view text) {
  if (auto* input = std::get_if<SymbolInputMode>(&mode)) {
    symbol_field(*input).paste(text);
  } else if (auto* mark = std::get_if<MarkInputMode>(&mode)) {
    mark_field(*mark).paste(text);
  } else if (auto* form = std::get_if<SettingsMode>(&mode)) {
    setting_field(*form).paste(text);
  } else if (auto* time = std::get_if<TimeInputMode>(&mode)) {
    time_field(*time).paste(text);
  }
}

}  // namespace depthwarden::tui
