#include "tui/keys.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/port.hpp"
#include "core/symbol.hpp"
#include "tui/key_table.hpp"
#include "tui/text_field.hpp"

namespace depthwarden::tui {

namespace {

constexpr std::size_t k_symbol_limit = 10;   // bytes
constexpr std::size_t k_setting_limit = 64;  // bytes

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

std::optional<std::string> optional_text(std::string_view text) {
  const std::string_view trimmed = symbol::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A protocol no transport has or a URL that can never work is not saved: the form names the field,
// says why and takes the focus there. An empty field saves no value and is always accepted.
bool refuse_settings(SettingsMode& form) {
  for (const auto& row : config::k_setting_fields) {
    const auto index = static_cast<std::size_t>(row.field);
    const auto text = optional_text(form.fields[index]);
    if (!text) continue;
    if (auto why = config::setting_problem(row.field, *text)) {
      form.error = std::string(config::setting_name(row.field)) + ": " + *why;
      form.focus = index;
      return true;
    }
  }
  return false;
}

std::optional<TuiAction> settings_key(Mode& mode, SettingsMode& form, const term::KeyEvent& key,
                                      const SettingsSaver& save) {
  switch (key.code) {
    case term::KeyCode::Tab:
      form.focus = (form.focus + 1) % SettingsMode::k_field_count;
      form.cursor_from_end = 0;
      break;
    case term::KeyCode::BackTab:
      form.focus = (form.focus + SettingsMode::k_field_count - 1) % SettingsMode::k_field_count;
      form.cursor_from_end = 0;
      break;
    case term::KeyCode::Esc:
      mode = NormalMode{};
      break;
    case term::KeyCode::Enter: {
      // A failure keeps the form open with the user's texts and says why.
      const auto port = port::parse(form.fields[SettingsMode::k_port]);
      if (!port) {
        form.error = "Port must be a number from 0 to 65535";
        break;
      }
      if (refuse_settings(form)) break;
      config::SavedSettings settings;
      settings.protocol = optional_text(form.fields[SettingsMode::k_protocol]);
      settings.remote = optional_text(form.fields[SettingsMode::k_remote]);
      settings.quic_url = optional_text(form.fields[SettingsMode::k_quic_url]);
      settings.host = optional_text(form.fields[SettingsMode::k_host]);
      settings.port = *port;
      settings.api_key = optional_text(form.fields[SettingsMode::k_api_key]);
      if (auto failure = save(settings)) {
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

}  // namespace

void open_settings(Mode& mode, const TuiState& state) {
  mode = SettingsMode{
      {state.protocol, state.remote, state.quic_url, state.host, std::to_string(state.port), state.api_key},
      SettingsMode::k_protocol};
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
  return settings_key(mode, std::get<SettingsMode>(mode), key, save);
}

void handle_paste(Mode& mode, std::string_view text) {
  if (auto* input = std::get_if<SymbolInputMode>(&mode)) {
    symbol_field(*input).paste(text);
  } else if (auto* form = std::get_if<SettingsMode>(&mode)) {
    setting_field(*form).paste(text);
  }
}

}  // namespace depthwarden::tui
