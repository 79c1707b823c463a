#pragma once
// The program's log: one file, emptied at start, filtered by target prefix.

#include <string>
#include <string_view>

namespace depthwarden::logging {

// Environment variable with extra comma-separated filter directives ("target=level").
inline constexpr const char* k_filter_env = "DEPTHWARDEN_LOG";

// Creates or truncates the log file (mode 0666 before umask), then builds the filter from the
// environment's directives plus "depthwarden=<level>" and installs the process-wide logger.
// Throws when the file cannot be opened or the level does not parse (the file is already emptied then).
void set_up(const std::string& log_file, std::string_view log_level);

}  // namespace depthwarden::logging
