/*
 * Builds the program's Args from the process arguments and derives the run's transport and
 * protocol from them. Args::parse() starts with defaults(), lets build_parser() register the
 * options with CLI11, and runs the parse, during which option callbacks and bound targets write
 * into that same Args. Helpers read numbers, speeds and URLs strictly, so a bad text ends as a
 * parse error that names its option. After a successful parse, the `given` marks record which
 * settings came from the command line. The registration order matters, because some options refer
 * to earlier ones by name or pointer.
 */
#include "config/args.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "config/decimal.hpp"

#ifndef DEPTHWARDEN_RELAY_HOST
// A build may define either host macro as a string literal; without that, the relay and broker
// defaults point at the local machine.
#define DEPTHWARDEN_RELAY_HOST "localhost"
#endif
#ifndef DEPTHWARDEN_BROKER_HOST
#define DEPTHWARDEN_BROKER_HOST "127.0.0.1"
#endif
#ifndef DEPTHWARDEN_VERSION
#error "the build defines DEPTHWARDEN_VERSION (the project version)"
#endif

namespace depthwarden::config {
namespace {

constexpr const char* k_relay_host = DEPTHWARDEN_RELAY_HOST;
// Adjacent literals are joined here, so DEPTHWARDEN_VERSION must itself be a quoted string
// literal.
constexpr const char* k_version_text = "depthwarden-tui " DEPTHWARDEN_VERSION;

// A number option's value; a text that is none fails the parse, naming the option.
template <class Int>
Int parse_decimal(const std::string& option, const std::string& text) {
  Int value{};
  // For --client-id 0x10 the digits end at the x, so the error reads: --client-id: "0x10" is not a
  // decimal number of the option's type.
  if (auto why = read_decimal(text, value)) throw CLI::ConversionError(option + ": " + *why);
  return value;
}

// One number of a replay speed: decimal digits with an optional fraction ("4", "0.25"), at most six
// digits before the point.
std::optional<double> parse_speed_number(std::string_view text) {
  // True for an empty part as well, which is why the empty whole and the empty fraction are tested
  // separately below.
  const auto digits = [](std::string_view part) {
    return part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const auto dot = text.find('.');
  // Without a dot, substr(0, npos) takes the whole text.
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // Refuses ".5" (no whole part), "5." (a dot without a fraction), "1.2.3" (a dot inside the
  // fraction), and signs or exponents, since only digits pass.
  if (whole.empty() || whole.size() > 6 || !digits(whole) || !digits(fraction) ||
      (dot != std::string_view::npos && fraction.empty())) {
    return std::nullopt;
  }
  double value = 0;
  // The text is already known to be digits with at most one inner point, so from_chars consumes
  // all of it; fixed format matches that form.
  std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  return value;
}

// A replay speed: a decimal ("4", "0.25") or a fraction of two ("1/64"); 0, or 1/64 to 1024.
double parse_speed(const std::string& text) {
  const auto bad = [&text]() {
    return CLI::ConversionError("--speed: \"" + text +
                                "\" is not 0 or a factor from 1/64 to 1024 (a decimal such as 0.25, or a "
                                "fraction such as 1/4)");
  };
  const std::string_view all = text;
  const auto slash = all.find('/');
  // Only the first slash splits the text: "1/2/3" leaves "2/3" as the denominator, which fails on
  // its slash, and "1/" leaves an empty one, which fails too.
  const auto numerator = parse_speed_number(all.substr(0, slash));
  const auto denominator =
      slash == std::string_view::npos ? std::optional<double>(1) : parse_speed_number(all.substr(slash + 1));
  // A zero denominator is refused before the division, so the range test below never sees an
  // infinity or a NaN.
  if (!numerator || !denominator || *denominator == 0) throw bad();
  const double value = *numerator / *denominator;
  // 1/64 is a power of two and exact in a double, so "1/64" gives 0.015625 and passes the lower
  // bound. "1/65" is refused, while "0/5" gives 0 and is accepted.
  if (value != 0 && (value < 1.0 / 64 || value > 1024)) throw bad();
  return value;
}

// Takes the option as text and converts it with parse_decimal, so CLI11's own number reading is
// not used. The callback holds a reference to target, which must outlive the parse, but a copy of
// name, which may be a temporary. The help shows target's value at registration, so it must
// already hold the default.
template <class Int>
CLI::Option* add_number(CLI::App& app, const std::string& name, Int& target, const std::string& value_name,
                        const std::string& help) {
  return app
      .add_option_function<std::string>(
          name, [&target, name](const std::string& text) { target = parse_decimal<Int>(name, text); }, help)
      ->type_name(value_name)
      ->default_str(std::to_string(target));
}

// CLI11 writes the given text straight into target; the default shown in the help is target's
// value at the time of this call.
CLI::Option* add_text(CLI::App& app, const std::string& name, std::string& target,
                      const std::string& value_name, const std::string& help) {
  return app.add_option(name, target, help)->type_name(value_name)->default_str(target);
}

// A URL option refuses a URL that can never work (a wrong scheme or form); exit 2 names the option.
CLI::Validator url_form(std::optional<std::string> (*problem)(std::string_view)) {
  // CLI11 takes an empty result as a pass and any other text as the error message.
  return CLI::Validator(
      [problem](const std::string& text) -> std::string {
        const auto why = problem(text);
        return why ? "\"" + text + "\" is not a usable URL: " + *why : std::string();
      },
      "");
}

// A setting's option: its name, its reading and its default are the settings table's; a URL that can
// never work is refused here as in the file.
CLI::Option* add_setting(CLI::App& app, Args& args, SettingField field, const std::string& value_name,
                         const std::string& help) {
  // The callback keeps a reference to this row after the function returns, so setting_row must
  // hand out a lasting table entry, not a temporary.
  const SettingRow& row = setting_row(field);
  const std::string name(row.option);
  auto* option = app.add_option_function<std::string>(
                        name,
                        [&args, &row, name](const std::string& text) {
                          if (auto why = row.from_option(text, args))
                            throw CLI::ConversionError(name + ": " + *why);
                        },
                        help)
                     ->type_name(value_name)
                     ->default_str(row.current(args));
  if (refused_everywhere(row)) option->check(url_form(row.check));
  return option;
}

// Sections of a recording and its export. --section picks for a replay or an export; --list and the
// export options stand alone (no screen is shown).
void add_recording_options(CLI::App& app, Args& args, CLI::Option* replay) {
  auto* exported = app.add_option_function<std::string>(
                          "--export", [&args](const std::string& s) { args.export_file = s; },
                          "Write the records of a recording FILE (its chosen section, else every section) "
                          "as tables, one file per kind, into the --to folder; nothing is shown on screen")
                       ->type_name("FILE");
  // Excluding by name looks the option up at once, so --record must be registered before this
  // function is called.
  exported->excludes(replay)->excludes("--record");
  app.add_option("--to", args.export_dir, "Export: the folder the tables go into (made when missing)")
      ->type_name("DIR")
      ->needs(exported);
  // Together with the needs() on --to this makes the two options require each other; it has to
  // wait until --to exists.
  exported->needs("--to");
  // default_str only feeds the help text; the value used when the option is absent is the
  // initializer in Args.
  app.add_option("--format", args.export_format, "Export: the tables' form, csv or jsonl")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"csv", "jsonl"}))
      ->default_str("csv")
      ->needs(exported);
  auto* section = app.add_option_function<std::uint32_t>(
                         "--section",
                         [&args](std::uint32_t n) {
                           // CLI11 has already converted the text to an unsigned 32-bit number, so
                           // zero is the one value left to refuse.
                           if (n == 0)
                             throw CLI::ValidationError("--section", "sections are numbered from 1");
                           args.section = n;
                         },
                         "Replay or export the recording's N-th section (from 1, as --list numbers them)")
                      ->type_name("N");
  app.add_flag("--list", args.list,
               "With --replay: print the recording's sections (number, symbol, transport, start, length) "
               "and exit")
      ->disable_flag_override()
      ->needs(replay);
  // needs() demands every option it is given, so the either-or rule for --section is checked here,
  // once parsing has settled the counts. An App holds a single callback of this kind: another
  // app.callback() call would replace this check.
  app.callback([section, replay, exported] {
    if (section->count() > 0 && replay->count() == 0 && exported->count() == 0)
      throw CLI::RequiresError("--section", "--replay or --export");
  });
}

// Registers the whole command line on app. The callbacks and targets refer into args, so args must
// stay in place until the parse is over, and it must hold the defaults beforehand because the help
// text quotes them.
void build_parser(CLI::App& app, Args& args) {
  // Not marked as required, since a replay or an export can do without it; symbol then stays
  // nullopt and the parse still succeeds.
  app.add_option_function<std::string>(
         "SYMBOL", [&args](const std::string& s) { args.symbol = s; },
         "Stock symbol to show first (e.g. ABAT); required unless --replay or --export is given, where it "
         "picks the recording's section")
      ->type_name("");
  add_setting(app, args, SettingField::Host, "HOST", "IBKR host");
  add_setting(app, args, SettingField::Port, "PORT", "IBKR port");
  add_number(app, "--client-id", args.client_id, "CLIENT_ID", "IBKR client ID");
  add_number(app, "--ibkr-rows", args.depth_rows, "IBKR_ROWS", "Number of depth rows to request from IBKR");
  add_number(app, "--depth", args.depth, "DEPTH", "Initial display depth (runtime-adjustable with +/- keys)");
  // This URL has no row in the settings calls here, so its form check is attached by hand.
  add_text(app, "--luld-ws-url", args.luld_ws_url, "LULD_WS_URL",
           "Quorvane API LULD WebSocket URL (ws://host:port/api/ws/luld)")
      ->check(url_form(websocket_url_problem));
  // disable_flag_override makes "--luld-enabled=false" an error instead of a way to switch the
  // flag off; the other flags follow the same rule.
  app.add_flag("--luld-enabled", args.luld_enabled, "Enable LULD price band display on startup")
      ->disable_flag_override();
  app.add_flag("--chart", args.chart, "Enable price chart on startup")->disable_flag_override();
  app.add_flag("--heatmap", args.heatmap, "Show the liquidity heatmap in the price chart's place on startup")
      ->disable_flag_override();
  add_setting(app, args, SettingField::Remote, "REMOTE", "Remote WebSocket URL for L2 relay");
  add_setting(
      app, args, SettingField::ApiKey, "API_KEY",
      "API key for quorvane-api endpoints (LULD, remote L2 and QUIC) Can also embed in a WebSocket URL "
      "as ?api_key=<key>");
  app.add_flag(
         "--direct", args.direct,
         "Connect directly to IBKR TWS/Gateway instead of via the quorvane-api relay. Use this when the "
         "relay is unavailable")
      ->disable_flag_override();
  add_number(app, "--direct-reconnect", args.direct_reconnect, "SECONDS",
             "Direct mode: keep the screen when TWS cannot be reached or goes away, and connect again "
             "every SECONDS (0: off, the program ends on a failed connection)");
  add_setting(app, args, SettingField::QuicUrl, "QUIC_URL", "QUIC URL for L2 relay (quic://host:port)");
  add_setting(app, args, SettingField::Protocol, "PROTOCOL", "Transport protocol: " + protocol_help());
  add_text(app, "--log-level", args.log_level, "LOG_LEVEL",
           "Log level (trace, debug, info, warn, error, off)");
  add_text(app, "--log-file", args.log_file, "LOG_FILE", "Log file path");
  auto* record = app.add_option_function<std::string>(
                        "--record", [&args](const std::string& s) { args.record = s; },
                        "Record the session's market data into FILE (one section per symbol run)")
                     ->type_name("FILE");
  auto* replay = app.add_option_function<std::string>(
                        "--replay", [&args](const std::string& s) { args.replay = s; },
                        "Replay a recording from FILE instead of connecting (SYMBOL picks its section)")
                     ->type_name("FILE");
  // CLI11 applies an exclusion in both directions, so one call covers either order on the command
  // line.
  record->excludes(replay);
  app.add_option_function<std::string>(
         "--speed", [&args](const std::string& s) { args.speed = parse_speed(s); },
         "Replay speed factor from 1/64 to 1024, as a decimal (0.25) or a fraction (1/4); 0 plays as fast as "
         "possible")
      ->type_name("X")
      ->default_str("1")
      ->needs(replay);
  add_recording_options(app, args, replay);
  // Declared last, so its callback runs after every value's conversion: --version wins over the same
  // arguments as --help does (a value that does not convert fails first for both).
  app.set_version_flag("--version", k_version_text, "Print the program name and version, then exit");
}

}  // namespace

Args Args::defaults() {
  Args args;
  args.host = DEPTHWARDEN_BROKER_HOST;
  args.luld_ws_url = std::string("wss://") + k_relay_host + "/api/ws/luld";
  args.remote = std::string("wss://") + k_relay_host + "/api/ws/l2";
  args.quic_url = std::string("quic://") + k_relay_host + ":4433";
  return args;
}

Args Args::parse(int argc, const char* const* argv) {
  // Declared before app, so it outlives the option callbacks that hold references to it.
  Args args = defaults();
  CLI::App app{"Level II market depth viewer", "depthwarden"};
  build_parser(app, args);
  // argv may be empty or start with a null pointer, so a fixed name stands in.
  const std::string invoked = argc > 0 && argv[0] ? argv[0] : "depthwarden-tui";
  // The usage line names the program as it was invoked.
  app.name(invoked);
  // CLI11's help and version signals derive from ParseError, so their handlers must come before
  // the general one, or --help would end with status 2.
  try {
    std::vector<std::string> rest;
    // This overload of CLI11's parse() takes its arguments from the back of the vector, so they
    // are stored last to first, without argv[0].
    for (int i = argc - 1; i >= 1; --i) rest.emplace_back(argv[i]);
    app.parse(rest);
    // count() throws for a name that was never registered, so a new row in the settings table also
    // needs its option in build_parser().
    for (const auto& row : k_setting_fields) {
      args.given[static_cast<std::size_t>(row.field)] = app.count(std::string(row.option)) > 0;
    }
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    std::exit(0);
  } catch (const CLI::CallForVersion&) {
    std::cout << k_version_text << '\n';
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    // Printed by hand rather than through app.exit(), which would return CLI11's own error codes
    // instead of a uniform 2.
    std::cerr << "error: " << e.what() << "\n\n"
              << CLI::Formatter{}.make_usage(&app, invoked) << "\nFor more information, try '--help'.\n";
    std::exit(2);
  }
  return args;
}

// With direct set, the protocol text is not looked up at all.
Transport transport_of(const Args& args) {
  return args.direct ? Transport::Direct : transport_row(args.protocol).transport;
}

// Returns the protocol text as it stands: a text that names no row is passed on unchanged here,
// although transport_of() falls back to the first row for it.
std::string run_protocol(const Args& args) {
  return args.direct ? std::string(transport_row(Transport::Direct).protocol) : args.protocol;
}

}  // namespace depthwarden::config
