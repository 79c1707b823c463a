#pragma once
// The saved connection settings: the file the settings form writes and every start reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "config/args.hpp"

namespace depthwarden::config {

// The connection settings the user edits in the settings form; the file's record.
struct SavedSettingsRead;

struct SavedSettings {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> api_key;
  std::optional<std::string> protocol;
  std::optional<std::string> remote;
  std::optional<std::string> quic_url;
  std::optional<std::string> time_zone;  // the screen's and the direct tape's zone

  // $HOME/.config/quorvane/depthwarden-tui.json; absent when HOME is unset or not valid UTF-8.
  static std::optional<std::filesystem::path> config_path();
  // Never fails: the default record when there is no file or it is not a valid record.
  static SavedSettings load();
  // As load(), and also says why a file that exists was skipped.
  static SavedSettingsRead read();
  // Writes the file atomically (temporary file + rename). Success (empty error code) without a path.
  std::error_code save() const;
  // Reads the file back after save(): why it does not hold this record, or nullopt when it does.
  std::optional<std::string> read_back_problem() const;
  // Writes every present field over the options; a saved protocol also decides `direct`.
  void apply_to(Args& args) const;
  // The options given on `command_line` (before apply_to) that the record replaces with another value,
  // as one text: "Settings file sets protocol direct over --protocol quic, port 4002 over --port 19999"
  // (an API key is named, never shown; a URL's api_key parameter is masked). Empty when none.
  std::string override_warning(const Args& command_line) const;
  // The first URL of the record whose form is wrong (remote, then quic_url): its field and why.
  std::optional<std::pair<SettingField, std::string>> url_problem() const;

  // The exact file text (two-space pretty JSON, every key, null for absent, no final newline).
  std::string to_json() const;
  // Strict decoding of a file's text; nullopt when it is not a valid record, with the reason in `why`.
  static std::optional<SavedSettings> from_json(std::string_view text, std::string* why = nullptr);

  friend bool operator==(const SavedSettings&, const SavedSettings&) = default;
};

// What reading the settings file gave.
struct SavedSettingsRead {
  SavedSettings settings;  // the default record unless the file was read and valid
  bool found = false;      // there is a file (whether or not it could be used)
  // Why a file that exists was skipped: it could not be read ("Permission denied") or is not a
  // valid record ("\"port\" is not a number from 0 to 65535"). Empty otherwise.
  std::string problem;
};

}  // namespace depthwarden::config
