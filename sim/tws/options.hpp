#pragma once
// The command-line options of the simulator's TWS endpoint.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tws/server.hpp"

namespace depthwarden::sim::tws {

struct CommandLine {
  std::optional<std::uint16_t> port;
  std::string script_path;
  Options options;
};

void declare_options(CLI::App& app, CommandLine& line);

// Starts the endpoint when --tws-port was given (nullptr otherwise). The live rate, the event lines and
// the seed are the simulator's common ones. Throws std::runtime_error for an unusable script.
std::unique_ptr<BackgroundServer> start_if_asked(CommandLine& line, double rate, bool events,
                                                 std::uint64_t seed);

}  // namespace depthwarden::sim::tws
