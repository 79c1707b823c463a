/*
 * Hands out one spdlog logger per target and decides from directives which of them write and at
 * what level. logger() creates loggers on demand and install() gives the sink and filter to those
 * already made, so the two may come in either order. Both work on one shared Registry under its
 * mutex and pass loggers through configure(). The remaining functions turn outside text, URLs,
 * addresses and delays into strings for log lines.
 */
#include "log/log.hpp"

#include <spdlog/pattern_formatter.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace depthwarden::log {
namespace {

// The mutex guards the other fields. Entries of loggers are never removed, which is what keeps the
// references from logger() usable. std::less<> lets find() take a string_view without building a
// string.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::sink> sink;
  Filter filter;
  bool installed = false;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Callers hold the registry mutex. Until install() has run, the logger gets no sink and level off;
// afterwards each record it writes is flushed at once, as the trace threshold covers every level.
void configure(spdlog::logger& logger, const Registry& reg) {
  logger.sinks().clear();
  if (reg.installed && reg.sink) logger.sinks().push_back(reg.sink);
  logger.set_level(reg.installed ? reg.filter.level_for(logger.name()) : spdlog::level::off);
  logger.flush_on(spdlog::level::trace);
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The digits count verbosity upwards, the reverse of spdlog's own numbering, so they are matched
  // as text and not cast.
  static const std::pair<const char*, spdlog::level::level_enum> k_levels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
      {"5", spdlog::level::trace},     {"4", spdlog::level::debug},     {"3", spdlog::level::info},
      {"2", spdlog::level::warn},      {"1", spdlog::level::err},       {"0", spdlog::level::off},
  };
  for (const auto& [name, level] : k_levels) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

bool is_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
}

}  // namespace

// Keeps at most one directive per target, so level_for() never meets two matches of equal length.
void Filter::add(Directive directive) {
  // A later directive for the same target replaces the earlier one.
  std::erase_if(directives_, [&](const Directive& d) { return d.target == directive.target; });
  directives_.push_back(std::move(directive));
}

// Splits at the first '=': "info" alone gives an empty target, while "=info" is refused. In
// "a=b=info" the level text is "b=info", which is unknown. Nothing is trimmed, so spaces make a
// directive invalid.
std::optional<Directive> Filter::parse(std::string_view text, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<Directive> {
    if (error) *error = "invalid log directive \"" + escape(text) + "\": " + why;
    return std::nullopt;
  };
  const auto eq = text.find('=');
  std::string_view target = eq == std::string_view::npos ? std::string_view{} : text.substr(0, eq);
  std::string_view level_text = eq == std::string_view::npos ? text : text.substr(eq + 1);
  if (eq != std::string_view::npos && target.empty()) return fail("empty target");
  if (!std::all_of(target.begin(), target.end(), is_target_char)) return fail("invalid target name");
  const auto level = parse_level(level_text);
  if (!level) {
    return fail("unknown level \"" + escape(level_text) +
                "\" (expected trace, debug, info, warn, error or off)");
  }
  return Directive{std::string(target), *level};
}

void Filter::add_all_valid(std::string_view comma_separated) {
  while (!comma_separated.empty()) {
    const auto comma = comma_separated.find(',');
    const auto item = comma_separated.substr(0, comma);
    if (!item.empty()) {
      if (auto directive = parse(item)) add(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    comma_separated.remove_prefix(comma + 1);
  }
}

// Matching goes by plain characters, not by path segments: "depthwarden::ws" also covers
// "depthwarden::ws_client". A target without a match is off.
spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.starts_with(d.target) && (!best || d.target.size() > best->target.size())) best = &d;
  }
  return best ? best->level : spdlog::level::off;
}

namespace {
// Upper-case level names of fixed meaning ("INFO", "WARN", ...), independent of spdlog's own names.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view k_names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "ERROR", "OFF"};
    const auto name = k_names[std::min<std::size_t>(static_cast<std::size_t>(msg.level), 6)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};
}  // namespace

void install(std::shared_ptr<spdlog::sinks::sink> sink, Filter filter) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  // The flag has to be registered before set_pattern(), which compiles the pattern with the flags
  // known at that time. A line reads as UTC time, level name, target, colon, text.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
  if (sink) sink->set_formatter(std::move(formatter));
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.sink = std::move(sink);
  reg.filter = std::move(filter);
  reg.installed = true;
  for (auto& [name, logger] : reg.loggers) configure(*logger, reg);
}

spdlog::logger& logger(std::string_view target) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.loggers.find(target);
  if (it == reg.loggers.end()) {
    auto created = std::make_shared<spdlog::logger>(std::string(target));
    configure(*created, reg);
    it = reg.loggers.emplace(std::string(target), std::move(created)).first;
  }
  return *it->second;
}

std::string escape(std::string_view outside_text) {
  std::string out;
  out.reserve(outside_text.size());
  for (const char c : outside_text) {
    // Unsigned, so that bytes from 0x80 up, such as UTF-8 sequences, do not compare below 0x20 and
    // pass unchanged; 0x1b becomes \x1b.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          static constexpr char k_hex[] = "0123456789abcdef";
          out += "\\x";
          out += k_hex[u >> 4];
          out += k_hex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string mask_secret(std::string_view text, const std::optional<std::string>& secret) {
  std::string out(text);
  // The search resumes behind the 3-character mask; otherwise a secret such as "*" would be found
  // in its own mask without end. An empty secret is skipped because it matches at every position.
  if (secret && !secret->empty()) {
    for (auto at = out.find(*secret); at != std::string::npos; at = out.find(*secret, at + 3)) {
      out.replace(at, secret->size(), "***");
    }
  }
  // Escaping comes last, since it could alter the secret's characters and hide it from the search.
  return escape(out);
}

// Copies the parameters in order, so "/p?a=1&api_key=k#f" becomes "/p?a=1&api_key=***#f". The
// query ends at '#', and a bare "api_key" without '=' stays as it is.
std::string mask_api_key(std::string_view url) {
  constexpr std::string_view k_mask = "***";
  const auto query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  const auto fragment = url.find('#', query);
  const auto query_end = fragment == std::string_view::npos ? url.size() : fragment;
  std::string out(url.substr(0, query + 1));
  std::size_t pos = query + 1;
  while (pos <= query_end) {
    auto amp = url.find('&', pos);
    if (amp == std::string_view::npos || amp > query_end) amp = query_end;
    const auto param = url.substr(pos, amp - pos);
    const auto eq = param.find('=');
    const auto name = param.substr(0, eq);
    if (name == "api_key" && eq != std::string_view::npos) {
      out.append(name).append("=").append(k_mask);
    } else {
      out.append(param);
    }
    if (amp == query_end) break;
    out += '&';
    pos = amp + 1;
  }
  out.append(url.substr(query_end));
  return out;
}

std::string host_port(std::string_view host, std::uint16_t port) {
  const bool bare_v6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  std::string out = bare_v6 ? "[" + std::string(host) + "]" : std::string(host);
  return out + ":" + std::to_string(port);
}

std::string seconds_text(std::chrono::steady_clock::duration delay) {
  // The g format drops trailing zeros: 1500 ms gives "1.5".
  return fmt::format("{:g}", std::chrono::duration<double>(delay).count());
}

}  // namespace depthwarden::log
