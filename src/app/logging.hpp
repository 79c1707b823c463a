#pragma once
// The program's log: one file, emptied at start, filtered by target prefix.

#include <string>
#include <string_view>

namespace depthwarden::logging {

// Environment variable with extra comma-separated filter directives ("target=level").
inline constexpr const char* k_filter_env = "DEPTHWARDEN_LOG";

// How far the log file's path is trusted.
enum class LogPath {
  Given,   // named by the user: opened as given (symbolic links followed)
  Shared,  // the default, in a folder every user can write: a symbolic link there, something other than
           // a plain file, or a file of another user is refused (another user may have placed it)
};

// Opens the log file for appending, emptied, readable and writable by its owner only when it is created
// (a shared one is also made so when it exists). Returns the descriptor; throws std::runtime_error with
// the path and the reason when the file cannot be opened or is refused.
int open_log_file(const std::string& path, LogPath trust);

// Opens the log file (open_log_file), then builds the filter from the environment's directives plus
// "depthwarden=<level>" and installs the process-wide logger writing to that file.
// Throws when the file cannot be opened or the level does not parse (the file is already emptied then).
void set_up(const std::string& log_file, std::string_view log_level, LogPath trust = LogPath::Given);

}  // namespace depthwarden::logging
