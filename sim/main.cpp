// depthwarden-sim: a local market simulator on 127.0.0.1 serving the relay over WebSocket and QUIC,
// the LULD endpoint and the TWS API, each from one market per symbol or from a recording, for the
// demo, the end-to-end tests and the benchmarks.

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <iostream>
#include <random>

#include "hub.hpp"
#include "quic/endpoint.hpp"
#include "replay_recording.hpp"
#include "script.hpp"
#include "tws/options.hpp"
#include "ws/server.hpp"

namespace {

using depthwarden::sim::ServerOptions;

// Adjacent literals join at compile time, so DEPTHWARDEN_VERSION must be a string literal.
constexpr const char* k_version_text = "depthwarden-sim " DEPTHWARDEN_VERSION;

// Holds what the parser writes. Durations stay in seconds here, and main() converts them into the
// server options after parsing. The hub keeps a reference to the server member, so this object
// must outlive it.
struct CommandLine {
  ServerOptions server;
  std::string script_path;
  // Empty means the option was not given, which lets main() choose a default by mode and still
  // tell an explicit 0 apart.
  std::optional<double> ping_seconds;
  std::string log_level = "warn";
  depthwarden::sim::tws::CommandLine tws;
  depthwarden::sim::quic::CommandLine quic;
  std::string replay_path;
  double replay_speed = 1;
  double fault_seconds = 0;
  double stall_seconds = 10;
};

// Binds each option to a field of the command line, so the fields must stay in place until parsing
// is done. Ranges, existing files and conflicting modes are checked by the parser, which reports
// them as parse errors before anything is started.
void declare(CLI::App& app, CommandLine& line) {
  auto& options = line.server;
  app.add_option("--port", options.port, "Port on 127.0.0.1 (0: any free port; the chosen one is printed)");
  app.add_option("--rate", options.rate, "Live mode: market documents per second and symbol")
      ->check(CLI::Range(0.0, 1e7))
      ->capture_default_str();
  app.add_option("--walls", options.walls,
                 "Live mode: about every this many seconds (two thirds to four thirds of it) a wall of "
                 "20000 to 60000 shares rests at or next to the touch and is pulled or traded through "
                 "before the next; 0 for none")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  // The option is kept in a variable because the firehose, gap and replay options name it in their
  // exclusions; none of them can be combined with a script.
  auto* script =
      app.add_option("--script", line.script_path, "Scripted mode: JSON file of connections and steps")
          ->check(CLI::ExistingFile);
  app.add_option(
         "--firehose", options.firehose,
         "Firehose mode: after the snapshot send this many depth documents as fast as the socket takes "
         "them, then print the count and the rate")
      ->excludes(script);
  app.add_option(
         "--gap-after", options.gap_after,
         "Live mode: the first subscription on each relay endpoint withholds the depth document after "
         "N (a sequence gap); later ones send everything")
      ->excludes(script);
  app.add_option("--ping-interval", line.ping_seconds,
                 "Seconds between keep-alive {\"type\":\"Ping\"} messages, 0 for none (default 15; none in "
                 "scripted mode)")
      ->check(CLI::Range(0.0, 86400.0));
  app.add_option("--depth-status", options.depth_status,
                 "Live mode: a depth_status notice sent after each snapshot");
  app.add_option("--api-key", options.required_api_key,
                 "Refuse connections (HTTP 401) whose api_key is not this");
  auto* cert = app.add_option("--tls-cert", options.tls_certificate, "PEM certificate chain: serve wss")
                   ->check(CLI::ExistingFile);
  auto* key = app.add_option("--tls-key", options.tls_private_key, "PEM private key of --tls-cert")
                  ->check(CLI::ExistingFile);
  // Each option needs the other, so a certificate without its key, or a key without its
  // certificate, is refused while parsing.
  cert->needs(key);
  key->needs(cert);
  app.add_flag("--events", options.events, "Print one JSON line per connection event on stdout");
  app.add_option("--seed", options.seed, "Seed of the synthetic markets (default: from the clock)");
  auto* replay = app.add_option("--replay", line.replay_path,
                                 "Replay mode: serve a recording made with depthwarden-tui --record to each "
                                 "client that subscribes to one of its symbols")
                      ->check(CLI::ExistingFile)
                      ->excludes(script);
  // The speed depends on the recording, but not the other way round: a replay without this option
  // runs at factor 1.
  app.add_option("--speed", line.replay_speed, "Replay mode: speed factor (0: as fast as the socket takes it)")
      ->check(CLI::Range(0.0, 1024.0))
      ->needs(replay);
  // The smallest period accepted is a millisecond, because the value is later cut to whole
  // milliseconds and a period of 0 means that faults are off.
  app.add_option("--faults", line.fault_seconds,
                 "Soak runs: end each live connection on purpose every SECONDS, each time in the next way "
                 "(relay: clean close, reset, stall, garbage; TWS: an error that ends depth, a closed socket); "
                 "the documents sent are printed at exit (default: off)")
      ->check(CLI::Range(0.001, 86400.0));
  app.add_option("--fault-stall", line.stall_seconds,
                 "Soak runs: how long a stalled connection stays silent before it goes")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  app.add_option("--log-level", line.log_level, "Log level on stderr: trace, debug, info, warn, error, off")
      ->check(CLI::IsMember({"trace", "debug", "info", "warn", "error", "off"}))
      ->capture_default_str();
}

// Logs go to stderr, which leaves stdout to the lines that other programs may read. The Z in the
// pattern is plain text and is true only because the times are formatted as UTC. The logger's name
// is registered globally and a second registration throws, so this runs once per process.
void set_up_logging(const std::string& level) {
  auto logger = spdlog::stderr_logger_mt("depthwarden-sim");
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::from_str(level));
  spdlog::set_default_logger(logger);
}

// Starts every endpoint asked for on one thread that all of them share, then serves until SIGINT or
// SIGTERM.
int serve(CommandLine& line) {
  namespace sim = depthwarden::sim;
  // The hint of 1 tells Asio that a single thread runs the context, which the hub's unlocked state
  // relies on.
  boost::asio::io_context io(1);
  sim::Hub hub(io, line.server);
  try {
    // Endpoints are set up before the loop runs. A failure in any of them returns an exit code at
    // once, so no client is served by a half-started simulator.
    sim::tws::start_if_asked(line.tws, hub);
  } catch (const std::exception& error) {
    std::cerr << "depthwarden-sim: TWS endpoint: " << error.what() << '\n';
    return 2;
  }
  // Declared after the context and the hub, so that it is destroyed before both of them.
  std::unique_ptr<sim::quic::Endpoint> quic;
  try {
    quic = sim::quic::start_if_asked(line.quic, hub);
  } catch (const std::exception& error) {
    std::cerr << "depthwarden-sim: QUIC endpoint: " << error.what() << '\n';
    return 2;
  }
  std::unique_ptr<sim::WebSocketServer> websocket;
  try {
    websocket = std::make_unique<sim::WebSocketServer>(hub);
  } catch (const boost::system::system_error& error) {
    // A port that cannot be served exits with 1, while a TWS or QUIC endpoint that fails to start
    // exits with 2.
    std::cerr << "depthwarden-sim: cannot serve on 127.0.0.1:" << line.server.port << ": " << error.what() << '\n';
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping makes run() return without waiting for open connections, and the counts of sent
  // documents are printed after that.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  // Printed once every endpoint has started, with the port really bound, which matters when port 0
  // was asked for. The flush lets a program that started the simulator wait for this line through
  // a pipe.
  std::cout << "depthwarden-sim listening on 127.0.0.1:" << websocket->port() << std::endl;
  io.run();
  hub.print_sent();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Local market simulator on 127.0.0.1: the relay over WebSocket and QUIC, the LULD endpoint and the "
      "TWS API, live or serving a recording",
      "depthwarden-sim"};
  CommandLine line;
  // Set before parsing, so that a given --seed overwrites it. Without one, the clock mixed with a
  // random number makes each run's markets differ.
  line.server.seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     std::random_device{}();
  declare(app, line);
  depthwarden::sim::tws::declare_options(app, line.tws);
  depthwarden::sim::quic::declare_options(app, line.quic);
  // Declared last, so that --version, like --help, wins only once every value has converted.
  app.set_version_flag("--version", k_version_text, "Print the program name and version, then exit");
  try {
    // Help and version arrive as exceptions derived from ParseError, so their handlers must stand
    // before the general one; otherwise asking for help would end as an error with code 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::cout << k_version_text << '\n';
    return 0;
  } catch (const CLI::ParseError& error) {
    std::cerr << "depthwarden-sim: " << error.what() << '\n' << "Run with --help for the options.\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a reader of our stdout that went away must not end the server
  set_up_logging(line.log_level);
  // Loaded before any endpoint starts, so a bad script ends the program with 2 before a port is
  // opened.
  if (!line.script_path.empty()) {
    try {
      line.server.script = depthwarden::sim::load_script(line.script_path);
    } catch (const depthwarden::sim::ScriptError& error) {
      std::cerr << "depthwarden-sim: script " << line.script_path << ": " << error.what() << '\n';
      return 2;
    }
  }
  if (!line.replay_path.empty()) {
    try {
      line.server.replay = depthwarden::sim::load_recording(line.replay_path, line.replay_speed);
    } catch (const std::exception& error) {
      std::cerr << "depthwarden-sim: " << error.what() << '\n';
      return 1;
    }
    // A stop text does not end the program: it is printed as a notice and the loaded recording is
    // served.
    if (!line.server.replay->stop.empty()) std::cerr << "depthwarden-sim: " << line.server.replay->stop << '\n';
  }
  // An explicit value wins in either mode. Otherwise a script gets no pings, so that they do not
  // mix with its steps, and other modes get one every 15 seconds.
  const double ping_seconds = line.ping_seconds.value_or(line.server.script ? 0.0 : 15.0);
  // The casts cut to whole milliseconds: 2.5 seconds become 2500, and 0.0004 seconds become 0.
  line.server.ping_interval = std::chrono::milliseconds(static_cast<std::int64_t>(ping_seconds * 1000));
  line.server.fault_period = std::chrono::milliseconds(static_cast<std::int64_t>(line.fault_seconds * 1000));
  line.server.fault_stall = std::chrono::milliseconds(static_cast<std::int64_t>(line.stall_seconds * 1000));
  return serve(line);
}
