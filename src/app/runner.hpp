#pragma once
// The program's spine: start-up (options, saved settings, log) and the symbol loop.

#include <exception>
#include <string>

namespace depthwarden::runner {

// The program's main body. Returns the process exit status: 0 after Quit, 1 after an error
// (printed on stderr as "Error: ..." with its causes); command-line errors exit inside the parser (2).
int run_program(int argc, char** argv);

// "message", then a blank line, "Caused by:" and the nested causes indented, one per line.
std::string describe_error(const std::exception& error);

}  // namespace depthwarden::runner
