// End to end in tmux: the feed-health line as a user sees it, a sequence gap that the client resyncs
// (the relay's book ends on screen), `i` hiding and showing the line and `r` asking for a fresh book.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sim_process.hpp"
#include "sim_script.hpp"
#include "tmux_session.hpp"

namespace {

using depthwarden::testing::make_temp_dir;
using depthwarden::testing::read_text;
using depthwarden::testing::send_step;
using depthwarden::testing::shell_quoted;
using depthwarden::testing::SimProcess;
using depthwarden::testing::snapshot_row;
using depthwarden::testing::TmuxSession;
using Json = nlohmann::json;
using namespace std::chrono_literals;

Json snapshot(Json bids, Json asks) {
  return send_step(
      {{"type", "snapshot"}, {"symbol", "ABAT"}, {"bids", std::move(bids)}, {"asks", std::move(asks)}});
}

// First connection: a one-level book, then after a while a document numbered 7 (5 missed: among them
// the rows that made 3.42 the best bid). Second: the relay's book at subscribe. Third (after r): the
// book has moved on.
Json script() {
  const Json first = Json::array({{{"wait_text", "ABAT"}},
                                  snapshot(Json::array({snapshot_row(0, "bid", 3.41, 500, "NSDQ")}),
                                           Json::array({snapshot_row(0, "ask", 3.43, 400, "IEX")})),
                                  {{"wait_ms", 1500}},
                                  send_step({{"seq", 7},
                                             {"type", "depth"},
                                             {"symbol", "ABAT"},
                                             {"position", 1},
                                             {"operation", 1},
                                             {"side", "bid"},
                                             {"price", 3.41},
                                             {"size", 650},
                                             {"exchange", "NSDQ"}})});
  const Json second = Json::array({{{"wait_text", "ABAT"}},
                                   snapshot(Json::array({snapshot_row(0, "bid", 3.42, 300, "ARCA"),
                                                         snapshot_row(1, "bid", 3.41, 650, "NSDQ")}),
                                            Json::array({snapshot_row(0, "ask", 3.43, 400, "IEX")}))});
  const Json third = Json::array({{{"wait_text", "ABAT"}},
                                  snapshot(Json::array({snapshot_row(0, "bid", 3.40, 777, "EDGX")}),
                                           Json::array({snapshot_row(0, "ask", 3.44, 888, "MEMX")}))});
  return {{"l2", {first, second, third}}};
}

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = make_temp_dir(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "last screen:\n" << tmux_.screen() << "\nlog:\n" << read_text(log_path());
    std::filesystem::remove_all(home_);
  }
  std::string log_path() const { return home_ + "/depthwarden-tui.log"; }

  std::string home_;
  TmuxSession tmux_{120, 30};
};

TEST_F(HealthTest, AGapIsResyncedToTheRelaysBookAndTheKeysHideTheLineAndAskAgain) {
  const std::string script_path = home_ + "/script.json";
  std::ofstream(script_path) << script().dump();
  SimProcess sim({"--script", script_path});
  const std::string port = std::to_string(sim.port());
  const std::string program = std::string(DEPTHWARDEN_BIN_DIR) + "/depthwarden-tui";
  tmux_.start("env HOME=" + shell_quoted(home_) + " TERM=tmux-256color " + shell_quoted(program) +
              " ABAT --log-file " + shell_quoted(log_path()) + " --remote ws://127.0.0.1:" + port +
              "/api/ws/l2 --luld-ws-url ws://127.0.0.1:" + port + "/api/ws/luld; echo EXITED:$?; sleep 600");

  // The line under the status line, before the gap.
  const std::string endpoint = " ws 127.0.0.1:" + port + " | ";
  auto screen = tmux_.wait_for("│ ABAT L2 | Depth: 15 | Spread: $0.0200");
  EXPECT_NE(screen.find(endpoint), std::string::npos) << screen;
  EXPECT_NE(screen.find(" | gaps 0"), std::string::npos) << screen;

  // The gap: counted, resynced, and the relay's book on screen (3.42 best, 650 at 3.41).
  screen = tmux_.wait_for("gaps 1 (5 missed) | resyncs 1");
  screen = tmux_.wait_for("      300      █████     3.42 │ 3.43     ███████    400");
  EXPECT_NE(screen.find("      650 ██████████     3.41 │"), std::string::npos) << screen;
  EXPECT_NE(screen.find("│ ABAT L2 | Depth: 15 | Spread: $0.0100"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("reconnects"), std::string::npos) << "a resync is no lost connection";
  EXPECT_NE(read_text(log_path()).find("INFO depthwarden::ws_client: L2 WS resync after gap (last=1, got=7)"),
            std::string::npos);
  EXPECT_NE(read_text(log_path())
                .find("WARN depthwarden::ws_client: L2 seq gap: 5 messages missed (last=1, got=7)"),
            std::string::npos);

  // i hides the line, and shows it again.
  tmux_.keys("i");
  tmux_.wait_gone(endpoint);
  tmux_.keys("i");
  tmux_.wait_for(endpoint);

  // r: a fresh book by hand.
  tmux_.keys("r");
  screen = tmux_.wait_for("gaps 1 (5 missed) | resyncs 2");
  screen = tmux_.wait_for("      777  █████████     3.40 │ 3.44     ██████████ 888");
  EXPECT_EQ(screen.find("3.42"), std::string::npos) << screen;
  EXPECT_NE(read_text(log_path()).find("L2 WS resync asked for by hand"), std::string::npos);

  tmux_.keys("q");
  tmux_.wait_for("EXITED:0");
}

}  // namespace
