/*
 * Exercises the logging helpers through their public calls: per-target level filters, the layout
 * of a written record, and the text forms of URLs, addresses and delays. The level, mask and
 * address checks walk tables of cases and print the failing input. The output check goes through
 * install and logger, which share one installed sink, so it puts a null sink back when done.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

namespace depthwarden::log {
namespace {

TEST(LogFilter, MostSpecificPrefixWins) {
  Filter filter;
  filter.add(*Filter::parse("depthwarden=info"));
  filter.add(*Filter::parse("depthwarden::ws_client=trace"));
  filter.add(*Filter::parse("depthwarden::luld=off"));
  struct Case {
    const char* target;
    spdlog::level::level_enum level;
  } cases[] = {
      {"depthwarden::ws_client", spdlog::level::trace},
      {"depthwarden::luld", spdlog::level::off},
      {"depthwarden::book", spdlog::level::info},
      {"depthwarden_tui", spdlog::level::info},  // plain prefix: the entry target is covered too
      {"other", spdlog::level::off},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.level_for(c.target), c.level) << c.target;
}

TEST(LogFilter, ParsesLevelsAndRejectsUnknownOnes) {
  EXPECT_EQ(Filter::parse("x=WARN")->level, spdlog::level::warn);
  // A directive without `=` is a bare level; its target is the empty string.
  EXPECT_EQ(Filter::parse("debug")->target, "");
  std::string error;
  EXPECT_FALSE(Filter::parse("depthwarden=verbose", &error));
  EXPECT_NE(error.find("verbose"), std::string::npos);
  EXPECT_FALSE(Filter::parse("=info"));

  Filter filter;
  // Of the four comma-separated parts, just the second is usable: `loud` is no level, the third is
  // empty and the fourth is a lone `=`. The bad parts are skipped, so `bogus` ends up at off like
  // a target that was not mentioned.
  filter.add_all_valid("bogus=loud,depthwarden::x=debug,,=");
  EXPECT_EQ(filter.level_for("depthwarden::x"), spdlog::level::debug);
  EXPECT_EQ(filter.level_for("bogus"), spdlog::level::off);
}

TEST(LogOutput, OneLinePerRecordWithUtcStampLevelAndTarget) {
  std::ostringstream out;
  Filter filter;
  filter.add(*Filter::parse("depthwarden=info"));
  install(std::make_shared<spdlog::sinks::ostream_sink_mt>(out), filter);
  auto& lg = logger("depthwarden::test_target");
  lg.debug("hidden");
  lg.warn("peer said {}", escape("a\nb\x1b[31m"));
  // The sink writes to `out` by reference, so it is detached before that local stream is
  // destroyed.
  install(nullptr, Filter{});
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z WARN depthwarden::test_target: peer said a\\nb\\x1b\[31m\n)");
  EXPECT_TRUE(std::regex_match(out.str(), line)) << out.str();
}

// The parameter must be named exactly `api_key` and sit in the query: `my_api_key` and text after
// `#` stay as they are, while an empty value still becomes `***`.
TEST(LogMask, HidesOnlyTheApiKeyValue) {
  struct Case {
    const char* url;
    const char* masked;
  } cases[] = {
      {"wss://relay/api/ws/l2", "wss://relay/api/ws/l2"},
      {"wss://relay/api/ws/l2?api_key=SECRET", "wss://relay/api/ws/l2?api_key=***"},
      {"ws://h:1/p?x=1&api_key=SECRET&y=2", "ws://h:1/p?x=1&api_key=***&y=2"},
      {"ws://h/p?api_key=", "ws://h/p?api_key=***"},
      {"ws://h/p?my_api_key=v#api_key=z", "ws://h/p?my_api_key=v#api_key=z"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_api_key(c.url), c.masked) << c.url;
}

// A host that already has brackets keeps one pair.
TEST(LogAddress, AnIpv6AddressGoesInBrackets) {
  struct Case {
    const char* host;
    const char* text;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:7497"}, {"tws.example", "tws.example:7497"},
      {"::1", "[::1]:7497"},           {"fe80::1%lo", "[fe80::1%lo]:7497"},
      {"[::1]", "[::1]:7497"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_port(c.host, 7497), c.text) << c.host;
}

// The reconnect and retry lines write the delay they wait: the products' delays as they always read.
TEST(LogSeconds, DelayTextOfTheReconnectLines) {
  using namespace std::chrono_literals;
  EXPECT_EQ(seconds_text(5s), "5");
  EXPECT_EQ(seconds_text(3s), "3");
  EXPECT_EQ(seconds_text(200ms), "0.2");
  EXPECT_EQ(seconds_text(1500ms), "1.5");
}

}  // namespace
}  // namespace depthwarden::log
