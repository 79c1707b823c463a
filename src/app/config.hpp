#pragma once
// Program options (command line) and the saved connection settings file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace depthwarden::config {

// Command-line options, one field per option, in declaration (and help) order.
struct Args {
  std::optional<std::string> symbol;
  std::string host;
  std::uint16_t port = 30401;
  std::int32_t client_id = 1100;
  std::int32_t ibkr_rows = 10;
  std::size_t depth = 15;
  std::string luld_ws_url;
  bool luld_enabled = false;
  bool chart = false;
  std::string remote;
  std::optional<std::string> api_key;
  bool direct = false;
  std::string quic_url;
  std::string protocol = "ws";
  std::string log_level = "info";
  std::string log_file = "/tmp/depthwarden-tui.log";

  // Parses the process arguments. On a parse error prints the message and usage to stderr and
  // exits with status 2; on --help prints the help to stdout and exits with status 0.
  static Args parse(int argc, const char* const* argv);
  // Args with every default (as with no arguments at all).
  static Args defaults();
};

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
