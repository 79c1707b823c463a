#pragma once
// Program options: the command line, and the transport they choose.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/transport.hpp"

namespace depthwarden::config {

// The log file unless --log-file names one: a folder every user can write.
inline constexpr const char* k_default_log_file = "/tmp/depthwarden-tui.log";

// Command-line options, one field per option, in declaration (and help) order.
struct Args {
  std::optional<std::string> symbol;
  std::string host;
  std::uint16_t port = 30401;
  std::int32_t client_id = 1100;
  // --ibkr-rows: the depth rows the direct feed asks the broker for, and (with --depth) the upper bound of
  // the display depth for every transport.
  std::int32_t depth_rows = 10;
  std::size_t depth = 15;
  std::string luld_ws_url;
  bool luld_enabled = false;
  bool chart = false;
  bool heatmap = false;  // the liquidity heatmap in the chart's place at the start of each symbol
  std::string remote;
  std::optional<std::string> api_key;
  bool direct = false;
  // --direct-reconnect: seconds between the direct feed's attempts to connect again after TWS could not
  // be reached or went away; 0 (the default) keeps the direct feed's single connection.
  std::uint32_t direct_reconnect = 0;
  std::string quic_url;
  std::string protocol = "ws";
  std::string log_level = "info";
  std::string log_file = k_default_log_file;
  // Recording and replay (never both).
  std::optional<std::string> record;  // file to record the session into
  std::optional<std::string> replay;  // recording to play instead of a live feed
  double speed = 1;                   // replay speed factor; 0 plays as fast as possible
  // A recording's sections and its export.
  std::optional<std::uint32_t> section;    // --section N: the file's N-th section (from 1)
  bool list = false;                       // --list: print the recording's sections and exit
  std::optional<std::string> export_file;  // --export FILE: write the recording's records as tables
  std::string export_dir;                  // --to DIR
  std::string export_format = "csv";       // --format: csv or jsonl
  // Which options that the settings file may override were given on the command line, indexed by
  // SettingField (--direct is given when `direct` is set before the file is applied).
  std::array<bool, k_setting_field_count> given{};

  // Parses the process arguments. On a parse error (a URL option whose form is wrong among them) prints
  // the message and usage to stderr and exits with status 2; on --help prints the help, on --version the
  // program name and version, to stdout and exits with status 0.
  static Args parse(int argc, const char* const* argv);
  // Args with every default (as with no arguments at all).
  static Args defaults();
};

// The market-data transport of a run: the row of config::k_transports its protocol text names (any other
// text means the first row, the WebSocket relay); the direct option wins over the protocol text.
Transport transport_of(const Args& args);
// The protocol the run uses, as its text: "direct" when the direct option is set, else the protocol.
std::string run_protocol(const Args& args);

}  // namespace depthwarden::config
