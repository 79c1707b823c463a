#pragma once
// The settings a user keeps in the settings file, one row each: what the command line, the settings
// file, the settings form and the log know of a setting. A new setting is a row here (with its value in
// Args and SavedSettings) and the binding that reads and writes its value (config/settings.cpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace depthwarden::config {

struct Args;
struct SavedSettings;

// In the form's order, which is also the order of the override warning.
enum class SettingField : std::uint8_t { Protocol, Remote, QuicUrl, Host, Port, ApiKey, TimeZone };
inline constexpr std::size_t k_setting_field_count = 7;

constexpr std::size_t setting_index(SettingField field) {
  return static_cast<std::size_t>(field);
}

// How a value may appear in a warning or a log line.
enum class SettingShow : std::uint8_t {
  Plain,   // escaped
  Url,     // escaped, its api_key parameter masked
  Secret,  // never: the setting is named only (the form shows one asterisk per character)
};

struct SettingRow {
  SettingField field;
  std::string_view name;    // the form's label and the start of its refusals: "Remote URL"
  bool gap_before;          // a blank line above it in the form
  std::string_view key;     // its key in the settings file
  std::string_view option;  // the command-line option it overrides
  std::size_t file_rank;    // its place among the keys of the file's record
  SettingShow show;
  std::string_view log_name;  // its name in the reload log line; empty: not logged there
  // Why a value (a form text, trimmed and not empty, or a saved one) can never work; nullopt when it can.
  // Null for a setting that takes any text.
  std::optional<std::string> (*check)(std::string_view text);
  // "port 4002 over --port 19999" when the record replaces an option given on the command line with
  // another value; empty otherwise.
  std::string (*override_phrase)(const SavedSettings& saved, const Args& command_line);

  // The binding to the value.
  std::string_view file_type;  // what the file's value must be: "a string"
  // The value the options hold, as the form (and --help, for the default) shows it.
  std::string (*current)(const Args& args);
  // Takes the option's text into the options; why it is not a value of the setting, or nullopt.
  std::optional<std::string> (*from_option)(const std::string& text, Args& args);
  // The record's value as text; nullopt when the record has none.
  std::optional<std::string> (*saved_text)(const SavedSettings& saved);
  // Takes the form's text into the record; the refusal the form shows when it cannot be the value.
  std::optional<std::string> (*read_form)(std::string_view text, SavedSettings& out);
  // The record's value in the file (null when absent), and back: false when the value is not of
  // file_type (a null or missing key never reaches it).
  nlohmann::ordered_json (*to_file)(const SavedSettings& saved);
  bool (*from_file)(const nlohmann::ordered_json& value, SavedSettings& out);
  // Writes a present value over the options.
  void (*apply)(const SavedSettings& saved, Args& args);
};

// Indexed by SettingField.
extern const std::array<SettingRow, k_setting_field_count> k_setting_fields;

const SettingRow& setting_row(SettingField field);
// Whether a value that fails the check is refused on the command line and in the file too, as a URL
// that can never work is; a protocol that names no transport means the default one there.
constexpr bool refused_everywhere(const SettingRow& row) {
  return row.show == SettingShow::Url && row.check != nullptr;
}
// The rows in the order of the file's keys.
const std::array<const SettingRow*, k_setting_field_count>& settings_in_file_order();
// The settings of the reload log line as the options hold them: "protocol=ws, remote=wss://…, quic=…".
std::string settings_log_text(const Args& args);

}  // namespace depthwarden::config
