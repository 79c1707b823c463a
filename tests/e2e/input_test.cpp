// End to end: what a user's terminal hands the program besides keys. Pasted text is text, never
// commands, and the terminal's paste mode is off again after the program; a settings file that cannot
// be used is named in the log and on the first screen.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim_process.hpp"
#include "sim_script.hpp"
#include "tmux_session.hpp"

namespace {

using depthwarden::testing::abat_opening_steps;
using depthwarden::testing::make_temp_dir;
using depthwarden::testing::read_text;
using depthwarden::testing::shell_quoted;
using depthwarden::testing::SimProcess;
using depthwarden::testing::snapshot_row;
using depthwarden::testing::TmuxSession;
using Json = nlohmann::json;
using namespace std::chrono_literals;

Json script() {
  const Json abat = abat_opening_steps(Json::array({snapshot_row(0, "bid", 3.41, 500, "NSDQ")}),
                                       Json::array({snapshot_row(0, "ask", 3.43, 400, "IEX")}));
  return {{"l2", {abat}}};
}

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = make_temp_dir();
    std::ofstream(home_ + "/script.json") << script().dump();
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--script", home_ + "/script.json"});
  }

  void TearDown() override {
    if (HasFailure())
      std::cerr << "last screen:\n" << tmux_.screen() << "\nsimulator:\n" << sim_->joined_output();
    std::filesystem::remove_all(home_);
  }

  std::string settings_path() const { return home_ + "/.config/quorvane/depthwarden-tui.json"; }
  std::string log_path() const { return home_ + "/depthwarden-tui.log"; }

  void start() {
    const std::string port = std::to_string(sim_->port());
    const std::string program = std::string(DEPTHWARDEN_BIN_DIR) + "/depthwarden-tui";
    tmux_.start("env HOME=" + shell_quoted(home_) + " TERM=tmux-256color " + shell_quoted(program) +
                " abat --remote ws://127.0.0.1:" + port + "/api/ws/l2 --luld-ws-url ws://127.0.0.1:" + port +
                "/api/ws/luld --log-file " + shell_quoted(log_path()) + "; echo EXITED:$?; sleep 600");
  }

  std::string home_;
  std::unique_ptr<SimProcess> sim_;
  TmuxSession tmux_{220, 40};
};

TEST_F(InputTest, PastedTextIsTextAndThePasteModeEndsWithTheProgram) {
  start();
  tmux_.wait_for(" ABAT L2 | Depth: 15 | Spread: $0.0200 | Updates: 2");
  tmux_.paste("q");  // outside a text field: ignored, so it does not quit
  tmux_.keys("/");
  tmux_.wait_for(" Change Symbol ");
  tmux_.paste("aapl\nq");  // as typed keys this would switch to AAPL and quit
  tmux_.wait_for(" Symbol: AAPLQ_ ");
  EXPECT_EQ(tmux_.screen().find("EXITED"), std::string::npos);
  tmux_.key("Escape");
  tmux_.wait_gone(" Change Symbol ");  // a key right after Esc would make it Alt+key
  tmux_.keys("o");
  tmux_.wait_for("  Protocol   ws_  (ws/quic/direct)");
  tmux_.paste("\tx\n");
  tmux_.wait_for("  Protocol   wsx_  (ws/quic/direct)");
  tmux_.key("Escape");
  tmux_.wait_gone(" Settings ");
  tmux_.keys("q");
  tmux_.wait_for("EXITED:0");
  // The shell's terminal echoes a paste; with the mode still on it would show the markers.
  tmux_.paste("after");
  const std::string screen = tmux_.wait_for("after");
  EXPECT_EQ(screen.find("200~"), std::string::npos) << screen;
}

TEST_F(InputTest, ASettingsFileThatCannotBeUsedIsLoggedAndShown) {
  std::filesystem::create_directories(std::filesystem::path(settings_path()).parent_path());
  std::ofstream(settings_path()) << R"({"protocol": "direct", "port": 70000})";
  start();
  const std::string reason = R"(ignored: "port" is not a number from 0 to 65535)";
  // The run goes on with the command line's values: the relay, not the saved protocol.
  const std::string screen = tmux_.wait_for(" ABAT L2 | Depth: 15 | Spread: $0.0200 | Updates: 2");
  EXPECT_NE(screen.find(" ⚠ Settings file " + settings_path() + " " + reason), std::string::npos) << screen;
  EXPECT_NE(
      read_text(log_path()).find(" WARN depthwarden_tui: Settings file " + settings_path() + " " + reason),
      std::string::npos)
      << read_text(log_path());
  tmux_.keys("q");
  tmux_.wait_for("EXITED:0");
}

}  // namespace
