// The ncurses backend checked for real: the support program depthwarden-terminal-helper runs inside a
// tmux session of a fixed size, and the tests read the screen with capture-pane and send keys with
// send-keys. The helper reports every decoded event to a file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell.hpp"
#include "term/terminal.hpp"
#include "term/widgets.hpp"

namespace depthwarden::term {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using depthwarden::testing::command_output;
using depthwarden::testing::read_text;

// A tmux server of our own (own socket), killed at the end of the test.
class TmuxSession {
 public:
  TmuxSession() : socket_("depthwarden-term-" + std::to_string(::getpid())) {}
  ~TmuxSession() { tmux("kill-server"); }

  std::string tmux(const std::string& arguments) const {
    return command_output("tmux -f /dev/null -L " + socket_ + " " + arguments + " 2>&1");
  }
  void start(const std::string& shell_command) const {
    tmux("new-session -d -s t -x 80 -y 24 \"" + shell_command + "\"");
  }
  std::string capture(bool escapes) const {
    return tmux(std::string("capture-pane -p ") + (escapes ? "-e " : "") + "-t t");
  }
  std::string format(const std::string& format) const {
    return tmux("display-message -p -t t '" + format + "'");
  }
  void send(const std::string& keys) const { tmux("send-keys -t t " + keys); }
  // A paste as the terminal sends it: in bracketed-paste markers while the program has that mode on.
  void paste(const std::string& text) const {
    tmux("set-buffer -b p '" + text + "'");
    tmux("paste-buffer -p -b p -t t");
  }

 private:
  std::string socket_;
};

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class BackendUnderTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("tmux -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    out_ = fs::temp_directory_path() / ("depthwarden-term-helper-" + std::to_string(::getpid()) + ".log");
    fs::remove(out_);
    // A UTF-8 locale unless the test says otherwise: whatever the one running the tests uses.
    session_.start("env TERM=tmux-256color LC_ALL=C.UTF-8 " + extra_environment() +
                   DEPTHWARDEN_TERMINAL_HELPER " " + out_.string() + "; echo EXITED; sleep 60");
    ASSERT_TRUE(wait_for([&] { return contains(read_text(out_), "ready"); })) << read_text(out_);
  }
  void TearDown() override { fs::remove(out_); }
  // "NAME=value " settings for the helper.
  virtual std::string extra_environment() const { return {}; }

  // Sends keys and waits until the helper reported `expected` as its latest line.
  void expect_key(const std::string& keys, const std::string& expected) {
    const std::size_t before = read_text(out_).size();
    session_.send(keys);
    const bool arrived = wait_for([&] { return read_text(out_).size() > before; }, 3000ms);
    ASSERT_TRUE(arrived) << "no event for " << keys;
    std::this_thread::sleep_for(50ms);  // let a multi-byte sequence finish
    const std::string added = read_text(out_).substr(before);
    EXPECT_EQ(added.substr(0, added.find('\n') + 1), "key " + expected + "\n") << "keys " << keys;
  }

  TmuxSession session_;
  fs::path out_;
};

TEST_F(BackendUnderTmux, DrawsTextAndColoursAndDecodesKeys) {
  EXPECT_TRUE(contains(read_text(out_), "ready 80x24 colours 256"));
  ASSERT_TRUE(wait_for([&] { return contains(session_.capture(false), "Hello"); }));
  EXPECT_EQ(session_.format("#{alternate_on} #{cursor_flag}"), "1 0\n");

  std::vector<std::string> plain;
  std::istringstream lines(session_.capture(false));
  for (std::string line; std::getline(lines, line);) plain.push_back(line);
  ASSERT_GE(plain.size(), 24u);
  EXPECT_EQ(plain[0], "Hello 世界 end");
  EXPECT_EQ(plain[1], "green bold dark");
  EXPECT_EQ(plain[2], "█─│⚠▲▼⣿");
  EXPECT_EQ(plain[4], "┌ Box ─────┐");
  EXPECT_EQ(plain[5], "│          │");
  EXPECT_EQ(plain[6], "└──────────┘");
  EXPECT_EQ(plain[23], std::string(79, ' ') + "Z");

  const std::string coloured = session_.capture(true);
  EXPECT_TRUE(contains(coloured, "\x1b[32mgreen")) << coloured;
  EXPECT_TRUE(contains(coloured, "\x1b[1m\x1b[97mbold") || contains(coloured, "\x1b[1;97mbold")) << coloured;
  EXPECT_TRUE(contains(coloured, "\x1b[90mdark")) << coloured;
  EXPECT_TRUE(contains(coloured, "\x1b[36m█─│⚠▲▼⣿")) << coloured;
  EXPECT_TRUE(contains(coloured, "\x1b[31mZ")) << coloured;
  EXPECT_EQ(plain[8], "blue ramp");
  EXPECT_TRUE(contains(coloured, "\x1b[7mrev")) << coloured;
  // Data that is not live is gray where there are colours, without the dim attribute.
  EXPECT_TRUE(contains(coloured, "\x1b[37mstale")) << coloured;
  EXPECT_FALSE(contains(coloured, "\x1b[2m")) << coloured;
  EXPECT_TRUE(contains(coloured, "\x1b[44mblue")) << coloured;
  EXPECT_TRUE(contains(coloured, "\x1b[38;5;196m\x1b[48;5;236mramp") ||
              contains(coloured, "\x1b[38;5;196;48;5;236mramp"))
      << coloured;

  expect_key("Tab", "Tab");
  expect_key("BTab", "Shift+BackTab");
  expect_key("BSpace", "Backspace");
  expect_key("Escape", "Esc");
  expect_key("Enter", "Enter");
  expect_key("-l é", "é");
  expect_key("-l x", "x");
  expect_key("M-x", "Alt+x");
  expect_key("C-a", "Ctrl+a");
  // A paste comes whole, keys and all, as text; the keys after it are keys again.
  const std::size_t before_paste = read_text(out_).size();
  session_.paste("q\x01é");
  ASSERT_TRUE(wait_for([&] { return contains(read_text(out_).substr(before_paste), "\n"); }));
  EXPECT_EQ(read_text(out_).substr(before_paste), "paste [q\x01é]\n");
  expect_key("q", "q");
  expect_key("C-c", "Ctrl+c");

  ASSERT_TRUE(wait_for([&] { return contains(session_.capture(false), "EXITED"); }));
  EXPECT_TRUE(contains(read_text(out_), "restored"));
  EXPECT_EQ(session_.format("#{alternate_on} #{cursor_flag}"), "0 1\n");
}

TEST_F(BackendUnderTmux, ResizeRedrawsForTheNewSize) {
  session_.tmux("resize-window -t t -x 60 -y 20");
  ASSERT_TRUE(wait_for([&] { return contains(read_text(out_), "Resize 60x20"); })) << read_text(out_);
  ASSERT_TRUE(wait_for([&] { return contains(session_.capture(false), std::string(59, ' ') + "Z"); }))
      << session_.capture(false);
  // Nothing clears the new frame afterwards: the next input wait leaves the screen as drawn.
  std::this_thread::sleep_for(300ms);
  const std::string screen = session_.capture(false);
  EXPECT_TRUE(contains(screen, "Hello 世界 end")) << screen;
  EXPECT_TRUE(contains(screen, std::string(59, ' ') + "Z")) << screen;
  session_.send("C-c");
  ASSERT_TRUE(wait_for([&] { return contains(session_.capture(false), "EXITED"); }));
}

// The helper's process id, from the first line it writes.
std::string helper_pid(const std::string& log) {
  const auto pid_at = log.find("pid ");
  if (pid_at == std::string::npos) return {};
  return log.substr(pid_at + 4, log.find('\n', pid_at) - pid_at - 4);
}

// Ctrl+z, and SIGTSTP from elsewhere, give the terminal back while the program is stopped; once it is
// continued the screen is taken again and drawn whole.
TEST_F(BackendUnderTmux, CtrlZAndSigtstpStopWithTheTerminalRestoredAndContinueWithTheScreen) {
  const std::string pid = helper_pid(read_text(out_));
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE(wait_for([&] { return contains(session_.capture(false), "Hello"); }));
  const auto stopped = [&] { return command_output("ps -o stat= -p " + pid).find('T') != std::string::npos; };
  const auto check_stop_and_continue = [&](const std::string& stop, const std::string& back) {
    if (stop == "C-z") {
      session_.send("C-z");
    } else {
      ASSERT_EQ(std::system(("kill -TSTP " + pid).c_str()), 0);
    }
    ASSERT_TRUE(wait_for(stopped)) << stop;
    EXPECT_TRUE(wait_for([&] { return session_.format("#{alternate_on} #{cursor_flag}") == "0 1\n"; }))
        << stop;
    EXPECT_FALSE(contains(session_.capture(false), "Hello")) << stop;  // the shell's screen
    session_.paste("x");  // no paste markers while stopped: the paste mode is off
    const std::size_t before = read_text(out_).size();
    ASSERT_EQ(std::system(("kill -CONT " + pid).c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return contains(read_text(out_).substr(before), back); })) << read_text(out_);
    ASSERT_TRUE(wait_for([&] { return contains(session_.capture(false), "Hello 世界 end"); })) << stop;
    EXPECT_EQ(session_.format("#{alternate_on} #{cursor_flag}"), "1 0\n") << stop;
    EXPECT_TRUE(contains(session_.capture(false), std::string(79, ' ') + "Z")) << session_.capture(false);
  };
  check_stop_and_continue("C-z", "resumed");
  check_stop_and_continue("TSTP", "Resize 80x24");  // the next poll says the screen needs drawing
  expect_key("C-c", "Ctrl+c");
  ASSERT_TRUE(wait_for([&] { return contains(session_.capture(false), "EXITED"); }));
  EXPECT_EQ(session_.format("#{alternate_on} #{cursor_flag}"), "0 1\n");
}

// The helper with more environment settings ("NAME=value ").
template <const char* Environment>
class BackendUnderTmuxWith : public BackendUnderTmux {
 protected:
  std::string extra_environment() const override { return Environment; }
};
constexpr char k_no_colour[] = "NO_COLOR=1 ";
constexpr char k_eight_colours[] = "TERM=xterm ";
constexpr char k_xterm_256[] = "TERM=xterm-256color ";
using BackendUnderTmuxWithoutColour = BackendUnderTmuxWith<k_no_colour>;
using BackendUnderTmuxWithEightColours = BackendUnderTmuxWith<k_eight_colours>;
using BackendUnderTmuxAsXterm = BackendUnderTmuxWith<k_xterm_256>;

// tmux sends its own sequences (Home is Esc [ 1 ~) whatever the program's TERM says; those xterm's entry
// does not name still come as their keys, and one no key has is swallowed whole, never typed.
TEST_F(BackendUnderTmuxAsXterm, SequencesTheEntryDoesNotNameAreKeysNotText) {
  expect_key("Home", "Home");
  expect_key("End", "End");
  expect_key("Left", "Left");
  expect_key("DC", "Delete");
  expect_key("M-x", "Alt+x");
  const std::size_t before = read_text(out_).size();
  session_.send("-l \"$(printf '\\033[99~')\"");
  ASSERT_TRUE(wait_for([&] { return read_text(out_).size() > before; }));
  std::this_thread::sleep_for(200ms);  // anything of it typed as text would follow
  EXPECT_EQ(read_text(out_).substr(before), "key Other\n");
  expect_key("-l x", "x");
  expect_key("Escape", "Esc");
  expect_key("C-c", "Ctrl+c");
  ASSERT_TRUE(wait_for([&] { return contains(session_.capture(false), "EXITED"); }));
}

// Without colours only bold is drawn: where it was asked for, and not in place of a bright colour.
TEST_F(BackendUnderTmuxWithoutColour, DrawsBoldOnlyWhereAskedAndNoColour) {
  ASSERT_TRUE(wait_for([&] { return contains(session_.capture(false), "Hello"); }));
  EXPECT_TRUE(contains(read_text(out_), "colours none"));
  const std::string coloured = session_.capture(true);
  EXPECT_TRUE(contains(coloured, "\x1b[1mbold")) << coloured;
  EXPECT_TRUE(contains(coloured, "\x1b[7mrev")) << coloured;    // reverse video needs no colour
  EXPECT_TRUE(contains(coloured, "\x1b[2mstale")) << coloured;  // not-live data: dim, as gray cannot be
  EXPECT_FALSE(contains(coloured, "\x1b[1mdark")) << coloured;  // dark gray is a bright palette entry
  // Any foreground or background colour but the default (39, 49).
  const std::regex colour_code("\x1b\\[([0-9;]*;)?(3[0-8]|4[0-8]|9[0-7]|10[0-7])[;m]");
  EXPECT_FALSE(std::regex_search(coloured, colour_code)) << coloured;
  session_.send("C-c");
  ASSERT_TRUE(wait_for([&] { return contains(session_.capture(false), "EXITED"); }));
}

// On a terminal of 8 colours a bright entry is the normal one in bold (foreground) or alone (background),
// and a 256-colour entry is the nearest named colour: 196 is bright red, 236 a near-black grey.
TEST_F(BackendUnderTmuxWithEightColours, DrawsTheNearestNamedColours) {
  ASSERT_TRUE(wait_for([&] { return contains(session_.capture(false), "Hello"); }));
  EXPECT_TRUE(contains(read_text(out_), "colours named"));
  const std::string coloured = session_.capture(true);
  EXPECT_TRUE(contains(coloured, "\x1b[44mblue")) << coloured;
  EXPECT_TRUE(contains(coloured, "\x1b[1m\x1b[31m\x1b[40mramp") || contains(coloured, "\x1b[1;31;40mramp"))
      << coloured;
  EXPECT_TRUE(contains(coloured, "\x1b[1m\x1b[30mdark") || contains(coloured, "\x1b[1;30mdark")) << coloured;
  session_.send("C-c");
  ASSERT_TRUE(wait_for([&] { return contains(session_.capture(false), "EXITED"); }));
}

struct LocaleCase {
  const char* environment;  // "NAME=value " settings
  bool ascii;               // whether the screen must be drawn in ASCII
};

// How a case shows in gtest's output: its settings, not its bytes.
void PrintTo(const LocaleCase& c, std::ostream* out) {
  *out << '"' << c.environment << "\" ascii=" << c.ascii;
}

class LocaleUnderTmux : public BackendUnderTmux, public ::testing::WithParamInterface<LocaleCase> {
 protected:
  std::string extra_environment() const override { return GetParam().environment; }
};

// A locale that is not UTF-8 gets ASCII stand-ins of the same widths; keys are still decoded.
TEST_P(LocaleUnderTmux, AsciiStandInsUnlessTheLocaleIsUtf8) {
  ASSERT_TRUE(wait_for([&] { return contains(session_.capture(false), "Hello"); }));
  std::vector<std::string> plain;
  std::istringstream lines(session_.capture(false));
  for (std::string line; std::getline(lines, line);) plain.push_back(line);
  ASSERT_GE(plain.size(), 24u);
  const bool ascii = GetParam().ascii;
  EXPECT_EQ(plain[0], ascii ? "Hello ???? end" : "Hello 世界 end");
  EXPECT_EQ(plain[2], ascii ? "#-|!^v:" : "█─│⚠▲▼⣿");
  EXPECT_EQ(plain[4], ascii ? "+ Box -----+" : "┌ Box ─────┐");
  EXPECT_EQ(plain[6], ascii ? "+----------+" : "└──────────┘");
  expect_key("-l x", "x");
  expect_key("C-c", "Ctrl+c");
  ASSERT_TRUE(wait_for([&] { return contains(session_.capture(false), "EXITED"); }));
}

INSTANTIATE_TEST_SUITE_P(Locales, LocaleUnderTmux,
                         ::testing::Values(LocaleCase{"LC_ALL=C ", true}, LocaleCase{"LC_ALL=POSIX ", true},
                                           LocaleCase{"LC_ALL= LC_CTYPE= LANG= ", true},
                                           LocaleCase{"LC_ALL= LC_CTYPE=C LANG=C.UTF-8 ", true},
                                           LocaleCase{"LC_ALL= LC_CTYPE= LANG=C.UTF-8 ", false},
                                           // Named but not installed here: the name says UTF-8.
                                           LocaleCase{"LC_ALL= LC_CTYPE= LANG=xx_YY.UTF-8 ", false}),
                         [](const auto& info) {
                           // "LC_ALL= LC_CTYPE=C LANG=C.UTF-8 " -> "LC_ALL_LC_CTYPE_C_LANG_C_UTF_8"
                           std::string name;
                           for (const char c : std::string_view(info.param.environment)) {
                             if (std::isalnum(static_cast<unsigned char>(c)))
                               name += c;
                             else if (!name.empty() && name.back() != '_')
                               name += '_';
                           }
                           while (!name.empty() && name.back() == '_') name.pop_back();
                           return name;
                         });

class SignalUnderTmux : public BackendUnderTmux, public ::testing::WithParamInterface<const char*> {};

TEST_P(SignalUnderTmux, RestoresTheTerminalAndEndsTheProgram) {
  const std::string log = read_text(out_);
  const auto pid_at = log.find("pid ");
  ASSERT_NE(pid_at, std::string::npos);
  const std::string pid = log.substr(pid_at + 4, log.find('\n', pid_at) - pid_at - 4);
  ASSERT_EQ(std::system(("kill -" + std::string(GetParam()) + " " + pid).c_str()), 0);
  ASSERT_TRUE(wait_for([&] { return contains(session_.capture(false), "EXITED"); }))
      << session_.capture(false);
  EXPECT_EQ(session_.format("#{alternate_on} #{cursor_flag}"), "0 1\n");
  EXPECT_FALSE(contains(read_text(out_), "restored"));  // the handler restored it, then the signal ended it
  // Bracketed paste is off again: the shell's terminal echoes a paste without the markers.
  session_.paste("after");
  ASSERT_TRUE(wait_for([&] { return contains(session_.capture(false), "after"); }))
      << session_.capture(false);
  EXPECT_FALSE(contains(session_.capture(false), "200~")) << session_.capture(false);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalUnderTmux, ::testing::Values("TERM", "HUP", "INT"));

}  // namespace
}  // namespace depthwarden::term
