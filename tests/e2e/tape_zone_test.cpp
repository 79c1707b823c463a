// End to end: big prints in the tape and the screen's time zone, in the real depthwarden-tui in tmux,
// fed by depthwarden-sim in scripted mode and driven with keys as a user would.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "shell.hpp"
#include "sim_process.hpp"
#include "sim_script.hpp"
#include "tmux_session.hpp"

namespace {

using depthwarden::testing::abat_opening_steps;
using depthwarden::testing::make_temp_dir;
using depthwarden::testing::send_step;
using depthwarden::testing::shell_quoted;
using depthwarden::testing::SimProcess;
using depthwarden::testing::snapshot_row;
using depthwarden::testing::TmuxSession;
using Json = nlohmann::json;

// The opening's two trades (100 and 200 shares), then 118 of 10 to 1180 shares in a mixed order: of the
// 120, the 114th smallest (the 95th percentile) is 1120.
std::vector<int> extra_sizes() {
  std::vector<int> sizes;
  for (int i = 0; i < 118; ++i) sizes.push_back((i * 37 % 118 + 1) * 10);
  return sizes;
}

Json script() {
  Json abat = abat_opening_steps(Json::array({snapshot_row(0, "bid", 3.41, 500, "NSDQ")}),
                                 Json::array({snapshot_row(0, "ask", 3.43, 400, "IEX")}));
  int second = 0;
  for (const int size : extra_sizes()) {
    char time[16];
    std::snprintf(time, sizeof time, "10:%02d:%02d", second / 60, second % 60);
    ++second;
    abat.push_back(send_step({{"type", "trade"},
                              {"symbol", "ABAT"},
                              {"time", time},
                              {"price", 3.42},
                              {"size", size},
                              {"exchange", "NSDQ"}}));
  }
  return {{"l2", {abat}}};
}

// The sizes of the tape's rows that carry the big-print mark, top to bottom.
std::vector<int> marked_sizes(const std::string& screen) {
  std::vector<int> sizes;
  const std::regex marked("◆10:\\d\\d:\\d\\d +3\\.42 +(\\d+)");
  for (std::sregex_iterator it(screen.begin(), screen.end(), marked), end; it != end; ++it)
    sizes.push_back(std::stoi((*it)[1]));
  return sizes;
}

class TapeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = make_temp_dir();
    std::ofstream(home_ + "/script.json") << script().dump();
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--script", home_ + "/script.json"});
  }
  void TearDown() override {
    if (HasFailure() && tmux_)
      std::cerr << "last screen:\n" << tmux_->screen() << "\nsimulator:\n" << sim_->joined_output();
    std::filesystem::remove_all(home_);
  }
  void start(int columns, int rows, const std::string& options) {
    tmux_ = std::make_unique<TmuxSession>(columns, rows);
    const std::string program = std::string(DEPTHWARDEN_BIN_DIR) + "/depthwarden-tui";
    tmux_->start("env HOME=" + shell_quoted(home_) + " TERM=tmux-256color " + shell_quoted(program) +
                 " abat --remote ws://127.0.0.1:" + std::to_string(sim_->port()) + "/api/ws/l2 --log-file " +
                 shell_quoted(home_ + "/depthwarden-tui.log") + " " + options +
                 "; echo EXITED:$?; sleep 600");
  }

  std::string home_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<TmuxSession> tmux_;
};

class BigPrintKeyTest : public TapeZoneTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

// The size in use appears in the title once 120 trades are in; `f` leaves the big prints alone in the
// tape, newest first, and brings every trade back.
TEST_P(BigPrintKeyTest, FShowsTheBigPrintsOnlyAndBack) {
  const auto [columns, rows] = GetParam();
  start(columns, rows, "");
  auto screen = tmux_->wait_for("T&S ◆ ≥ 1120 ");
  tmux_->wait_for(" 10:01:57 ");  // the last trade
  tmux_->keys("f");
  screen = tmux_->wait_for("T&S: big prints ≥ 1120 ");
  EXPECT_EQ(marked_sizes(screen), (std::vector<int>{1170, 1150, 1130, 1180, 1160, 1140, 1120})) << screen;
  EXPECT_EQ(screen.find(" 10:01:57"), std::string::npos) << "a trade below the size is left out";
  tmux_->keys("f");
  screen = tmux_->wait_for(" 10:01:57 ");
  EXPECT_NE(screen.find("T&S ◆ ≥ 1120 "), std::string::npos);
  tmux_->keys("q");
  tmux_->wait_for("EXITED:0");
}

INSTANTIATE_TEST_SUITE_P(Sizes, BigPrintKeyTest, ::testing::Values(std::pair{80, 24}, std::pair{200, 60}));

// The heatmap's time axis in New York time, with the zone's abbreviation, and the zone in the settings
// form; the relay's trade times stay as sent.
TEST_F(TapeZoneTest, TheTimeZoneOptionPutsTheZoneOnScreen) {
  start(160, 50, "--heatmap --time-zone America/New_York");
  auto screen = tmux_->wait_for("┌ Heatmap 1s ");
  screen = tmux_->wait_for(" 10:01:57 ");
  const std::regex axis("\\d\\d:\\d\\d:\\d\\d E[SD]T");
  EXPECT_TRUE(std::regex_search(screen, axis)) << screen;
  EXPECT_EQ(screen.find(" UTC"), std::string::npos) << screen;
  tmux_->keys("o");
  screen = tmux_->wait_for(" Settings ");
  EXPECT_NE(screen.find("  Time zone  America/New_York"), std::string::npos) << screen;
  tmux_->key("Escape");
  tmux_->wait_gone(" Settings ");
  tmux_->keys("q");
  tmux_->wait_for("EXITED:0");
}

}  // namespace
