// End to end: the screen at the sizes and in the locales of a new user's terminal. The real
// depthwarden-tui runs in a tmux session fed by depthwarden-sim, with a book and a tape of five-digit
// prices.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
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

Json script() {
  Json abat = abat_opening_steps(Json::array({snapshot_row(0, "bid", 12345.67, 300, "NSDQ"),
                                              snapshot_row(1, "bid", 12345.66, 1200, "ARCA")}),
                                 Json::array({snapshot_row(0, "ask", 12345.70, 100, "IEX"),
                                              snapshot_row(1, "ask", 12345.71, 2500, "MEMX")}));
  abat.push_back(send_step({{"type", "trade"},
                            {"symbol", "ABAT"},
                            {"time", "09:30:03"},
                            {"price", 12345.68},
                            {"size", 300},
                            {"exchange", "NSDQ"}}));
  return {{"l2", {abat}}};
}

std::vector<std::string> lines_of(const std::string& screen) {
  std::vector<std::string> lines;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ScreenTest : public ::testing::Test {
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

  // Starts the viewer in a terminal of the given size, with "NAME=value " settings.
  void start(int columns, int rows, const std::string& environment, const std::string& options = "") {
    tmux_ = std::make_unique<TmuxSession>(columns, rows);
    const std::string program = std::string(DEPTHWARDEN_BIN_DIR) + "/depthwarden-tui";
    tmux_->start("env HOME=" + shell_quoted(home_) + " TERM=tmux-256color " + environment +
                 shell_quoted(program) + " abat --remote ws://127.0.0.1:" + std::to_string(sim_->port()) +
                 "/api/ws/l2 --log-file " + shell_quoted(home_ + "/depthwarden-tui.log") + " " + options +
                 "; sleep 600");
  }

  std::string home_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<TmuxSession> tmux_;
};

struct Size {
  int columns;
  int rows;
  const char* tape_row;  // the newest trade, as far as the tape's right border; null: no tape
};

void PrintTo(const Size& s, std::ostream* out) {
  *out << s.columns << 'x' << s.rows;
}

class ScreenSizeTest : public ScreenTest, public ::testing::WithParamInterface<Size> {};

// No price or size is cut: the ladder's rows are whole, and a tape that cannot show the time, price and
// size of its trades beside the book panel is left out, the book panel taking the whole width.
TEST_P(ScreenSizeTest, NoNumberIsCut) {
  const Size size = GetParam();
  start(size.columns, size.rows, "");
  auto screen = tmux_->wait_for(" ABAT L2 | Depth: 15 | Spread: $0.0300 | Updates: 4");
  if (size.tape_row == nullptr) {
    // Nothing else shows the trade: give it the time it takes to arrive and be drawn, many times over.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    screen = tmux_->screen();
    EXPECT_EQ(screen.find("T&S"), std::string::npos) << screen;
    const auto lines = lines_of(screen);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].ends_with("┐")) << lines[0];
  } else {
    screen = tmux_->wait_for(" 09:30:03 12345.68");
  }
  EXPECT_NE(screen.find("12345.67 │ 12345.70 █          100"), std::string::npos) << screen;
  EXPECT_NE(screen.find("12345.66 │ 12345.71 ██████████ 2500"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" Pressure: "), std::string::npos) << screen;
  bool found = false;
  for (const auto& line : lines_of(screen)) {
    const auto at = line.find("│ 09:30:03");
    if (at == std::string::npos) continue;
    std::string row =
        line.substr(at + std::string("│").size(), line.rfind("│") - at - std::string("│").size());
    row.erase(row.find_last_not_of(' ') + 1);
    EXPECT_EQ(row, size.tape_row) << line;
    found = true;
  }
  EXPECT_EQ(found, size.tape_row != nullptr) << screen;
  tmux_->keys("q");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ScreenSizeTest,
                         ::testing::Values(Size{60, 24, nullptr}, Size{80, 24, " 09:30:03 12345.68  300"},
                                           Size{100, 30, " 09:30:03 12345.68     300  NSDQ"}),
                         [](const auto& info) {
                           return std::to_string(info.param.columns) + "x" + std::to_string(info.param.rows);
                         });

// With the C locale the terminal cannot show box drawing, blocks or braille: everything is ASCII.
TEST_F(ScreenTest, TheCLocaleGetsAsciiOnly) {
  start(100, 30, "LC_ALL=C ", "--chart");
  tmux_->wait_for("| ABAT L2 | Depth: 15 | Spread: $0.0300 | Updates: 4");
  const auto screen = tmux_->wait_for(" 09:30:03 12345.68");
  EXPECT_TRUE(std::all_of(screen.begin(), screen.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  })) << screen;
  EXPECT_EQ(screen.rfind("+ ABAT L2 Book ---", 0), 0u) << screen;
  EXPECT_NE(screen.find(" ! Depth: Market depth data has been RESET"), std::string::npos);
  EXPECT_NE(screen.find("12345.67 | 12345.70 #          100"), std::string::npos);
  EXPECT_NE(screen.find("-----+-----"), std::string::npos) << "the ladder's rule";
  EXPECT_NE(screen.find("+ Price ---"), std::string::npos);
  EXPECT_NE(screen.find("+ T&S ---"), std::string::npos);
  tmux_->keys("q");
}

}  // namespace
