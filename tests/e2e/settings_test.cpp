// End to end: the settings in force. A saved form whose run cannot start keeps the screen and reopens
// the form on the error, so it can be put right; options that the settings file overrides are named on
// the first screen and in the log.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.hpp"
#include "sim_script.hpp"
#include "tmux_session.hpp"

namespace {

using depthwarden::testing::make_temp_dir;
using depthwarden::testing::one_level_abat_script;
using depthwarden::testing::read_text;
using depthwarden::testing::shell_quoted;
using depthwarden::testing::SimProcess;
using depthwarden::testing::TmuxSession;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* k_book = " ABAT L2 | Depth: 15 | Spread: $0.0200";

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = make_temp_dir();
    std::ofstream(home_ + "/script.json") << one_level_abat_script(3).dump();
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--script", home_ + "/script.json"});
    relay_ = "ws://127.0.0.1:" + std::to_string(sim_->port()) + "/api/ws/l2";
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "last screen:\n" << tmux_.screen() << "\nlog:\n" << log();
    std::filesystem::remove_all(home_);
  }

  void start(const std::string& options) {
    const std::string program = std::string(DEPTHWARDEN_BIN_DIR) + "/depthwarden-tui";
    tmux_.start("env HOME=" + shell_quoted(home_) + " TERM=tmux-256color " + shell_quoted(program) +
                " abat --luld-ws-url ws://127.0.0.1:1/api/ws/luld --log-file " + shell_quoted(log_path()) +
                " " + options + "; echo EXITED:$?; sleep 600");
  }

  void write_settings(const Json& settings) {
    std::filesystem::create_directories(home_ + "/.config/quorvane");
    std::ofstream(home_ + "/.config/quorvane/depthwarden-tui.json") << settings.dump();
  }

  // Replaces the focused field's text (the form opens on the protocol).
  void retype(std::size_t old_length, const std::string& text) {
    for (std::size_t i = 0; i < old_length; ++i) tmux_.key("BSpace");
    tmux_.keys(text);
  }

  std::string wait_in_log(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (log().find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    return log();
  }

  std::string log_path() const { return home_ + "/depthwarden-tui.log"; }
  std::string log() const { return read_text(log_path()); }

  std::string home_;
  std::string relay_;
  std::unique_ptr<SimProcess> sim_;
  TmuxSession tmux_{120, 40};
};

TEST_F(SettingsTest, ASavedRunThatCannotStartKeepsTheScreenAndReopensTheForm) {
  std::uint16_t dead_port = 0;
  {
    SimProcess probe({"--port", "0"});  // a port that nothing listens on once it is gone
    dead_port = probe.port();
  }
  const std::string refused =
      "Cannot connect to 127.0.0.1:" + std::to_string(dead_port) + ": Connection refused";
  start("--remote " + relay_ + " --host 127.0.0.1 --port " + std::to_string(dead_port));
  tmux_.wait_for(k_book);
  tmux_.keys("o");
  tmux_.wait_for("  Protocol   ws_");
  retype(2, "direct");
  tmux_.key("Enter");

  // The screen stays: no feed, the reason on the feed line, and the form open again on the error.
  auto screen = tmux_.wait_for("  Not started: " + refused.substr(0, 30));
  screen = tmux_.wait_for(" ⚠ Feed: " + refused);
  EXPECT_NE(screen.find(" ABAT L2 | DISCONNECTED"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  Protocol   direct_"), std::string::npos) << "prefilled with what was saved";
  EXPECT_EQ(screen.find("EXITED"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("(retrying)"), std::string::npos) << screen;
  EXPECT_NE(wait_in_log("ERROR depthwarden::symbol_run: The run for ABAT could not start: " + refused)
                .find("ERROR depthwarden::symbol_run: The run for ABAT could not start: " + refused),
            std::string::npos);

  // Esc keeps the screen as it is.
  tmux_.key("Escape");
  tmux_.wait_gone(" Settings ");
  screen = tmux_.screen();
  EXPECT_NE(screen.find(" ABAT L2 | DISCONNECTED"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" ⚠ Feed: " + refused), std::string::npos) << screen;

  // Put right: back to the relay, whose book comes again.
  tmux_.keys("o");
  tmux_.wait_for("  Protocol   direct_");
  retype(6, "ws");
  tmux_.key("Enter");
  tmux_.wait_for(k_book);
  tmux_.keys("q");
  tmux_.wait_for("EXITED:0");
}

TEST_F(SettingsTest, TheFirstScreenSaysWhichOptionsTheFileOverrides) {
  write_settings({{"protocol", "ws"}, {"remote", relay_}});
  start("--protocol quic --quic-url quic://127.0.0.1:1");
  const std::string warning = "Settings file sets protocol ws over --protocol quic";
  auto screen = tmux_.wait_for(k_book);
  EXPECT_NE(screen.find(" ⚠ " + warning), std::string::npos) << screen;
  const std::string text = wait_in_log(" WARN depthwarden_tui: " + warning);
  EXPECT_NE(text.find(" WARN depthwarden_tui: " + warning + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WebSocket relay mode: " + relay_), std::string::npos) << text;

  // After a save the file holds what the user chose: the note is gone.
  tmux_.keys("o");
  tmux_.wait_for("  Protocol   ws_");
  tmux_.key("Enter");
  screen = tmux_.wait_for(k_book);
  tmux_.wait_gone(warning);
  EXPECT_EQ(log().find(warning), log().rfind(warning)) << "logged once";
  tmux_.keys("q");
  tmux_.wait_for("EXITED:0");
}

}  // namespace
