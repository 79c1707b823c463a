#pragma once
// The command-line options of the simulator's TWS endpoint.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "tws/server.hpp"

namespace depthwarden::sim::tws {

struct CommandLine {
  std::optional<std::uint16_t> port;
  std::string script_path;
  std::string codes;  // --tws-codes, parsed at start
  Options options;
};

void declare_options(CLI::App& app, CommandLine& line);

// Starts the endpoint on the hub when --tws-port was given and prints
// "depthwarden-sim TWS API on 127.0.0.1:PORT". Throws std::runtime_error for an unusable script or port.
void start_if_asked(CommandLine& line, Hub& hub);

}  // namespace depthwarden::sim::tws
