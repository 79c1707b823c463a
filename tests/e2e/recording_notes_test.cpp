// End to end: a live session with a relay outage and a mark, recorded through the real depthwarden-tui,
// then replayed (the outage as DISCONNECTED with the live reason for as long as it lasted, the jump over
// it and the mark on the replay line), listed by --list, and exported to CSV and JSON Lines.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell.hpp"
#include "sim_process.hpp"
#include "sim_script.hpp"
#include "tmux_session.hpp"

namespace {

using depthwarden::testing::command_output;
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

// A book and a trade, four seconds, then the relay drops the connection; the next attempt (3 s later) is
// refused, the one after that gets a new book and two more trades.
Json script() {
  const Json first = Json::array({
      {{"wait_text", "ABAT"}},
      doc({{"type", "snapshot"},
           {"bids", {snapshot_row(0, "bid", 3.41, 500, "NSDQ"), snapshot_row(1, "bid", 3.40, 300, "ARCA")}},
           {"asks", {snapshot_row(0, "ask", 3.43, 400, "IEX"), snapshot_row(1, "ask", 3.44, 800, "MEMX")}}}),
      trade("09:30:01", 3.42, 100, "ARCA"),
      {{"wait_ms", 4000}},
      {{"drop", true}},
  });
  const Json third = Json::array({
      {{"wait_text", "ABAT"}},
      doc({{"type", "snapshot"},
           {"bids", {snapshot_row(0, "bid", 3.45, 200, "EDGX")}},
           {"asks", {snapshot_row(0, "ask", 3.47, 100, "NSDQ")}}}),
      trade("09:30:09", 3.46, 300, "EDGX"),
      {{"wait_ms", 1500}},
      trade("09:30:10", 3.47, 50, "NSDQ"),
  });
  return {{"l2", {first, "refuse", third}}};
}

// The screen line that holds `text`, or empty.
std::string line_with(const std::string& screen, const std::string& text) {
  const auto at = screen.find(text);
  if (at == std::string::npos) return {};
  const auto start = screen.rfind('\n', at);
  const auto end = screen.find('\n', at);
  return screen.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1));
}

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class RecordingNotes : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = make_temp_dir();
    recording_ = home_ + "/outage.dwr";
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  std::string binary() const { return shell_quoted(std::string(DEPTHWARDEN_BIN_DIR) + "/depthwarden-tui"); }
  std::string program(const std::string& arguments) const {
    return "env HOME=" + shell_quoted(home_) + " TERM=tmux-256color " + binary() + " --depth 5 --log-file " +
           shell_quoted(home_ + "/depthwarden-tui.log") + " " + arguments + "; echo EXITED:$?; sleep 600";
  }
  // A mode without a screen, its standard output and error and its exit status after "EXIT:".
  std::string run(const std::string& arguments) const {
    return command_output("env HOME=" + shell_quoted(home_) + " " + binary() + " " + arguments +
                          " 2>&1 </dev/null; echo EXIT:$?");
  }

  std::string home_;
  std::string recording_;
};

TEST_F(RecordingNotes, AnOutageAndAMarkRecordedLiveShowInTheReplayTheListAndTheExport) {
  std::string live_warning;
  {
    const std::string script_path = home_ + "/script.json";
    std::ofstream(script_path) << script().dump();
    SimProcess sim({"--script", script_path});
    TmuxSession live;
    live.start(program("ABAT --remote ws://127.0.0.1:" + std::to_string(sim.port()) + "/api/ws/l2 --record " +
                       shell_quoted(recording_)));
    live.wait_for("09:30:01");
    live.keys("b");
    live.wait_for(" Mark ");
    live.keys("open bell");
    live.key("Enter");
    live.wait_gone(" Mark ");
    // The reason of the outage, as the live feed line gives it.
    const std::string refused = live.wait_screen(
        [](const std::string& s) {
          return s.find("DISCONNECTED") != std::string::npos && s.find("⚠ Feed:") != std::string::npos;
        },
        15s);
    live_warning = line_with(refused, "⚠ Feed:");
    ASSERT_FALSE(live_warning.empty()) << refused;
    live.wait_for("09:30:10", 15s);
    std::this_thread::sleep_for(300ms);
    // A second section, of another symbol (whose connection gets no data).
    live.keys("/");
    live.keys("msft");
    live.key("Enter");
    live.wait_for("MSFT L2");
    std::this_thread::sleep_for(300ms);
    live.keys("q");
    live.wait_for("EXITED:0");
  }

  // At 1x: the mark's label as it passes, then the outage as it was on the live screen, then the jump.
  TmuxSession replay;
  replay.start(program("--replay " + shell_quoted(recording_)));
  const std::string marked = replay.wait_for("open bell");
  EXPECT_NE(line_with(marked, "Replay 1×").find("⚑"), std::string::npos) << marked;
  const std::string out = replay.wait_for("| outage since", 15s);
  EXPECT_NE(out.find("DISCONNECTED"), std::string::npos) << out;
  replay.wait_for(live_warning, 10s);
  const std::string back = replay.wait_for("| jumped ", 15s);
  EXPECT_EQ(back.find("DISCONNECTED"), std::string::npos) << back;
  EXPECT_EQ(back.find("⚠ Feed:"), std::string::npos) << back;
  replay.wait_for("■ Replay finished", 10s);
  // `/` offers the file's sections; the second one plays.
  replay.keys("/");
  const std::string sections = replay.wait_for("  2  MSFT");
  EXPECT_NE(sections.find("▶   1  ABAT"), std::string::npos) << sections;
  replay.key("Down");
  replay.key("Enter");
  replay.wait_for("MSFT L2");
  replay.wait_for("■ Replay finished");
  replay.keys("q");
  replay.wait_for("EXITED:0");

  // Two sections; --section 3 is not there.
  const std::string listed = run("--replay " + shell_quoted(recording_) + " --list");
  EXPECT_NE(listed.find("  1  ABAT       ws     "), std::string::npos) << listed;
  EXPECT_NE(listed.find("  2  MSFT       ws     "), std::string::npos) << listed;
  EXPECT_NE(listed.find("EXIT:0"), std::string::npos) << listed;
  const std::string third = run("--replay " + shell_quoted(recording_) + " --section 3");
  EXPECT_NE(third.find("holds 2 sections, no section 3"), std::string::npos) << third;
  EXPECT_NE(third.find("EXIT:1"), std::string::npos) << third;

  // The export: the rows the session had, nothing drawn (no progress bar off a terminal).
  const std::string tables = home_ + "/tables";
  const std::string exported = run("--export " + shell_quoted(recording_) + " --to " + shell_quoted(tables));
  EXPECT_NE(exported.find("EXIT:0"), std::string::npos) << exported;
  EXPECT_EQ(exported.find('\r'), std::string::npos) << exported;
  EXPECT_EQ(exported.find('\x1b'), std::string::npos) << exported;
  EXPECT_NE(exported.find("  trades                3 rows  " + tables + "/1_ABAT_trades.csv"),
            std::string::npos)
      << exported;
  EXPECT_NE(exported.find("  depth                 7 rows  "), std::string::npos)
      << "4 + a new book's clear + 2";
  EXPECT_NE(exported.find("Section 2: MSFT (ws, from "), std::string::npos) << exported;
  EXPECT_TRUE(std::filesystem::exists(tables + "/2_MSFT_depth.csv"));
  const auto trades = lines_of(tables + "/1_ABAT_trades.csv");
  ASSERT_EQ(trades.size(), 4u);
  EXPECT_TRUE(trades[1].ends_with(",09:30:01,3.42,100,ARCA")) << trades[1];
  EXPECT_TRUE(trades[3].ends_with(",09:30:10,3.47,50,NSDQ")) << trades[3];
  const auto depth = lines_of(tables + "/1_ABAT_depth.csv");
  ASSERT_EQ(depth.size(), 8u);
  EXPECT_TRUE(depth[5].ends_with(",0,bid,clear,0,0,")) << depth[5];
  EXPECT_TRUE(depth[6].ends_with(",0,bid,insert,3.45,200,EDGX")) << depth[6];
  const auto marks = lines_of(tables + "/1_ABAT_marks.csv");
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_TRUE(marks[1].ends_with(",open bell")) << marks[1];
  // Connected, lost (the drop, then the refusal's reason), then back.
  const auto connection = lines_of(tables + "/1_ABAT_connection.csv");
  ASSERT_GE(connection.size(), 4u);
  EXPECT_TRUE(connection[1].ends_with(",true,")) << connection[1];
  EXPECT_NE(connection[2].find(",false,"), std::string::npos) << connection[2];
  EXPECT_TRUE(connection.back().ends_with(",true,")) << connection.back();
  // The times: the trade before the outage, the mark, the loss, the return (looked at every 20 ms, so
  // just after the new book's clear), the next trade.
  const auto time_of = [](const std::string& row) { return std::stoll(row.substr(0, row.find(','))); };
  EXPECT_LT(time_of(trades[1]), time_of(marks[1]));
  EXPECT_LT(time_of(marks[1]), time_of(connection[2]));
  EXPECT_GT(time_of(connection.back()) - time_of(connection[2]), 5'000'000) << "two waits of 3 s";
  EXPECT_LT(std::abs(time_of(connection.back()) - time_of(depth[5])), 200'000);

  const std::string json = run("--export " + shell_quoted(recording_) + " --to " + shell_quoted(tables) +
                               " --format jsonl --section 1 abat");
  EXPECT_NE(json.find("EXIT:0"), std::string::npos) << json;
  const auto json_marks = lines_of(tables + "/1_ABAT_marks.jsonl");
  ASSERT_EQ(json_marks.size(), 1u);
  EXPECT_EQ(Json::parse(json_marks[0])["label"], "open bell");
  EXPECT_EQ(lines_of(tables + "/1_ABAT_depth.jsonl").size(), 7u);
}

}  // namespace
