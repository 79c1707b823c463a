#pragma once
// Process-wide logging: one logger per target (a module path such as "depthwarden::ws_client"),
// filtered by directives "prefix=level" where the longest matching prefix wins.
// Before install() is called every logger is silent, so library code can log freely in tests.

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace depthwarden::log {

struct Directive {
  std::string target;  // plain prefix of target names; empty matches every target
  spdlog::level::level_enum level;
};

// A set of directives; the most specific (longest) matching prefix decides a target's level.
class Filter {
 public:
  void add(Directive directive);
  // Parses "target=level" or a bare "level" (which applies to every target).
  // Returns an error text when the directive does not parse.
  static std::optional<Directive> parse(std::string_view text, std::string* error = nullptr);
  // Adds every valid directive of a comma-separated list, ignoring invalid ones.
  void add_all_valid(std::string_view comma_separated);
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  std::vector<Directive> directives_;
};

// Installs the sink and filter for every logger, existing and future.
void install(std::shared_ptr<spdlog::sinks::sink> sink, Filter filter);

// The logger of one target. The reference stays valid for the life of the process:
// hot paths keep it in a static.
spdlog::logger& logger(std::string_view target);

// Text that comes from outside (frames, server messages) with control characters escaped,
// so that one record stays one line and a peer cannot forge log lines.
std::string escape(std::string_view outside_text);

// The URL with the value of every "api_key" query parameter replaced by a mask.
std::string mask_api_key(std::string_view url);

// "host:port" as log lines and the screen write an address; an IPv6 address goes in brackets
// ("[::1]:7497"), so the port stays apart from it.
std::string host_port(std::string_view host, std::uint16_t port);

// A delay as the reconnect and retry lines write it, in seconds: "5", "3", "0.2".
std::string seconds_text(std::chrono::steady_clock::duration delay);

// Text from outside made fit for the screen or the log: every occurrence of the secret (when there is a
// non-empty one) replaced by the mask, and control characters escaped.
std::string mask_secret(std::string_view text, const std::optional<std::string>& secret);

}  // namespace depthwarden::log
