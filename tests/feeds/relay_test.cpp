#include "feeds/relay.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

namespace depthwarden::relay {
namespace {

// The pattern keeps only level and text, so lines compare exactly without a timestamp. `sink` must
// stay declared before `logger`, whose initializer uses it.
struct CapturedLog {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  spdlog::logger logger{"depthwarden::ws_client", sink};
  CapturedLog() {
    logger.set_level(spdlog::level::trace);
    sink->set_pattern("%l %v");
  }
  std::vector<std::string> lines() { return sink->last_formatted(); }
};

// The sink's formatted lines carry a line ending, which differs between platforms and would break
// the exact comparisons.
std::string strip(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

TEST(TrackSequence, ReportsGapsOnlyAndAlwaysMovesOn) {
  CapturedLog log;
  std::uint64_t last = 0;
  // From 2 to 5 two numbers are skipped. The late 4 is not reported but still becomes `last`, so 6
  // then counts one missed.
  for (std::uint64_t seq : {1, 2, 5, 4, 6}) track_sequence(seq, last, k_ws_gap_warning, log.logger);
  EXPECT_EQ(last, 6u);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(strip(lines[0]), "warning L2 seq gap: 2 messages missed (last=2, got=5)");
  EXPECT_EQ(strip(lines[1]), "warning L2 seq gap: 1 messages missed (last=4, got=6)");

  // A fresh connection (last 0) never reports; a 0 turns detection off until the next document.
  CapturedLog quic;
  last = 0;
  for (std::uint64_t seq : {1000, 0, 50, 52}) track_sequence(seq, last, k_quic_gap_warning, quic.logger);
  lines = quic.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(strip(lines[0]), "warning L2 QUIC seq gap: 1 messages missed (last=50, got=52)");
  // No wrap-around at the top of the range.
  last = std::numeric_limits<std::uint64_t>::max() - 1;
  // A step of exactly one is no gap here either, so the ring still holds just the earlier line.
  track_sequence(std::numeric_limits<std::uint64_t>::max(), last, k_quic_gap_warning, quic.logger);
  EXPECT_EQ(quic.lines().size(), 1u);
}

TEST(RelayMessages, SubscribeMessageIsCompactJsonWithKeysInOrder) {
  EXPECT_EQ(subscribe_message("ABAT"), R"({"action":"subscribe","symbol":"ABAT"})");
  // A quote or backslash in the symbol stays inside the string value.
  auto parsed = nlohmann::json::parse(subscribe_message(R"(A","action":"x\)"));
  EXPECT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed["action"], "subscribe");
  EXPECT_EQ(parsed["symbol"], R"(A","action":"x\)");
  // Invalid UTF-8 is replaced, so the message stays valid JSON.
  EXPECT_EQ(nlohmann::json::parse(subscribe_message("\xFF"))["symbol"], "\xEF\xBF\xBD");
}

TEST(RelayMessages, TextMessagesAreReadByTheirType) {
  const struct {
    const char* text;
    TextMessage kind;
  } cases[] = {
      {R"({"type":"Ping"})", TextMessage::Ping},
      {R"({"type":"Ping","ts":1})", TextMessage::Ping},
      {R"({"type":"status","message":"ok"})", TextMessage::Status},
      {R"({"type":"error","message":"subscribe needs a symbol"})", TextMessage::Error},
      {R"({"type":"Error"})", TextMessage::Other},
      {R"({"type":"ping"})", TextMessage::Other},
      {R"({"type":1})", TextMessage::Other},
      {R"({"kind":"Ping"})", TextMessage::Other},
      {R"(["Ping"])", TextMessage::Other},
      {R"("Ping")", TextMessage::Other},
      {R"({"type":"Ping")", TextMessage::Undecodable},
      {"", TextMessage::Undecodable},
      {"\xFF", TextMessage::Undecodable},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text_message(c.text), c.kind) << c.text;
}

// An error reply's reason is its "message" text, else the reply itself; on the screen neither it nor
// the symbol keeps a control character (C0, DEL or C1), while other UTF-8 stays.
TEST(RelayMessages, RefusalTextsKeepNoControlCharacters) {
  EXPECT_EQ(error_reason(R"({"type":"error","message":"subscribe needs a symbol"})"),
            "subscribe needs a symbol");
  EXPECT_EQ(error_reason(R"({"type":"error","message":7})"), R"({"type":"error","message":7})");
  EXPECT_EQ(refusal_text("ABC", "no such symbol"), "relay refused ABC: no such symbol");
  EXPECT_EQ(refusal_text("A\x1b[2JB\x7f", "bad\r\n\xc2\x9b[31m é"), "relay refused A[2JB: bad[31m é");
}

}  // namespace
}  // namespace depthwarden::relay
