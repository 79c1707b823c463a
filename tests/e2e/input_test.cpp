// End to end: what a user's terminal hands the program. Pasted text is text, never commands, and the
// terminal's paste mode is off again after the program; Ctrl+c quits from everywhere, the text fields
// take no key sequence as text, and Ctrl+z suspends until fg; a settings file that cannot be used is
// named in the log and on the first screen.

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

using depthwarden::testing::make_temp_dir;
using depthwarden::testing::one_level_abat_script;
using depthwarden::testing::read_text;
using depthwarden::testing::shell_quoted;
using depthwarden::testing::SimProcess;
using depthwarden::testing::TmuxSession;
using namespace std::chrono_literals;

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = make_temp_dir();
    std::ofstream(home_ + "/script.json") << one_level_abat_script(1).dump();
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--script", home_ + "/script.json"});
  }

  void TearDown() override {
    if (HasFailure())
      std::cerr << "last screen:\n" << tmux_.screen() << "\nsimulator:\n" << sim_->joined_output();
    std::filesystem::remove_all(home_);
  }

  std::string settings_path() const { return home_ + "/.config/quorvane/depthwarden-tui.json"; }
  std::string log_path() const { return home_ + "/depthwarden-tui.log"; }

  // The program's command line, for a terminal of this type.
  std::string program_command(const std::string& term = "tmux-256color") const {
    const std::string port = std::to_string(sim_->port());
    const std::string program = std::string(DEPTHWARDEN_BIN_DIR) + "/depthwarden-tui";
    return "env HOME=" + shell_quoted(home_) + " TERM=" + term + " " + shell_quoted(program) +
           " abat --remote ws://127.0.0.1:" + port + "/api/ws/l2 --luld-ws-url ws://127.0.0.1:" + port +
           "/api/ws/luld --log-file " + shell_quoted(log_path());
  }

  void start(const std::string& term = "tmux-256color") {
    tmux_.start(program_command(term) + "; echo EXITED:$?; sleep 600");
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

// Ctrl+c quits from the text fields as from the main screen: it is never a letter there.
TEST_F(InputTest, CtrlCQuitsFromTheSymbolBoxAndTheForm) {
  // The first run's last words stay on the normal screen until Enter starts the second.
  tmux_.start("for run in 1 2; do " + program_command() + "; echo EXITED$run:$?; read next; done; sleep 600");
  tmux_.wait_for(" ABAT L2 | Depth: 15 | Spread: $0.0200 | Updates: 2");
  tmux_.keys("/a");
  tmux_.wait_for(" Symbol: A_ ");
  tmux_.key("C-c");
  tmux_.wait_for("EXITED1:0");
  tmux_.key("Enter");
  tmux_.wait_for("ABAT L2");  // the second run (its relay session has no script: the screen is enough)
  tmux_.keys("o");
  tmux_.wait_for(" Settings ");
  tmux_.key("C-c");
  tmux_.wait_for("EXITED2:0");
}

// Under TERM=xterm-256color tmux still sends its own Home and End (Esc [ 1 ~, Esc [ 4 ~), which that
// entry does not name: they move the cursor and type nothing, and neither do Alt+x and the Ctrl keys.
TEST_F(InputTest, TheTextFieldsEditAsInAShellAndTakeNoKeysAsText) {
  start("xterm-256color");
  tmux_.wait_for(" ABAT L2 | Depth: 15 | Spread: $0.0200 | Updates: 2");
  tmux_.keys("/");
  tmux_.wait_for(" Symbol: _ ");
  tmux_.keys("bc");
  tmux_.key("Home");
  tmux_.keys("a");
  tmux_.key("End");
  tmux_.keys("d");
  tmux_.key("M-x");
  tmux_.key("C-b");
  tmux_.wait_for(" Symbol: ABCD_ ");
  tmux_.key("Left");
  tmux_.key("Left");
  tmux_.key("DC");  // Delete: the C under the cursor
  tmux_.wait_for(" Symbol: ABD ");
  tmux_.keys("ß");  // upper-cased as Enter will ask for it
  tmux_.wait_for(" Symbol: ABSSD ");
  tmux_.key("C-u");
  tmux_.wait_for(" Symbol: D ");
  tmux_.key("C-e");
  tmux_.keys(" x");
  tmux_.key("C-w");
  tmux_.wait_for(" Symbol: D _ ");
  tmux_.key("Escape");
  tmux_.wait_gone(" Change Symbol ");
  tmux_.keys("o");
  tmux_.wait_for("  Protocol   ws_  (ws/quic/direct)");
  tmux_.key("Home");
  tmux_.key("C-a");
  tmux_.keys("q");
  tmux_.key("M-x");
  tmux_.wait_for("  Protocol   qws  (ws/quic/direct)");  // the cursor on w, in reverse video
  EXPECT_NE(tmux_.screen_with_escapes().find("\x1b[7m"), std::string::npos);
  tmux_.key("Escape");
  tmux_.wait_gone(" Settings ");
  tmux_.keys("q");
  tmux_.wait_for("EXITED:0");
}

// Ctrl+z stops the program as other full-screen programs do: the shell's screen and prompt come back
// with the terminal as it was, and fg takes the screen again, drawn whole and live.
TEST_F(InputTest, CtrlZSuspendsAndFgRedrawsTheScreen) {
  tmux_.start("env PS1='prompt> ' bash --norc --noprofile -i");
  tmux_.wait_for("prompt>");
  tmux_.keys(program_command());
  tmux_.key("Enter");
  tmux_.wait_for(" ABAT L2 | Depth: 15 | Spread: $0.0200 | Updates: 2");
  EXPECT_EQ(tmux_.format("#{alternate_on} #{cursor_flag}"), "1 0\n");
  tmux_.key("C-z");
  const std::string shell = tmux_.wait_screen([](const std::string& s) {
    return s.find("Stopped") != std::string::npos && s.rfind("prompt>") > s.find("Stopped");
  });
  EXPECT_NE(shell.find("Stopped"), std::string::npos) << shell;
  EXPECT_EQ(shell.find("ABAT L2"), std::string::npos) << shell;
  EXPECT_EQ(tmux_.format("#{alternate_on} #{cursor_flag}"), "0 1\n");
  tmux_.keys("fg");
  tmux_.key("Enter");
  const std::string again = tmux_.wait_for(" ABAT L2 | Depth: 15 | Spread: $0.0200 | Updates: 2");
  EXPECT_NE(again.find("American Battery Technology Co"), std::string::npos) << again;
  EXPECT_EQ(again.find("prompt>"), std::string::npos) << again;  // every cell drawn again
  EXPECT_EQ(tmux_.format("#{alternate_on} #{cursor_flag}"), "1 0\n");
  tmux_.keys("-");  // and it takes keys again
  tmux_.wait_for(" ABAT L2 | Depth: 14 ");
  tmux_.keys("q");
  tmux_.wait_for("prompt>");
  tmux_.keys("echo EXITED:$?");
  tmux_.key("Enter");
  tmux_.wait_for("EXITED:0");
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
