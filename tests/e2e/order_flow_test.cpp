// End to end: order flow at price in the real depthwarden-tui on the simulator's live market (walls
// come and go, trades print at the touch), with `m`, `v` and `V` pressed as a user would, on a wide
// (200 x 60) and on a narrow (80 x 24) terminal.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "sim_process.hpp"
#include "tmux_session.hpp"

namespace {

using depthwarden::testing::make_temp_dir;
using depthwarden::testing::read_text;
using depthwarden::testing::shell_quoted;
using depthwarden::testing::SimProcess;
using depthwarden::testing::TmuxSession;
using namespace std::chrono_literals;

class OrderFlowViewerTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = make_temp_dir(); }
  void TearDown() override {
    if (HasFailure() && tmux_) std::cerr << "last screen:\n" << tmux_->screen();
    std::filesystem::remove_all(home_);
  }

  void start(int columns, int rows) {
    sim_.emplace(std::vector<std::string>{"--rate", "300", "--walls", "3", "--seed", "11"});
    tmux_.emplace(columns, rows);
    tmux_->start("env HOME=" + shell_quoted(home_) + " TERM=tmux-256color " +
                 shell_quoted(std::string(DEPTHWARDEN_BIN_DIR) + "/depthwarden-tui") +
                 " abat --remote ws://127.0.0.1:" + std::to_string(sim_->port()) + "/api/ws/l2 --log-file " +
                 shell_quoted(home_ + "/depthwarden-tui.log") + "; echo EXITED:$?; sleep 600");
    tmux_->wait_for(" ABAT L2 | Depth: 15 | Spread: $");
    tmux_->wait_for("VWAP: ", 15s);
  }
  // Waits until the screen matches `pattern` (a test failure when it never does); returns the screen.
  std::string wait_match(const std::string& pattern) {
    const std::regex re(pattern);
    const std::string shown =
        tmux_->wait_screen([&](const std::string& s) { return std::regex_search(s, re); });
    EXPECT_TRUE(std::regex_search(shown, re)) << "never matched: " << pattern << "\nscreen:\n" << shown;
    return shown;
  }
  void quit() {
    tmux_->keys("q");
    tmux_->wait_for("EXITED:0");
  }

  std::string home_;
  std::optional<SimProcess> sim_;
  std::optional<TmuxSession> tmux_;
};

// A ladder row with the volume column: the bid's volume (its point of control marked) before its size,
// the ask's after it.
const std::string k_volume_row(
    R"((\d+(\.\d)?[KM]?|\s)[◆ ] +\d+ +(█)+ +\d+\.\d\d │ \d+\.\d\d +(█)+ +\d+ +[◆ ]\S*)");

TEST_F(OrderFlowViewerTest, WideTheProfileStandsBesideTheHeatmapAndTheLadderGetsItsVolumeColumn) {
  start(200, 60);
  EXPECT_EQ(tmux_->screen().find("Vol  "), std::string::npos) << "no volume column before v";
  tmux_->keys("m");
  tmux_->wait_for("┌ Heatmap 1s ");
  // The profile's title is the session's delta; under it the span.
  wait_match(R"(┐┌ Δ [+-]\d+(\.\d[KM])? )");
  tmux_->wait_for("  window");
  // The point of control at the end of its bar, inside the value area's bracket.
  wait_match(R"(│(┌|└|│|\[)(█|▒)+◀)");

  tmux_->keys("V");
  tmux_->wait_for("  session");
  tmux_->keys("v");
  tmux_->wait_for(" Vol      Size  Bar          Price │ Price          Bar  Size      Vol");
  wait_match(k_volume_row);
  tmux_->keys("V");
  tmux_->wait_for("  window");
  tmux_->keys("v");
  tmux_->wait_gone(" Vol ");
  quit();
}

TEST_F(OrderFlowViewerTest, NarrowTheTapeStaysAndEveryPriceStaysWhole) {
  start(80, 24);
  tmux_->keys("m");
  tmux_->wait_for("┌ Heatmap 1s ");
  tmux_->keys("v");
  tmux_->keys("V");
  std::this_thread::sleep_for(500ms);  // five frames
  const std::string screen = tmux_->screen();
  EXPECT_NE(screen.find("┌ T&S "), std::string::npos);
  EXPECT_EQ(screen.find("┌ Δ"), std::string::npos) << "no room for the profile";
  EXPECT_EQ(screen.find(" Vol "), std::string::npos) << "the column goes before a price is cut";
  EXPECT_TRUE(std::regex_search(screen, std::regex(R"( \d+\.\d\d │ \d+\.\d\d )"))) << screen;
  quit();
}

}  // namespace
