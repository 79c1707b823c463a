#pragma once
// The saved connection settings: the file the settings form writes and every start reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "config/args.hpp"

namespace depthwarden::config {

// The connection settings the user edits in the settings form; the file's record.
struct SavedSettings {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> api_key;
  std::optional<std::string> protocol;
  std::optional<std::string> remote;
  std::optional<std::string> quic_url;

  // $HOME/.config/quorvane/depthwarden-tui.json; absent when HOME is unset or not valid UTF-8.
  static std::optional<std::filesystem::path> config_path();
  // Never fails: the default record when there is no file or it is not a valid record.
  static SavedSettings load();
  // Writes the file atomically (temporary file + rename). Success (empty error code) without a path.
  std::error_code save() const;
  // Writes every present field over the options; a saved protocol also decides `direct`.
  void apply_to(Args& args) const;

  // The exact file text (two-space pretty JSON, every key, null for absent, no final newline).
  std::string to_json() const;
  // Strict decoding of a file's text; nullopt when it is not a valid record.
  static std::optional<SavedSettings> from_json(std::string_view text);

  friend bool operator==(const SavedSettings&, const SavedSettings&) = default;
};

}  // namespace depthwarden::config
