#pragma once
// A tmux server of the test's own (its own socket) holding one session of a fixed size: the real
// programs run in it as in a user's terminal, keys go in with send-keys and the screen comes back
// with capture-pane.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <functional>
#include <string>
#include <thread>

#include "shell.hpp"

namespace depthwarden::testing {

class TmuxSession {
 public:
  explicit TmuxSession(int columns = 160, int rows = 50)
      : socket_("depthwarden-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(next_id()++)),
        columns_(columns),
        rows_(rows) {}
  ~TmuxSession() { command_output(tmux() + " kill-server 2>/dev/null"); }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Runs the shell command in the session's only pane, under a UTF-8 locale (as a user's terminal
  // has one) unless the command sets another.
  void start(const std::string& shell_command) {
    const std::string command = "LC_ALL=C.UTF-8 " + tmux() + " -f /dev/null new-session -d -x " +
                                std::to_string(columns_) + " -y " + std::to_string(rows_) + " -s e2e " +
                                shell_quoted(shell_command);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // A pane format of tmux's, such as "#{alternate_on} #{cursor_flag}", as it is now.
  std::string format(const std::string& format) const {
    return command_output(tmux() + " display-message -p -t e2e " + shell_quoted(format));
  }

  std::string screen() const { return command_output(tmux() + " capture-pane -p -t e2e"); }
  // The screen with its colours and attributes as escape sequences.
  std::string screen_with_escapes() const { return command_output(tmux() + " capture-pane -p -e -t e2e"); }

  void keys(const std::string& literal) { command_output(tmux() + " send-keys -t e2e -l " + shell_quoted(literal)); }
  void key(const std::string& name) { command_output(tmux() + " send-keys -t e2e " + name); }
  // Pastes the text as a terminal does (line feeds become carriage returns), wrapped in the
  // bracketed-paste markers while the program has that mode on.
  void paste(const std::string& text) {
    command_output(tmux() + " set-buffer -b e2e " + shell_quoted(text));
    command_output(tmux() + " paste-buffer -p -b e2e -t e2e");
  }

  // Polls the screen until `ready` holds or the time is up; the last screen is returned either way.
  std::string wait_screen(const std::function<bool(const std::string&)>& ready,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string shown = screen();
    while (!ready(shown) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      shown = screen();
    }
    return shown;
  }

  // Waits until the text is on screen (a test failure when it never is); returns the screen.
  std::string wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto shown = wait_screen([&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
    EXPECT_NE(shown.find(text), std::string::npos) << "never shown: " << text << "\nscreen:\n" << shown;
    return shown;
  }

  void wait_gone(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto shown = wait_screen([&](const std::string& s) { return s.find(text) == std::string::npos; }, timeout);
    EXPECT_EQ(shown.find(text), std::string::npos) << "still shown: " << text;
  }

 private:
  static int& next_id() {
    static int id = 0;
    return id;
  }
  std::string tmux() const { return "tmux -L " + socket_; }

  std::string socket_;
  int columns_;
  int rows_;
};

}  // namespace depthwarden::testing
