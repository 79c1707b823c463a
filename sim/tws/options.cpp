/*
 * Binds the TWS command-line options to a CommandLine and, once they are parsed, starts the
 * endpoint from it. The script and the codes stay plain text until the start, which turns them
 * into the options handed to the server.
 */
#include "tws/options.hpp"

#include <iostream>

namespace depthwarden::sim::tws {

// CLI11 writes into these fields while parsing, so the line must outlive the app's parse and be
// read only after it.
void declare_options(CLI::App& app, CommandLine& line) {
  app.add_option("--tws-port", line.port,
                 "Also serve the TWS API on this port of 127.0.0.1 (0: any free port)");
  app.add_option("--tws-ids-in-use", line.options.ids_in_use,
                 "TWS: client ids refused with error 326 (comma list, e.g. 1100,1101)")
      ->delimiter(',');
  app.add_flag("--tws-deny-depth", line.options.deny_depth, "TWS: refuse market depth with error 354");
  app.add_option("--tws-server-version", line.options.server_version, "TWS: the highest API version served")
      ->capture_default_str();
  app.add_option("--tws-reset-every", line.options.reset_every,
                 "TWS live mode: an error 317 depth reset after this many depth events (0: never)")
      ->capture_default_str();
  app.add_option("--tws-firehose", line.options.firehose,
                 "TWS: after the first book send this many depth messages as fast as the socket takes them");
  app.add_option("--tws-codes", line.codes,
                 "TWS live mode: codes each connection gets, SECONDS:CODE after its handshake, comma list "
                 "(1100 link lost, 1102 back, 1101 back with data lost, 2103/2105/2157 farm broken, "
                 "2104/2106/2158 fine, 309/354/10092/316 depth ended, 317 depth reset)");
  app.add_option("--tws-script", line.script_path, "TWS scripted mode: JSON array of connections and steps")
      ->check(CLI::ExistingFile);
}

void start_if_asked(CommandLine& line, Hub& hub) {
  // Without a port the other TWS options have no effect, and neither script nor codes are read.
  if (!line.port) return;
  line.options.port = *line.port;
  // Both are loaded before the start, so an error in either throws before the endpoint is started.
  if (!line.script_path.empty()) line.options.script = load_script(line.script_path);
  if (!line.codes.empty()) line.options.codes = parse_codes(line.codes);
  // Prints the port that start returns, since the requested one may be 0; endl flushes, so a
  // process reading the output sees the line at once.
  std::cout << "depthwarden-sim TWS API on 127.0.0.1:" << start(hub, line.options) << std::endl;
}

}  // namespace depthwarden::sim::tws
