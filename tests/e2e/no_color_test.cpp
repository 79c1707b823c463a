// End to end: NO_COLOR (no-color.org). The real depthwarden-tui runs in a tmux session fed by
// depthwarden-sim; the screen is read back with its escape sequences (capture-pane -e) and the SGR
// parameters are checked for colours and for bold.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim_process.hpp"
#include "sim_script.hpp"
#include "tmux_session.hpp"

namespace {

using depthwarden::testing::abat_opening_steps;
using depthwarden::testing::shell_quoted;
using depthwarden::testing::SimProcess;
using depthwarden::testing::snapshot_row;
using depthwarden::testing::TmuxSession;
using Json = nlohmann::json;

// What the SGR sequences (ESC [ ... m) of a captured screen switch on.
struct Attributes {
  bool colour = false;  // any foreground or background colour, of any palette or true colour
  bool bold = false;
};

Attributes sgr_attributes(const std::string& screen) {
  Attributes found;
  for (std::size_t at = screen.find("\x1b["); at != std::string::npos; at = screen.find("\x1b[", at + 2)) {
    const std::size_t end = screen.find_first_not_of("0123456789;:", at + 2);
    if (end == std::string::npos || screen[end] != 'm') continue;
    std::string params = screen.substr(at + 2, end - at - 2);
    for (char& c : params) c = c == ':' ? ';' : c;
    std::size_t start = 0;
    while (start <= params.size()) {
      const std::size_t next = std::min(params.find(';', start), params.size());
      const int code = next == start ? 0 : std::stoi(params.substr(start, next - start));
      // 39 and 49 select the default colours, which is no colour of ours.
      if ((code >= 30 && code <= 38) || (code >= 40 && code <= 48) || (code >= 90 && code <= 97) ||
          (code >= 100 && code <= 107)) {
        found.colour = true;
      }
      if (code == 1) found.bold = true;
      if (code == 38 || code == 48) break;  // the rest are the colour's own numbers
      start = next + 1;
    }
  }
  return found;
}

TEST(SgrAttributes, ReadsColoursAndBoldFromTheParameters) {
  EXPECT_FALSE(sgr_attributes("plain \x1b[1mbold\x1b[0m \x1b[39;49m").colour);
  EXPECT_TRUE(sgr_attributes("\x1b[1m\x1b[0m").bold);
  EXPECT_TRUE(sgr_attributes("\x1b[32mgreen").colour);
  EXPECT_TRUE(sgr_attributes("\x1b[1;97m").colour);
  EXPECT_TRUE(sgr_attributes("\x1b[38;5;1m").colour);
  EXPECT_FALSE(sgr_attributes("\x1b[38;5;1m").bold);  // the 1 is a palette index, not bold
  EXPECT_FALSE(sgr_attributes("\x1b[38:2:1:1:1m").bold);
}

// A book with a crowded level, a status notice, a company, volume and two trades: green, red,
// yellow, cyan, gray and white on the main screen.
Json script() {
  const Json abat = abat_opening_steps(
      Json::array({snapshot_row(0, "bid", 3.41, 500, "NSDQ"), snapshot_row(1, "bid", 3.41, 300, "ARCA")}),
      Json::array({snapshot_row(0, "ask", 3.43, 400, "IEX")}));
  return {{"l2", {abat}}};
}

struct Case {
  const char* no_color;  // the value NO_COLOR is set to
  bool colours;          // whether the screen may show colours
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << "NO_COLOR=\"" << c.no_color << "\" colours=" << c.colours;
}

class NoColorTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "depthwarden-nocolor-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    std::ofstream(home_ + "/script.json") << script().dump();
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--script", home_ + "/script.json"});
  }

  void TearDown() override {
    if (HasFailure())
      std::cerr << "last screen:\n" << tmux_.screen() << "\nsimulator:\n" << sim_->joined_output();
    std::filesystem::remove_all(home_);
  }

  void start(const std::string& no_color) {
    const std::string port = std::to_string(sim_->port());
    const std::string program = std::string(DEPTHWARDEN_BIN_DIR) + "/depthwarden-tui";
    tmux_.start("env HOME=" + shell_quoted(home_) + " TERM=tmux-256color NO_COLOR=" + shell_quoted(no_color) +
                " " + shell_quoted(program) + " abat --remote ws://127.0.0.1:" + port +
                "/api/ws/l2 --chart --log-file " + shell_quoted(home_ + "/depthwarden-tui.log") +
                "; sleep 600");
  }

  std::string home_;
  std::unique_ptr<SimProcess> sim_;
  TmuxSession tmux_;
};

TEST_P(NoColorTest, ColoursFollowTheVariableAndBoldStays) {
  const Case c = GetParam();
  start(c.no_color);
  tmux_.wait_for(" ABAT L2 | Depth: 15 | Spread: $0.0200 | Updates: 3");
  tmux_.wait_for(" American Battery Technology Co");
  tmux_.wait_for(" 09:30:02     3.43     200  IEX");
  const std::string main_screen = tmux_.screen_with_escapes();
  tmux_.keys("o");
  tmux_.wait_for(" Settings ");
  const std::string form = tmux_.screen_with_escapes();

  for (const auto& [name, captured] :
       {std::pair{"main screen", main_screen}, std::pair{"settings form", form}}) {
    const Attributes seen = sgr_attributes(captured);
    EXPECT_EQ(seen.colour, c.colours) << name << " with NO_COLOR=\"" << c.no_color << "\"";
    EXPECT_TRUE(seen.bold) << name;  // panel titles and the status line
  }
}

INSTANTIATE_TEST_SUITE_P(Values, NoColorTest,
                         ::testing::Values(Case{"1", false}, Case{"0", false}, Case{"", true}),
                         [](const auto& info) {
                           return std::string(info.param.no_color).empty()
                                      ? std::string("Empty")
                                      : "Set" + std::string(info.param.no_color);
                         });

}  // namespace
