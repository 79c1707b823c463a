// End to end over QUIC: the real depthwarden-tui with --protocol quic against the simulator's QUIC
// endpoint (its own CA trusted through SSL_CERT_FILE), the LULD bands from its WebSocket endpoint.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "sim_process.hpp"
#include "tmux_session.hpp"

namespace {

using depthwarden::testing::make_temp_dir;
using depthwarden::testing::read_text;
using depthwarden::testing::shell_quoted;
using depthwarden::testing::SimProcess;
using depthwarden::testing::TmuxSession;
using namespace std::chrono_literals;

// Runs the viewer in tmux against a simulator that each test starts itself, since the arguments
// differ and the CA path lies under the directory made in SetUp. gtest calls TearDown before the
// members are destroyed, so the screen and the simulator's output can still be read there.
class QuicViewerTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = make_temp_dir(); }
  void TearDown() override {
    // Must come before remove_all, because the log lives in home_. The simulator is absent when a
    // test fails before emplacing it.
    if (HasFailure()) {
      std::cerr << "last screen:\n" << tmux_.screen() << "\nlog:\n" << log();
      if (sim_) std::cerr << "simulator:\n" << sim_->joined_output();
    }
    std::filesystem::remove_all(home_);
  }

  // Reads the file anew on each call, so a later call also sees lines written since.
  std::string log() const { return read_text(home_ + "/depthwarden-tui.log"); }

  std::string home_;
  std::optional<SimProcess> sim_;
  TmuxSession tmux_;
};

TEST_F(QuicViewerTest, ShowsTheLiveBookTapeCompanyAndBandsAndQuits) {
  const std::string ca = home_ + "/ca.pem";
  // Port 0 leaves the choice of a free UDP port to the system; the real number is read from the
  // simulator's output below.
  sim_.emplace(
      std::vector<std::string>{"--rate", "200", "--quic-port", "0", "--quic-ca-out", ca, "--seed", "7"});
  const auto quic_line = sim_->wait_for_line("QUIC listening on udp 127.0.0.1:", 10s);
  // ASSERT rather than EXPECT, because the optional is dereferenced next.
  ASSERT_TRUE(quic_line) << sim_->joined_output();
  const std::string quic_port = quic_line->substr(quic_line->find("127.0.0.1:") + 10);
  const std::string port = std::to_string(sim_->port());
  // The echo puts the exit status on the screen, and the sleep keeps the pane open long enough to
  // read it.
  tmux_.start("env SSL_CERT_FILE=" + shell_quoted(ca) + " HOME=" + shell_quoted(home_) +
              " TERM=tmux-256color " + shell_quoted(std::string(DEPTHWARDEN_BIN_DIR) + "/depthwarden-tui") +
              " aapl --protocol quic --quic-url quic://127.0.0.1:" + std::to_string(std::stoi(quic_port)) +
              " --luld-ws-url ws://127.0.0.1:" + port + "/api/ws/luld --luld-enabled --log-file " +
              shell_quoted(home_ + "/depthwarden-tui.log") + "; echo EXITED:$?; sleep 600");

  // These parts arrive independently, so one captured screen must hold them all before the checks
  // below look at it. The checks repeat some conditions to tell which part is missing.
  const std::string screen = tmux_.wait_screen([](const std::string& s) {
    return s.find("Apple Inc | Technology / Computers") != std::string::npos &&
           s.find("LULD: ▲") != std::string::npos && s.find("VWAP: ") != std::string::npos &&
           s.find("[") != std::string::npos;
  });
  EXPECT_NE(screen.find(" AAPL L2 | Depth: 15 | Spread: $"), std::string::npos);
  EXPECT_EQ(screen.find("DISCONNECTED"), std::string::npos);
  EXPECT_NE(screen.find("Apple Inc | Technology / Computers"), std::string::npos);
  EXPECT_NE(screen.find("LULD: ▲"), std::string::npos);
  // A ladder row of each side, a contributor line under a level, and a trade on the tape. (A bar
  // glyph is three bytes: it repeats as a group.)
  EXPECT_TRUE(std::regex_search(screen, std::regex(R"(\d+ +(?:█)+ +\d+\.\d\d │ \d+\.\d\d +(?:█)+ +\d+)")))
      << screen;
  // Size and venue may stand in either order, and IEX is padded to four characters.
  EXPECT_TRUE(std::regex_search(
      screen,
      std::regex(R"(\[(NSDQ|ARCA|EDGX|BATS|IEX |MEMX)\] \d+|\d+ \[(NSDQ|ARCA|EDGX|BATS|IEX |MEMX)\])")));
  EXPECT_TRUE(std::regex_search(screen, std::regex(R"(\d\d:\d\d:\d\d +\d+\.\d\d +\d+  [A-Z]+)")));
  const auto updates = screen.find("Updates: ");
  // Without this stop, npos + 9 would wrap round to 8 and a number would be parsed from unrelated
  // text.
  ASSERT_NE(updates, std::string::npos);
  EXPECT_GT(std::stoul(screen.substr(updates + 9)), 0u);

  tmux_.keys("q");
  tmux_.wait_for("EXITED:0");
  // Read only after EXITED:0, when the shutdown line has already been written.
  const std::string text = log();
  EXPECT_NE(text.find("L2 QUIC: authenticated and subscribed to AAPL"), std::string::npos);
  EXPECT_NE(text.find("L2 QUIC: shutdown signal for AAPL"), std::string::npos);
}

// Over QUIC the relay's refusal reaches the feed line and the log as over WebSocket.
TEST_F(QuicViewerTest, TheFeedLineSaysTheRelayRefusedTheSymbol) {
  const std::string ca = home_ + "/ca.pem";
  sim_.emplace(std::vector<std::string>{"--quic-port", "0", "--quic-ca-out", ca});
  const auto quic_line = sim_->wait_for_line("QUIC listening on udp 127.0.0.1:", 10s);
  ASSERT_TRUE(quic_line) << sim_->joined_output();
  const int quic_port = std::stoi(quic_line->substr(quic_line->find("127.0.0.1:") + 10));
  // The single quotes keep the shell from splitting the symbol or touching its $; the viewer shows
  // it upper-cased, as A B$%.
  tmux_.start("env SSL_CERT_FILE=" + shell_quoted(ca) + " HOME=" + shell_quoted(home_) +
              " TERM=tmux-256color " + shell_quoted(std::string(DEPTHWARDEN_BIN_DIR) + "/depthwarden-tui") +
              " 'a b$%' --protocol quic --quic-url quic://127.0.0.1:" + std::to_string(quic_port) +
              " --luld-ws-url ws://127.0.0.1:" + std::to_string(sim_->port()) + "/api/ws/luld --log-file " +
              shell_quoted(home_ + "/depthwarden-tui.log") + "; echo EXITED:$?; sleep 600");
  const auto screen = tmux_.wait_for(" ⚠ Feed: relay refused A B$%: subscribe needs a symbol (retrying)");
  EXPECT_NE(screen.find("DISCONNECTED"), std::string::npos);
  EXPECT_NE(
      log().find("ERROR depthwarden::quic_client: Failed to subscribe to market depth for A B$%: subscribe "
                 "needs a symbol"),
      std::string::npos);
  // Quitting must still end with status 0 while the subscription is being refused and retried.
  tmux_.keys("q");
  tmux_.wait_for("EXITED:0");
}

}  // namespace
