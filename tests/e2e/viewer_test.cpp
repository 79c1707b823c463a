// End to end: the real depthwarden-tui in a tmux session of fixed size, fed by depthwarden-sim in
// scripted mode, driven with keys and read back with capture-pane.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "sim_process.hpp"
#include "sim_script.hpp"
#include "tmux_session.hpp"

namespace {

using depthwarden::testing::abat_opening_steps;
using depthwarden::testing::make_temp_dir;
using depthwarden::testing::read_text;
using depthwarden::testing::send_step;
using depthwarden::testing::shell_quoted;
using depthwarden::testing::SimProcess;
using depthwarden::testing::snapshot_row;
using depthwarden::testing::TmuxSession;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// ABAT: a small crowded book, company, volume, a status notice, three trades, a sequence jump and two
// depth changes; the jump makes the client connect again, and the relay's snapshot then is the book
// after those changes. MSFT: company only, then the relay closes the first connection; the
// reconnection stays up.
Json script() {
  Json abat = abat_opening_steps(
      Json::array({snapshot_row(0, "bid", 3.41, 500, "NSDQ"), snapshot_row(1, "bid", 3.41, 300, "ARCA"),
                   snapshot_row(2, "bid", 3.40, 1000, "EDGX"), snapshot_row(3, "bid", 3.39, 200, "BATS")}),
      Json::array({snapshot_row(0, "ask", 3.43, 400, "IEX"), snapshot_row(1, "ask", 3.44, 800, "MEMX"),
                   snapshot_row(2, "ask", 3.44, 200, "NSDQ"), snapshot_row(3, "ask", 3.45, 100, "ARCA")}));
  abat.push_back(send_step({{"seq", 40},
                            {"type", "trade"},
                            {"symbol", "ABAT"},
                            {"time", "09:30:03"},
                            {"price", 3.41},
                            {"size", 50},
                            {"exchange", "NSDQ"}}));
  abat.push_back(send_step({{"type", "depth"},
                            {"symbol", "ABAT"},
                            {"position", 3},
                            {"operation", 2},
                            {"side", "ask"},
                            {"price", 3.45},
                            {"size", 100},
                            {"exchange", "ARCA"}}));
  abat.push_back(send_step({{"type", "depth"},
                            {"symbol", "ABAT"},
                            {"position", 3},
                            {"operation", 1},
                            {"side", "bid"},
                            {"price", 3.39},
                            {"size", 600},
                            {"exchange", "BATS"}}));
  const Json msft_info = send_step({{"type", "contract_info"},
                                    {"symbol", "MSFT"},
                                    {"long_name", "Microsoft Corp"},
                                    {"industry", "Technology"},
                                    {"category", "Software"}});
  const Json msft_closing =
      Json::array({{{"wait_text", "MSFT"}}, msft_info, {{"wait_ms", 2500}}, {{"close", true}}});
  const Json msft_staying = Json::array({{{"wait_text", "MSFT"}}, msft_info});
  const Json luld = Json::array(
      {{{"wait_text", "subscribe"}},
       {{"send_json", {{"type", "Luld"}, {"data", {{"limit_up", 3.76}, {"limit_down", 3.08}}}}}}});
  // The book after the two changes: the bid at 3.39 is 600 (BATS), the ask at 3.45 is gone.
  const Json abat_resync = Json::array(
      {{{"wait_text", "ABAT"}},
       send_step({{"type", "snapshot"},
                  {"symbol", "ABAT"},
                  {"bids",
                   {snapshot_row(0, "bid", 3.41, 500, "NSDQ"), snapshot_row(1, "bid", 3.41, 300, "ARCA"),
                    snapshot_row(2, "bid", 3.40, 1000, "EDGX"), snapshot_row(3, "bid", 3.39, 600, "BATS")}},
                  {"asks",
                   {snapshot_row(0, "ask", 3.43, 400, "IEX"), snapshot_row(1, "ask", 3.44, 800, "MEMX"),
                    snapshot_row(2, "ask", 3.44, 200, "NSDQ")}}})});
  return {{"l2", {abat, abat_resync, msft_closing, msft_staying}}, {"luld", {luld}}};
}

// Each test gets its own home directory, simulator and terminal, so settings, logs and scripted
// connections do not carry over from one test to the next.
class ViewerTest : public ::testing::Test {
 protected:
  // The order matters: the script must be on disk before the simulator is started with its path,
  // and the viewer's command needs the port of the running simulator.
  void SetUp() override {
    home_ = make_temp_dir();
    const std::string script_path = home_ + "/script.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the simulator can read it.
    std::ofstream(script_path) << script().dump();
    // With --events the tests can wait for the simulator's own lines about frames it received,
    // which the viewer's screen cannot show.
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--script", script_path, "--events"});
    log_path_ = home_ + "/depthwarden-tui.log";
    const std::string port = std::to_string(sim_->port());
    const std::string program = std::string(DEPTHWARDEN_BIN_DIR) + "/depthwarden-tui";
    // HOME points into the temporary directory so the settings file is written there. The shell
    // prints the exit code after the viewer ends, and the sleep keeps the pane open long enough to
    // read it.
    const std::string command =
        "env HOME=" + shell_quoted(home_) + " TERM=tmux-256color " + shell_quoted(program) +
        " abat --remote ws://127.0.0.1:" + port + "/api/ws/l2 --luld-ws-url ws://127.0.0.1:" + port +
        "/api/ws/luld --luld-enabled --chart --depth 5 --log-level debug --log-file " +
        shell_quoted(log_path_) + "; echo EXITED:$?; sleep 600";
    tmux_.start(command);
  }

  void TearDown() override {
    // The screen and the simulator's output are gone once the fixture is destroyed, so a failed
    // test prints them here.
    if (HasFailure())
      std::cerr << "last screen:\n" << tmux_.screen() << "\nsimulator:\n" << sim_->joined_output();
    std::filesystem::remove_all(home_);
  }

  std::string wait_for(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return tmux_.wait_for(text, timeout);
  }
  void wait_gone(const std::string& text) { tmux_.wait_gone(text); }

  // Reads the file anew on each call, so a loop around it sees lines written in the meantime.
  std::string log() const { return read_text(log_path_); }

  std::string home_;
  std::string log_path_;
  std::unique_ptr<SimProcess> sim_;
  // Declared last and so destroyed first: the terminal session goes before the simulator the
  // viewer is connected to.
  TmuxSession tmux_;
};

TEST_F(ViewerTest, ShowsTheBookTapeAndBandsAndFollowsTheKeys) {
  // Everything of the first symbol: 8 snapshot rows and 2 changes were applied.
  // 8 rows, then after the resync the book's Clear and its 7 rows: 15 updates.
  auto screen = wait_for(" ABAT L2 | Depth: 5 | Spread: $0.0200 | Updates: 15");
  screen = wait_for(" LULD: ▲3.76 / ▼3.08");
  EXPECT_NE(screen.find("┌ ABAT L2 Book "), std::string::npos);
  EXPECT_NE(screen.find(" ⚠ Depth: Market depth data has been RESET"), std::string::npos);
  EXPECT_NE(screen.find(" American Battery Technology Co | Industrial / Environmental Control"),
            std::string::npos);
  EXPECT_NE(screen.find(" Pressure: "), std::string::npos);
  EXPECT_NE(screen.find(" Vol: 1.5M  VWAP: 3.42"), std::string::npos);
  EXPECT_NE(screen.find("     Size  Bar          Price │ Price          Bar  Size"), std::string::npos);
  // Ladder: levels of 800 / 1000 / 600 against 400 / 1000 (the deleted ask is gone); scale 1000.
  EXPECT_NE(screen.find("      800   ████████     3.41 │ 3.43     ████       400"), std::string::npos);
  EXPECT_NE(screen.find("     1000 ██████████     3.40 │ 3.44     ██████████ 1000"), std::string::npos);
  EXPECT_NE(screen.find("      600     ██████     3.39 │                              "), std::string::npos);
  EXPECT_EQ(screen.find("3.45"), std::string::npos);
  // Contributor rows of the two crowded levels.
  EXPECT_NE(screen.find("      500 [NSDQ]"), std::string::npos);
  EXPECT_NE(screen.find("      300 [ARCA]"), std::string::npos);
  EXPECT_NE(screen.find("[MEMX] 800"), std::string::npos);
  EXPECT_NE(screen.find("[NSDQ] 200"), std::string::npos);
  // Tape, newest first, and the chart of the three trade prices.
  const auto newest = screen.find(" 09:30:03     3.41      50  NSDQ");
  const auto oldest = screen.find(" 09:30:01     3.42     100  ARCA");
  EXPECT_NE(newest, std::string::npos);
  EXPECT_NE(oldest, std::string::npos);
  EXPECT_LT(newest, oldest);
  EXPECT_NE(screen.find("┌ Price "), std::string::npos);
  EXPECT_NE(screen.find("│3.43│"), std::string::npos);
  EXPECT_NE(screen.find("│3.41│"), std::string::npos);
  EXPECT_NE(screen.find("\xe2\xa0"), std::string::npos) << "no braille dots";  // U+2800 to U+283F
  EXPECT_NE(log().find("L2 seq gap: 33 messages missed (last=6, got=40)"), std::string::npos) << log();
  EXPECT_NE(log().find("L2 WS resync after gap (last=6, got=40)"), std::string::npos) << log();

  tmux_.keys("+");
  wait_for("| Depth: 6 |");
  tmux_.keys("-");
  tmux_.keys("-");
  wait_for("| Depth: 4 |");

  tmux_.keys("c");
  wait_gone("┌ Price ");
  tmux_.keys("c");
  wait_for("┌ Price ");

  tmux_.keys("l");
  wait_gone(" LULD: ");
  EXPECT_TRUE(sim_->wait_for_line(R"("event":"close","endpoint":"luld")", 5s))
      << "no close frame when switched off";
  tmux_.keys("l");
  wait_for(" LULD: ▲3.76 / ▼3.08");

  tmux_.keys("?");
  wait_for(" Keybindings ");
  wait_for("    Press any key to close");
  tmux_.keys("x");
  wait_gone(" Keybindings ");

  tmux_.keys("o");
  screen = wait_for(" Settings ");
  EXPECT_NE(screen.find("  Protocol   ws_  (ws/quic/direct)"), std::string::npos);
  EXPECT_NE(screen.find("  Remote URL ws://127.0.0.1:" + std::to_string(sim_->port()) + "/api/ws/l2"),
            std::string::npos);
  tmux_.key("Escape");
  wait_gone(" Settings ");

  // A symbol switch starts a new run with fresh cells: an empty book, no notice, the new company.
  tmux_.keys("/");
  wait_for(" Change Symbol ");
  tmux_.keys("msft");
  wait_for(" Symbol: MSFT_ ");
  tmux_.key("Enter");
  screen = wait_for(" MSFT L2 | Waiting for data...");
  wait_for(" Microsoft Corp | Technology / Software");
  screen = tmux_.screen();
  EXPECT_EQ(screen.find("3.41"), std::string::npos);
  EXPECT_EQ(screen.find("⚠"), std::string::npos);
  EXPECT_EQ(screen.find("ABAT"), std::string::npos);
  EXPECT_TRUE(sim_->wait_for_line(R"(\"symbol\":\"MSFT\")", 5s));

  // The relay closes the connection: DISCONNECTED, then the client is back after its 5 s pause.
  wait_for(" MSFT L2 | DISCONNECTED", 10s);
  wait_for(" MSFT L2 | Waiting for data...", 10s);

  tmux_.keys("q");
  wait_for("EXITED:0");
}

TEST_F(ViewerTest, SavingTheSettingsFormReloadsAndRestartsTheSameSymbol) {
  wait_for(" ABAT L2 | Depth: 5 | Spread: $0.0200 | Updates: 15");
  tmux_.keys("o");
  wait_for("  Protocol   ws_  (ws/quic/direct)");
  tmux_.key("Enter");
  // A new run for the same symbol: fresh cells, so the book waits for data again.
  wait_for(" ABAT L2 | Waiting for data...");
  const auto settings = std::filesystem::path(home_) / ".config" / "quorvane" / "depthwarden-tui.json";
  ASSERT_TRUE(std::filesystem::exists(settings));
  EXPECT_EQ(std::filesystem::status(settings).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string port = std::to_string(sim_->port());
  const auto expected = "Settings reloaded (protocol=ws, remote=ws://127.0.0.1:" + port + "/api/ws/l2, quic=";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (log().find(expected) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  const auto text = log();
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // The mode line is written once, at start-up only.
  EXPECT_EQ(text.find("WebSocket relay mode:"), text.rfind("WebSocket relay mode:"));

  tmux_.keys("q");
  wait_for("EXITED:0");
}

// The heatmap takes the chart's place with `m`, and `]` lengthens its time per column.
TEST_F(ViewerTest, TheHeatmapTakesTheChartsPlaceAndBracketsStepItsTime) {
  wait_for(" ABAT L2 | Depth: 5 | Spread: $0.0200 | Updates: 15");
  wait_for("┌ Price ");
  tmux_.keys("m");
  wait_for("┌ Heatmap 1s ");
  wait_gone("┌ Price ");
  tmux_.keys("]");
  wait_for("┌ Heatmap 5s ");
  tmux_.keys("m");
  wait_for("┌ Price ");
  wait_gone("┌ Heatmap ");
  tmux_.keys("q");
  wait_for("EXITED:0");
}

}  // namespace
