// End to end on a plain 80 x 24 terminal: what a new user sees when the relay reconnects, when a
// connection carries another symbol's documents, when the feed cannot connect, and when the settings
// form cannot save.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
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

Json trade(const char* symbol, const char* time, double price, int size) {
  return send_step({{"type", "trade"},
                    {"symbol", symbol},
                    {"time", time},
                    {"price", price},
                    {"size", size},
                    {"exchange", "ARCA"}});
}

// First connection: a five-level book, another symbol's trade and company in between, a company name
// that tries to reorder the screen; then the relay closes. Second connection: a different, smaller book.
Json script() {
  const Json first = Json::array({
      {{"wait_text", "ABAT"}},
      send_step({{"type", "snapshot"},
                 {"symbol", "ABAT"},
                 {"bids",
                  {snapshot_row(0, "bid", 3.41, 500, "NSDQ"), snapshot_row(1, "bid", 3.40, 1000, "EDGX"),
                   snapshot_row(2, "bid", 3.39, 200, "BATS"), snapshot_row(3, "bid", 3.38, 300, "ARCA"),
                   snapshot_row(4, "bid", 3.37, 700, "IEX")}},
                 {"asks",
                  {snapshot_row(0, "ask", 3.43, 401, "IEX"), snapshot_row(1, "ask", 3.44, 802, "MEMX"),
                   snapshot_row(2, "ask", 3.45, 203, "NSDQ"), snapshot_row(3, "ask", 3.46, 104, "ARCA"),
                   snapshot_row(4, "ask", 3.47, 905, "EDGX")}}}),
      trade("MSFT", "09:30:00", 412.34, 77),
      send_step({{"type", "contract_info"},
                 {"symbol", "MSFT"},
                 {"long_name", "Microsoft Corp"},
                 {"industry", "Tech"},
                 {"category", "Software"}}),
      send_step({{"type", "contract_info"},
                 {"symbol", "abat"},
                 {"long_name", "Battery \u202Eoc"},
                 {"industry", "Industrial"},
                 {"category", "Energy"}}),
      trade("ABAT", "09:30:01", 3.42, 100),
      {{"wait_ms", 2500}},
      {{"close", true}},
  });
  const Json second = Json::array({
      {{"wait_text", "ABAT"}},
      send_step({{"type", "snapshot"},
                 {"symbol", "ABAT"},
                 {"bids", {snapshot_row(0, "bid", 2.10, 111, "NSDQ")}},
                 {"asks", {snapshot_row(0, "ask", 2.20, 222, "IEX")}}}),
  });
  return {{"l2", {first, second}}};
}

class RelaySessionTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = make_temp_dir(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "last screen:\n" << tmux_.screen();
    std::filesystem::remove_all(home_);
  }

  // The program in the 80 x 24 session; `env` and `options` come first and last on its command line.
  void start(const std::string& env, const std::string& options) { start_in(tmux_, env, options, "abat"); }
  void start_in(TmuxSession& session, const std::string& env, const std::string& options,
                const std::string& symbol) {
    const std::string program = std::string(DEPTHWARDEN_BIN_DIR) + "/depthwarden-tui";
    session.start("env " + env + " TERM=tmux-256color " + shell_quoted(program) + " " + shell_quoted(symbol) +
                  " --log-level debug --log-file " + shell_quoted(log_path()) + " " + options +
                  "; echo EXITED:$?; sleep 600");
  }

  std::string log_path() const { return home_ + "/depthwarden-tui.log"; }
  std::string log() const { return read_text(log_path()); }

  std::string home_;
  TmuxSession tmux_{80, 24};
};

TEST_F(RelaySessionTest, ReconnectStartsANewBookAndOtherSymbolsStayOut) {
  const std::string script_path = home_ + "/script.json";
  std::ofstream(script_path) << script().dump();
  SimProcess sim({"--script", script_path});
  const std::string port = std::to_string(sim.port());
  start("HOME=" + shell_quoted(home_), "--remote ws://127.0.0.1:" + port +
                                           "/api/ws/l2 --luld-ws-url ws://127.0.0.1:" + port +
                                           "/api/ws/luld --chart --depth 5");

  auto screen = tmux_.wait_for(" ABAT L2 | Depth: 5 | Spread: $0.0200 | Updates: 10");
  tmux_.wait_for(" 09:30:01");
  screen = tmux_.screen();
  // At 80 columns every ladder row is whole: each ask size is on screen, at the end of its row.
  for (const char* ask : {" 401", " 802", " 203", " 104", " 905"}) {
    EXPECT_NE(screen.find(ask), std::string::npos) << ask;
  }
  // The other symbol's trade and company are nowhere; the bidi control is drawn as a stand-in.
  EXPECT_EQ(screen.find("412.34"), std::string::npos);
  EXPECT_EQ(screen.find("Microsoft"), std::string::npos);
  EXPECT_NE(screen.find(" Battery \xEF\xBF\xBDoc | Industrial / Energy"), std::string::npos);
  EXPECT_NE(log().find("Ignoring documents for MSFT on the ABAT feed"), std::string::npos) << log();

  // The relay closes; after the reconnection only the new connection's rows are shown.
  tmux_.wait_for(" ABAT L2 | DISCONNECTED");
  screen = tmux_.wait_for(" ABAT L2 | Depth: 5 | Spread: $0.1000 | Updates: 12", 15s);
  for (const char* fresh : {" 111", " 2.10 │ 2.20", " 222"}) {
    EXPECT_NE(screen.find(fresh), std::string::npos) << fresh;
  }
  for (const char* old_price : {"3.41", "3.40", "3.43", "3.47"}) {
    EXPECT_EQ(screen.find(old_price), std::string::npos) << old_price;
  }

  tmux_.keys("q");
  tmux_.wait_for("EXITED:0");
}

TEST_F(RelaySessionTest, TheScreenSaysWhyTheFeedIsDisconnected) {
  // Nothing listens on port 1 of the loopback address.
  start("HOME=" + shell_quoted(home_),
        "--remote ws://127.0.0.1:1/api/ws/l2 --luld-ws-url ws://127.0.0.1:1/x --luld-enabled");
  // The reason names the URL; at 80 columns it loses its middle, so that its end stays in sight.
  const auto screen = tmux_.wait_for(" ⚠ Feed: Cannot connec…ction refused (retrying)");
  EXPECT_NE(
      read_text(log_path()).find("L2 WS connect failed (ws://127.0.0.1:1/api/ws/l2): Connection refused"),
      std::string::npos);
  EXPECT_NE(screen.find(" ABAT L2 | DISCONNECTED"), std::string::npos);
  // The LULD feed's first attempt fails too, and its line says why.
  tmux_.wait_for(" LULD: connecting... (Connection refused)");
  tmux_.keys("q");
  tmux_.wait_for("EXITED:0");
}

// The relay refuses a symbol with a blank: the feed line gives its reason with the symbol asked for,
// instead of "Waiting for data..." under a connected status, and the log has the ERROR line. (A
// terminal wide enough for the whole line: at 80 columns its middle gives way.)
TEST_F(RelaySessionTest, TheFeedLineSaysTheRelayRefusedTheSymbol) {
  SimProcess sim(std::vector<std::string>{});
  const std::string port = std::to_string(sim.port());
  TmuxSession wide(120, 24);
  start_in(
      wide, "HOME=" + shell_quoted(home_),
      "--remote ws://127.0.0.1:" + port + "/api/ws/l2 --luld-ws-url ws://127.0.0.1:" + port + "/api/ws/luld",
      "a b$%");
  const auto screen = wide.wait_for(" ⚠ Feed: relay refused A B$%: subscribe needs a symbol (retrying)");
  EXPECT_NE(screen.find("DISCONNECTED"), std::string::npos);
  EXPECT_NE(
      log().find("ERROR depthwarden::ws_client: Failed to subscribe to market depth for A B$%: subscribe "
                 "needs a symbol"),
      std::string::npos)
      << log();
  wide.keys("q");
  wide.wait_for("EXITED:0");
}

TEST_F(RelaySessionTest, TheSettingsFormSaysWhyItDidNotSave) {
  // HOME is a file: no settings folder can be made under it.
  const std::string home_file = home_ + "/not-a-folder";
  std::ofstream(home_file) << "x";
  start("HOME=" + shell_quoted(home_file),
        "--remote ws://127.0.0.1:1/api/ws/l2 --luld-ws-url ws://127.0.0.1:1/x");
  tmux_.wait_for(" ABAT L2 | DISCONNECTED");
  tmux_.keys("o");
  tmux_.wait_for(" Settings ");
  for (int i = 0; i < 4; ++i) tmux_.key("Tab");  // to the port, which holds the default 30401
  for (int i = 0; i < 5; ++i) tmux_.key("BSpace");
  tmux_.keys("99999");
  tmux_.key("Enter");
  tmux_.wait_for("  Port must be a number from 0 to 65535");
  for (int i = 0; i < 5; ++i) tmux_.key("BSpace");
  tmux_.keys("7497");
  tmux_.key("Enter");
  const auto screen = tmux_.wait_for("  Could not save settings: Not a directory");
  EXPECT_NE(screen.find("7497"), std::string::npos) << "the edits are kept";
  tmux_.key("Escape");
  tmux_.wait_gone(" Settings ");
  tmux_.keys("q");
  tmux_.wait_for("EXITED:0");
}

}  // namespace
