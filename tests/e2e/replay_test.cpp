// End to end: a scripted session recorded through the real depthwarden-tui, then replayed by it with no
// network: the replayed screen ends as the live one did, and the replay keys pause and change speed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.hpp"
#include "sim_script.hpp"
#include "tmux_session.hpp"

namespace {

using depthwarden::testing::make_temp_dir;
using depthwarden::testing::send_step;
using depthwarden::testing::shell_quoted;
using depthwarden::testing::SimProcess;
using depthwarden::testing::snapshot_row;
using depthwarden::testing::TmuxSession;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The ABAT session's documents and trades, sent as they are.
constexpr auto doc = depthwarden::testing::abat_step;
constexpr auto trade = depthwarden::testing::abat_trade_step;

// About four seconds of ABAT: book, company, volume, LULD bands, trades and depth changes with pauses
// between them, the last trade at 09:30:04.
Json script() {
  const Json l2 = Json::array({
      {{"wait_text", "ABAT"}},
      doc({{"type", "snapshot"},
           {"bids",
            {snapshot_row(0, "bid", 3.41, 500, "NSDQ"), snapshot_row(1, "bid", 3.41, 300, "ARCA"),
             snapshot_row(2, "bid", 3.40, 1000, "EDGX")}},
           {"asks",
            {snapshot_row(0, "ask", 3.43, 400, "IEX"), snapshot_row(1, "ask", 3.44, 800, "MEMX"),
             snapshot_row(2, "ask", 3.44, 200, "NSDQ")}}}),
      doc({{"type", "contract_info"},
           {"long_name", "American Battery Technology Co"},
           {"industry", "Industrial"},
           {"category", "Environmental Control"}}),
      doc({{"type", "rt_volume"}, {"total_volume", 1530000}, {"vwap", 3.4213}}),
      {{"wait_ms", 300}},
      trade("09:30:01", 3.42, 100, "ARCA"),
      trade("09:30:02", 3.43, 200, "IEX"),
      {{"wait_ms", 300}},
      doc({{"type", "depth"},
           {"position", 2},
           {"operation", 1},
           {"side", "bid"},
           {"price", 3.40},
           {"size", 600},
           {"exchange", "EDGX"}}),
      doc({{"type", "depth"},
           {"position", 2},
           {"operation", 2},
           {"side", "ask"},
           {"price", 3.44},
           {"size", 200},
           {"exchange", "NSDQ"}}),
      trade("09:30:03", 3.41, 50, "NSDQ"),
      {{"wait_ms", 3000}},
      doc({{"type", "rt_volume"}, {"total_volume", 1540000}, {"vwap", 3.4220}}),
      trade("09:30:04", 3.43, 300, "MEMX"),
  });
  const Json luld = Json::array(
      {{{"wait_text", "subscribe"}},
       {{"send_json", {{"type", "Luld"}, {"data", {{"limit_up", 3.76}, {"limit_down", 3.08}}}}}}});
  return {{"l2", {l2}}, {"luld", {luld}}};
}

// UTF-8 to code points, so a screen line can be cut at a column (every glyph here is one cell wide).
std::u32string code_points(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t value = length == 1 ? c : c & (0x7F >> length);
    for (int k = 1; k < length && i + k < text.size(); ++k) value = (value << 6) | (text[i + k] & 0x3F);
    out.push_back(value);
    i += length;
  }
  return out;
}

std::vector<std::u32string> screen_lines(const std::string& screen) {
  std::vector<std::u32string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = screen.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(code_points(screen.substr(start, end - start)));
  return lines;
}

bool contains(const std::u32string& line, const std::u32string& text) {
  return line.find(text) != std::u32string::npos;
}

// The screen in two parts: the book panel's lines (left) and the other panels' lines (right).
struct Panels {
  std::vector<std::u32string> book;
  std::vector<std::u32string> others;
};

// Splits at the book panel's right edge. Of the book panel it keeps what a replay must show as the live
// run did: the replay line, the feed-health line and the key line (which differ by design) are left out, and
// the order-flow line keeps its pressure only (the windows behind Z, Cum and Ticks are sampled per drawn
// frame, and a replay draws fewer frames). Blank rows at the panel's foot are left out: the replay line moved
// them.
Panels panels(const std::string& screen) {
  const auto lines = screen_lines(screen);
  Panels out;
  if (lines.empty()) return out;
  const std::size_t edge = lines.front().find(U'┐') + 1;
  for (const auto& line : lines) {
    out.others.push_back(line.size() > edge ? line.substr(edge) : U"");
    std::u32string book = line.substr(0, edge);
    if (contains(book, U"Replay") || contains(book, U"+/- depth") || contains(book, U" | gaps ")) continue;
    if (const auto z = book.find(U"  Z:"); z != std::u32string::npos) book.resize(z);
    out.book.push_back(book);
  }
  const auto blank = [](const std::u32string& line) {
    return line.find_first_not_of(U" │") == std::u32string::npos;
  };
  while (out.book.size() > 1 && blank(out.book[out.book.size() - 2])) out.book.erase(out.book.end() - 2);
  return out;
}

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void expect_same_lines(const std::vector<std::u32string>& live, const std::vector<std::u32string>& replayed) {
  ASSERT_EQ(live.size(), replayed.size());
  for (std::size_t i = 0; i < live.size(); ++i)
    EXPECT_EQ(utf8(live[i]), utf8(replayed[i])) << "line " << i + 1;
}

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = make_temp_dir();
    recording_ = home_ + "/abat.dwr";
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  std::string program(const std::string& arguments) const {
    return "env HOME=" + shell_quoted(home_) + " TERM=tmux-256color " +
           shell_quoted(std::string(DEPTHWARDEN_BIN_DIR) + "/depthwarden-tui") +
           " abat --luld-enabled --chart --depth 5 --log-level debug --log-file " +
           shell_quoted(home_ + "/depthwarden-tui.log") + " " + arguments + "; echo EXITED:$?; sleep 600";
  }

  // Records the scripted session live; returns its final screen.
  std::string record_live_session() {
    const std::string script_path = home_ + "/script.json";
    std::ofstream(script_path) << script().dump();
    SimProcess sim({"--script", script_path});
    const std::string port = std::to_string(sim.port());
    TmuxSession live;
    live.start(program("--remote ws://127.0.0.1:" + port + "/api/ws/l2 --luld-ws-url ws://127.0.0.1:" + port +
                       "/api/ws/luld --record " + shell_quoted(recording_)));
    live.wait_for("09:30:04");
    live.wait_for("1.5M");
    // One more frame, so that every figure has been drawn from the final state.
    std::this_thread::sleep_for(300ms);
    const std::string screen = live.screen();
    live.keys("q");
    live.wait_for("EXITED:0");
    return screen;
  }

  std::string home_;
  std::string recording_;
};

TEST_F(ReplayTest, ARecordedSessionReplaysToTheSameScreenAndTheKeysPauseAndChangeSpeed) {
  const std::string live_screen = record_live_session();
  ASSERT_TRUE(std::filesystem::exists(recording_));

  TmuxSession fast;
  fast.start(program("--replay " + shell_quoted(recording_) + " --speed 0"));
  const std::string replayed = fast.wait_for("■ Replay finished");
  const Panels live = panels(live_screen);
  const Panels again = panels(replayed);
  expect_same_lines(live.book, again.book);
  expect_same_lines(live.others, again.others);
  fast.keys("q");
  fast.wait_for("EXITED:0");

  // At 1x the recording lasts about four seconds: pause, change the speed while paused, resume.
  TmuxSession paced;
  paced.start(program("--replay " + shell_quoted(recording_)));
  paced.wait_for("⏵ Replay 1× |");
  paced.keys(" ");
  const std::string paused = paced.wait_for("⏸ Replay 1× |");
  std::this_thread::sleep_for(1500ms);
  const std::string still = paced.screen();
  EXPECT_EQ(still, paused) << "the replay moved on while paused";
  EXPECT_EQ(still.find("09:30:04"), std::string::npos);
  paced.keys(">");
  paced.wait_for("⏸ Replay 2× |");
  paced.keys("<");
  paced.keys("<");
  paced.wait_for("⏸ Replay 1/2× |");
  paced.keys(">>>>");
  paced.wait_for("⏸ Replay 8× |");
  paced.keys(" ");
  paced.wait_for("■ Replay finished", 5s);
  paced.wait_for("09:30:04");
  paced.keys("q");
  paced.wait_for("EXITED:0");
}

// The seek keys in the real program: paused at the start, End shows the screen the replay ends with, Home
// the start again, → and ← move 10 s, and g with a time goes there; all of it while paused.
TEST_F(ReplayTest, SeekKeysGoToTheEndAndBackWhilePaused) {
  record_live_session();
  TmuxSession fast;
  fast.start(program("--replay " + shell_quoted(recording_) + " --speed 0"));
  const Panels finished = panels(fast.wait_for("■ Replay finished"));
  fast.keys("q");
  fast.wait_for("EXITED:0");

  TmuxSession seeking;
  seeking.start(program("--replay " + shell_quoted(recording_)));
  seeking.wait_for("⏵ Replay 1× |");
  seeking.keys(" ");
  seeking.wait_for("⏸ Replay 1× |");
  seeking.key("End");
  const Panels end = panels(seeking.wait_for("09:30:04"));
  expect_same_lines(finished.book, end.book);
  seeking.key("Home");
  seeking.wait_gone("09:30:04");
  EXPECT_NE(seeking.screen().find("⏸ Replay 1× |"), std::string::npos) << "still paused";
  seeking.key("Right");
  seeking.wait_for("09:30:04");  // 10 s on is past the end of a four-second session
  seeking.keys("g");
  seeking.wait_for("Go to");
  seeking.keys("25:00:00");
  seeking.key("Enter");
  seeking.wait_for("A time is HH:MM:SS or HH:MM:SS.mmm");
  seeking.key("Escape");
  seeking.wait_gone(" Go to ");  // a key right after Esc would make it Alt+key
  seeking.keys("q");
  seeking.wait_for("EXITED:0");
}

}  // namespace
