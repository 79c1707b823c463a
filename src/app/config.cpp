/*
 * Builds the program's arguments from defaults and the command line, and keeps a smaller set of
 * them in a JSON file under the home directory. Args::parse fills in the defaults first and lets
 * the parser overwrite them; SavedSettings holds optional values, and apply_to copies just those
 * that are set onto an Args. Loading is all or nothing: a problem with the file yields empty
 * settings, not an error. Saving reports failures through an error code and replaces the file by a
 * rename.
 */
#include "app/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#ifndef DEPTHWARDEN_RELAY_HOST
// Used when the build defines no host; the default URLs for both WebSocket endpoints and for QUIC
// are made from it.
#define DEPTHWARDEN_RELAY_HOST "localhost"
#endif
#ifndef DEPTHWARDEN_BROKER_HOST
#define DEPTHWARDEN_BROKER_HOST "127.0.0.1"
#endif

namespace depthwarden::config {
namespace {

constexpr const char* k_relay_host = DEPTHWARDEN_RELAY_HOST;

// Plain decimal of the option's type: an optional sign, then digits only (no hex, octal or blanks).
template <class Int>
Int parse_decimal(const std::string& option, const std::string& text) {
  // from_chars takes no leading '+', so one is stripped first. It stops at the first character
  // that is no digit, which is why the end is checked as well: for a 16-bit unsigned option "+80"
  // gives 80, "80x" is not a number and "70000" is out of range (0 to 65535).
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  Int value{};
  if (digits.empty() || digits.front() == '+' || (std::is_unsigned_v<Int> && digits.front() == '-')) {
    throw CLI::ConversionError(option + ": \"" + text + "\" is not a decimal number of the option's type");
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    throw CLI::ConversionError(option + ": \"" + text + "\" is out of range (" +
                               std::to_string(std::numeric_limits<Int>::min()) + " to " +
                               std::to_string(std::numeric_limits<Int>::max()) + ")");
  }
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    throw CLI::ConversionError(option + ": \"" + text + "\" is not a decimal number of the option's type");
  }
  return value;
}

// Takes the option as text so that parse_decimal, not the library's more lenient conversion,
// decides what a number is. The callback holds a reference to target, which must outlive the
// parse, and leaves it unchanged when the text is rejected.
template <class Int>
CLI::Option* add_number(CLI::App& app, const std::string& name, Int& target, const std::string& value_name,
                        const std::string& help) {
  return app
      .add_option_function<std::string>(
          name, [&target, name](const std::string& text) { target = parse_decimal<Int>(name, text); }, help)
      ->type_name(value_name)
      ->default_str(std::to_string(target));
}

CLI::Option* add_text(CLI::App& app, const std::string& name, std::string& target,
                      const std::string& value_name, const std::string& help) {
  return app.add_option(name, target, help)->type_name(value_name)->default_str(target);
}

// args must already hold the defaults, because the help text takes its default values from the
// fields as they are now. The symbol and the API key use callbacks instead, so they show no
// default. disable_flag_override makes a form such as "--chart=false" an error.
void build_parser(CLI::App& app, Args& args) {
  app.add_option_function<std::string>(
         "SYMBOL", [&args](const std::string& s) { args.symbol = s; },
         "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
      ->type_name("");
  add_text(app, "--host", args.host, "HOST", "IBKR host");
  add_number(app, "--port", args.port, "PORT", "IBKR port");
  add_number(app, "--client-id", args.client_id, "CLIENT_ID", "IBKR client ID");
  add_number(app, "--ibkr-rows", args.ibkr_rows, "IBKR_ROWS", "Number of depth rows to request from IBKR");
  add_number(app, "--depth", args.depth, "DEPTH", "Initial display depth (runtime-adjustable with +/- keys)");
  add_text(app, "--luld-ws-url", args.luld_ws_url, "LULD_WS_URL",
           "Quorvane API LULD WebSocket URL (ws://host:port/api/ws/luld)");
  app.add_flag("--luld-enabled", args.luld_enabled, "Enable LULD price band display on startup")
      ->disable_flag_override();
  app.add_flag("--chart", args.chart, "Enable price chart on startup")->disable_flag_override();
  add_text(app, "--remote", args.remote, "REMOTE", "Remote WebSocket URL for L2 relay");
  app.add_option_function<std::string>(
         "--api-key", [&args](const std::string& s) { args.api_key = s; },
         "API key for quorvane-api WebSocket endpoints (LULD and remote L2) Can also embed in the URL as "
         "?api_key=<key>")
      ->type_name("API_KEY");
  app.add_flag(
         "--direct", args.direct,
         "Connect directly to IBKR TWS/Gateway instead of via the quorvane-api relay. Use this when the "
         "relay is unavailable")
      ->disable_flag_override();
  add_text(app, "--quic-url", args.quic_url, "QUIC_URL", "QUIC URL for L2 relay (quic://host:port)");
  add_text(app, "--protocol", args.protocol, "PROTOCOL",
           "Transport protocol: \"ws\" (WebSocket), \"quic\", or \"direct\" (IBKR)");
  add_text(app, "--log-level", args.log_level, "LOG_LEVEL", "Log level (trace, debug, info, warn, error)");
  add_text(app, "--log-file", args.log_file, "LOG_FILE", "Log file path");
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
  Args args = defaults();
  CLI::App app{"Level II market depth viewer", "depthwarden"};
  build_parser(app, args);
  const std::string invoked = argc > 0 && argv[0] ? argv[0] : "depthwarden-tui";
  // The usage line names the program as it was invoked.
  app.name(invoked);
  try {
    std::vector<std::string> rest;
    // The library takes a vector of arguments from its back, so they go in reversed and without
    // the program name: "--port 7497" becomes {"7497", "--port"}.
    for (int i = argc - 1; i >= 1; --i) rest.emplace_back(argv[i]);
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError, so it has to be caught first or asking for help would
    // exit with 2. Neither handler returns to the caller.
    std::cout << app.help();
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n\n"
              << CLI::Formatter{}.make_usage(&app, invoked) << "\nFor more information, try '--help'.\n";
    std::exit(2);
  }
  return args;
}

// ---- saved settings ----

std::optional<std::filesystem::path> SavedSettings::config_path() {
  // Without a path, load gives empty settings, and save writes nothing and returns no error.
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  const std::string_view value(home);
  // Not valid UTF-8: no settings file at all.
  try {
    (void)nlohmann::json(std::string(value)).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return std::filesystem::path(value) / ".config" / "quorvane" / "depthwarden-tui.json";
}

namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Rejects a key given twice in any object of the document.
class DuplicateKeyCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // One set per open object, so a key may recur in a nested or sibling object:
    // {"a":{"host":"x"},"host":"y"} passes, {"host":"x","host":"y"} does not. Returning false from
    // a handler stops the parse.
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override { return keys_.back().insert(k).second; }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<std::set<std::string>> keys_;
};

// A missing or null key leaves out untouched and counts as success; false is kept for a value of
// the wrong type.
bool read_text(const Json& object, const char* key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_port(const Json& object, std::optional<std::uint16_t>& out) {
  const auto it = object.find("port");
  if (it == object.end() || it->is_null()) return true;
  // The parser stores whole numbers from 0 up as unsigned, so 65535 is accepted, while -1 and 80.0
  // fall through to the rejection below, as does a number too large for 64 bits.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > 65535) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
  }
  return false;  // negative, float or another type
}

}  // namespace

std::string SavedSettings::to_json() const {
  // The ordered type keeps the keys in this order. Unset values are written as null, which reads
  // back as unset.
  Json j = Json::object();
  j["host"] = or_null(host);
  j["port"] = or_null(port);
  j["api_key"] = or_null(api_key);
  j["protocol"] = or_null(protocol);
  j["remote"] = or_null(remote);
  j["quic_url"] = or_null(quic_url);
  return j.dump(2);
}

std::optional<SavedSettings> SavedSettings::from_json(std::string_view text) {
  // Runs before the real parse, which would accept a repeated key without complaint; malformed
  // text is already turned away here.
  DuplicateKeyCheck check;
  if (!nlohmann::json::sax_parse(text, &check)) return std::nullopt;
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  SavedSettings s;
  // One bad field discards the whole document: {"host":"x","port":70000} gives nullopt, not a host
  // without a port. Unknown keys are ignored.
  if (!read_text(j, "host", s.host) || !read_port(j, s.port) || !read_text(j, "api_key", s.api_key) ||
      !read_text(j, "protocol", s.protocol) || !read_text(j, "remote", s.remote) ||
      !read_text(j, "quic_url", s.quic_url)) {
    return std::nullopt;
  }
  return s;
}

SavedSettings SavedSettings::load() {
  const auto path = config_path();
  if (!path) return {};
  std::string text;
  {
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[4096];
    for (;;) {
      const auto n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        ::close(fd);
        return {};
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  // An empty or malformed file ends up the same as a missing one.
  return from_json(text).value_or(SavedSettings{});
}

namespace {

// Has to be called right after the failing call, before another one can change errno.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Writes the whole text to fd; false with errno set on failure.
bool write_all(int fd, std::string_view text) {
  // write may take only part of the text, so the rest is offered again; a call interrupted by a
  // signal is repeated.
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::error_code SavedSettings::save() const {
  const auto path = config_path();
  if (!path) return {};
  std::error_code ec;
  // Replace the file a symlink points to, never the link itself.
  std::filesystem::path target = *path;
  if (std::filesystem::is_symlink(target, ec)) {
    target = std::filesystem::weakly_canonical(target, ec);
    if (ec) return ec;
  }
  const auto dir = target.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return ec;
  }
  std::string text;
  try {
    // Serialising throws when a value is not valid UTF-8.
    text = to_json();
  } catch (const std::exception&) {
    return std::make_error_code(std::errc::io_error);
  }
  // An existing file keeps its permission bits; a new one is private to its owner.
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // Write a temporary file beside the target and rename it over, so a crash or a full disk
  // never leaves a truncated settings file.
  std::string temp = target.string() + ".tmp-XXXXXX";
  // mkstemp fills in the X's within temp itself, so temp then names the real file. It lies in the
  // target's directory because a rename replaces atomically only within one file system.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return last_error();
  auto fail = [&](std::error_code err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };
  // The mode is set before any text is written, so the contents are at no time readable under
  // other permissions than the final ones.
  if (::fchmod(fd, mode) != 0) return fail(last_error());
  // The data is forced to disk before the rename, or a crash could leave the new name on a file
  // whose contents never got there.
  if (!write_all(fd, text) || ::fsync(fd) != 0) return fail(last_error());
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const auto err = last_error();
    ::unlink(temp.c_str());
    return err;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const auto err = last_error();
    ::unlink(temp.c_str());
    return err;
  }
  return {};
}

// Overwrites whatever args holds, so when it is called relative to other sources decides which
// value wins. A saved protocol also settles direct both ways: "direct" turns it on, and "ws" turns
// it off even if it was set before.
void SavedSettings::apply_to(Args& args) const {
  if (host) args.host = *host;
  if (port) args.port = *port;
  if (api_key) args.api_key = *api_key;
  if (protocol) {
    args.protocol = *protocol;
    args.direct = *protocol == "direct";
  }
  if (remote) args.remote = *remote;
  if (quic_url) args.quic_url = *quic_url;
}

}  // namespace depthwarden::config
