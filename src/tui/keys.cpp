#include "tui/keys.hpp"

#include <unistr.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/port.hpp"
#include "core/symbol.hpp"
#include "tui/key_table.hpp"

namespace depthwarden::tui {

namespace {

constexpr std::size_t k_symbol_limit = 10;   // bytes
constexpr std::size_t k_setting_limit = 64;  // bytes

// Removes the last UTF-8 character (all of its bytes).
void pop_character(std::string& text) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((byte & 0xC0) != 0x80) break;  // stop after the lead byte
  }
}

// The main screen's keys are the key table's.
std::optional<TuiAction> normal_key(Mode& mode, TuiState& state, const term::KeyEvent& key) {
  const KeyAction action = action_for(key, state.cells.replay != nullptr);
  return action ? action(mode, state) : std::nullopt;
}

// A character typed or pasted into the symbol box: a to z as A to Z, up to the box's limit.
void type_symbol(SymbolInputMode& input, char32_t ch) {
  if (input.text.size() >= k_symbol_limit) return;
  const char32_t c = ch >= U'a' && ch <= U'z' ? ch - U'a' + U'A' : ch;
  input.text += term::KeyEvent::character(c).utf8();
}

// A character typed or pasted into the focused form field, as it is, up to the field's limit.
void type_setting(SettingsMode& form, char32_t ch) {
  std::string& focused = form.fields[form.focus];
  if (focused.size() < k_setting_limit) focused += term::KeyEvent::character(ch).utf8();
}

// The characters of pasted text that go into a field: line breaks and other control characters
// (C0, DEL, C1) are dropped, and so is a byte that is not valid UTF-8.
std::u32string pasted_characters(std::string_view text) {
  std::u32string characters;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    ucs4_t c = 0;
    const int length = u8_mbtoucr(&c, bytes + at, text.size() - at);
    if (length < 0) {  // not UTF-8: drop the byte
      ++at;
      continue;
    }
    at += static_cast<std::size_t>(length);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    characters += static_cast<char32_t>(c);
  }
  return characters;
}

std::optional<TuiAction> symbol_key(Mode& mode, SymbolInputMode& input, const term::KeyEvent& key) {
  switch (key.code) {
    case term::KeyCode::Char:
      type_symbol(input, key.ch);
      break;
    case term::KeyCode::Backspace:
      pop_character(input.text);
      break;
    case term::KeyCode::Enter: {
      std::string symbol = symbol::normalize(input.text);
      if (!symbol.empty()) return TuiAction::switch_symbol(std::move(symbol));
      mode = NormalMode{};
      break;
    }
    case term::KeyCode::Esc:
      mode = NormalMode{};
      break;
    default:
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
    case term::KeyCode::Char:
      type_setting(form, key.ch);
      break;
    case term::KeyCode::Backspace:
      pop_character(form.fields[form.focus]);
      break;
    case term::KeyCode::Tab:
      form.focus = (form.focus + 1) % SettingsMode::k_field_count;
      break;
    case term::KeyCode::BackTab:
      form.focus = (form.focus + SettingsMode::k_field_count - 1) % SettingsMode::k_field_count;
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
  if (std::holds_alternative<NormalMode>(mode)) return normal_key(mode, state, key);
  if (std::holds_alternative<HelpMode>(mode)) {
    mode = NormalMode{};
    return std::nullopt;
  }
  if (auto* input = std::get_if<SymbolInputMode>(&mode)) return symbol_key(mode, *input, key);
  return settings_key(mode, std::get<SettingsMode>(mode), key, save);
}

void handle_paste(Mode& mode, std::string_view text) {
  if (auto* input = std::get_if<SymbolInputMode>(&mode)) {
    for (const char32_t c : pasted_characters(text)) type_symbol(*input, c);
  } else if (auto* form = std::get_if<SettingsMode>(&mode)) {
    for (const char32_t c : pasted_characters(text)) type_setting(*form, c);
  }
}

}  // namespace depthwarden::tui
