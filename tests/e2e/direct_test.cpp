// End to end in the direct mode: the real program in tmux against the simulator's TWS endpoint.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../support/sim_process.hpp"
#include "../support/tmux_session.hpp"

namespace {

using namespace std::chrono_literals;
using depthwarden::testing::make_temp_dir;
using depthwarden::testing::read_text;
using depthwarden::testing::shell_quoted;
using depthwarden::testing::SimProcess;
using depthwarden::testing::TmuxSession;
using Json = nlohmann::json;

std::uint16_t tws_port(SimProcess& sim) {
  const auto line = sim.wait_for_line("TWS API on 127.0.0.1:", 10s);
  if (!line) throw std::runtime_error("no TWS endpoint");
  return static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
}

// One TWS session: a company record, three depth rows (the second insert at the top shifts the first
// down), a day volume, an RT Volume record and a later day volume, and one trade at 09:30:05 UTC.
Json scripted_session() {
  Json contract = Json::array({"10",         "$contract_data",
                               "AAPL",       "STK",
                               "",           "",
                               "0",          "",
                               "SMART",      "USD",
                               "AAPL",       "NMS",
                               "NMS",        "265598",
                               "0.01",       "",
                               "LMT,MKT",    "SMART,NYSE",
                               "1",          "0",
                               "APPLE INC",  "NASDAQ",
                               "",           "Technology",
                               "Computers",  "Computers",
                               "US/Eastern", "",
                               "",           "",
                               "",           "1",
                               "ISIN",       "US0378331005",
                               "1",          "",
                               "",           "26",
                               "",           "COMMON",
                               "0.0001",     "0.0001",
                               "100",        "0"});
  return Json::array({Json::array({
      {{"wait_request", "depth"}},
      {{"wait_request", "trades"}},
      {{"wait_request", "market_data"}},
      {{"wait_request", "contract_data"}},
      {{"send", contract}},
      {{"send", {"52", "1", "$contract_data"}}},
      {{"send", {"13", "1", "$depth", "0", "NSDQ", "0", "1", "10.50", "300", "1"}}},
      {{"send", {"13", "1", "$depth", "0", "ARCA", "0", "1", "10.51", "200", "1"}}},
      {{"send", {"13", "1", "$depth", "0", "IEX", "0", "0", "10.53", "400", "1"}}},
      {{"send", {"2", "6", "$market_data", "8", "1500000"}}},
      {{"send", {"46", "6", "$market_data", "48", "10.52;100;1767605405000;1500000;10.25;true"}}},
      {{"send", {"2", "6", "$market_data", "8", "1500100"}}},
      {{"send", {"99", "$trades", "2", "1767605405", "10.52", "100", "0", "NSDQ", ""}}},
  })});
}

class DirectTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = make_temp_dir(); }
  void TearDown() override {
    if (HasFailure() && sim_) std::cerr << "last screen:\n" << tmux_.screen() << "\nlog:\n" << log();
    std::filesystem::remove_all(home_);
  }

  // The simulator with its TWS endpoint on `on_port` (0: any free port); port_ is the one it took.
  void start_sim(std::vector<std::string> args, std::uint16_t on_port = 0) {
    args.insert(args.end(), {"--port", "0", "--tws-port", std::to_string(on_port), "--events"});
    sim_ = std::make_unique<SimProcess>(args);
    port_ = tws_port(*sim_);
  }

  void start_program(const std::string& options) {
    const std::string program = std::string(DEPTHWARDEN_BIN_DIR) + "/depthwarden-tui";
    tmux_.start("env HOME=" + shell_quoted(home_) + " TERM=tmux-256color " + shell_quoted(program) +
                " aapl --luld-ws-url ws://127.0.0.1:1/api/ws/luld --log-file " + shell_quoted(log_path()) +
                " " + options + "; echo EXITED:$?; sleep 600");
  }

  std::string log_path() const { return home_ + "/depthwarden-tui.log"; }
  std::string log() const { return read_text(log_path()); }

  std::string home_;
  std::unique_ptr<SimProcess> sim_;
  std::uint16_t port_ = 0;
  TmuxSession tmux_;
};

TEST_F(DirectTest, ShowsTheBrokerBookTapeVolumeAndCompany) {
  const std::string script = home_ + "/tws.json";
  std::ofstream(script) << scripted_session().dump();
  start_sim({"--tws-script", script});
  start_program("--direct --host 127.0.0.1 --port " + std::to_string(port_) + " --client-id 7");

  // Three TWS rows became four position-keyed updates (the shift moved NSDQ to row 1).
  auto screen = tmux_.wait_for(" AAPL L2 | Depth: 15 | Spread: $0.0200 | Updates: 4", 15s);
  screen = tmux_.wait_for("09:30:05");
  screen = tmux_.wait_for(" APPLE INC | Technology / Computers");
  EXPECT_NE(screen.find("VWAP: 10.25"), std::string::npos) << screen;  // kept after the later volume tick
  EXPECT_NE(screen.find("Vol: 1.5M"), std::string::npos);
  EXPECT_NE(screen.find("10.51"), std::string::npos);
  EXPECT_NE(screen.find("10.50"), std::string::npos);
  EXPECT_NE(screen.find("10.53"), std::string::npos);

  tmux_.keys("q");
  tmux_.wait_for("EXITED:0");
  const std::string text = log();
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  for (const std::string& line :
       {"Connecting to IBKR at " + address + " (client_id=7)", "Connected to IBKR at " + address,
        std::string("Subscribing to market depth for AAPL (10 rows, smart_depth=true)"),
        std::string("Subscribing to tick-by-tick trades for AAPL"),
        std::string("Subscribing to RT Volume for AAPL"),
        std::string("Market depth subscription active for AAPL"),
        std::string("AAPL: APPLE INC | Technology / Computers")}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The program has exited: the release of the connection is in the log.
  EXPECT_NE(text.find("IBKR direct connection released for AAPL"), std::string::npos);
}

// The direct tape's times are in the zone of --time-zone: the trade at 09:30:05 UTC is 04:30:05 in New York.
TEST_F(DirectTest, TheTapesTimesAreInTheTimeZone) {
  const std::string script = home_ + "/tws.json";
  std::ofstream(script) << scripted_session().dump();
  start_sim({"--tws-script", script});
  start_program("--direct --host 127.0.0.1 --port " + std::to_string(port_) +
                " --time-zone America/New_York");
  const auto screen = tmux_.wait_for(" 04:30:05 ", 15s);
  EXPECT_EQ(screen.find("09:30:05"), std::string::npos) << screen;
  tmux_.keys("q");
  tmux_.wait_for("EXITED:0");
}

TEST_F(DirectTest, SavedDirectProtocolAndDeniedDepth) {
  start_sim({"--tws-deny-depth", "--rate", "50"});
  std::filesystem::create_directories(home_ + "/.config/quorvane");
  std::ofstream(home_ + "/.config/quorvane/depthwarden-tui.json")
      << Json{{"host", "127.0.0.1"}, {"port", port_}, {"protocol", "direct"}}.dump();
  start_program("");
  auto screen = tmux_.wait_for(" AAPL L2 | DISCONNECTED", 15s);
  // Trades and volume go on without depth.
  auto vwap_shown = [](const std::string& s) {
    return s.find("VWAP: ") != std::string::npos && s.find("VWAP: 0.00") == std::string::npos;
  };
  screen = tmux_.wait_screen(vwap_shown, 15s);
  EXPECT_TRUE(vwap_shown(screen)) << screen;
  EXPECT_NE(screen.find(" AAPL L2 | DISCONNECTED"), std::string::npos);
  EXPECT_NE(log().find("Depth error for AAPL: TWS error 354"), std::string::npos);
  // Why, without a promise to retry: the direct feed does not reconnect.
  EXPECT_NE(screen.find(" ⚠ Feed: TWS error 354: Requested market data"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("retrying"), std::string::npos) << screen;
  tmux_.keys("q");
  tmux_.wait_for("EXITED:0");
}

// TWS loses its link to IB and gets it back: DISCONNECTED with TWS's words while it is lost, live
// again after, on the same socket.
TEST_F(DirectTest, TwsLinkLostAndRestoredOnTheSameSocket) {
  start_sim({"--rate", "50", "--tws-codes", "3:1100,6:1102"});
  start_program("--direct --host 127.0.0.1 --port " + std::to_string(port_));
  auto screen = tmux_.wait_for(" AAPL L2 | Depth: ", 15s);
  screen = tmux_.wait_for(" AAPL L2 | DISCONNECTED", 10s);
  EXPECT_NE(screen.find(" ⚠ Feed: TWS lost its link to IB: Connectivity between IB and"), std::string::npos)
      << screen;
  screen = tmux_.wait_for(" AAPL L2 | Depth: ", 10s);
  EXPECT_EQ(screen.find("TWS lost its link"), std::string::npos) << screen;
  tmux_.keys("q");
  tmux_.wait_for("EXITED:0");
  EXPECT_EQ(sim_->wait_for_lines(R"("event":"connected")", 2, 0ms), std::nullopt) << "one socket throughout";
}

TEST_F(DirectTest, AllTenClientIdsTakenNamesTheRange) {
  start_sim({"--tws-ids-in-use", "1100,1101,1102,1103,1104,1105,1106,1107,1108,1109"});
  start_program("--direct --host 127.0.0.1 --port " + std::to_string(port_));
  const auto screen = tmux_.wait_for("EXITED:1");
  EXPECT_NE(screen.find("Error: client ids 1100–1109 are in use"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Caused by:"), std::string::npos) << screen;
  EXPECT_NE(screen.find("    TWS error 326: Unable to connect as the client id is already in use."),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("L2 Book"), std::string::npos);
}

TEST_F(DirectTest, TwsNotListeningEndsBeforeTheScreen) {
  std::uint16_t port = 0;
  {
    SimProcess probe({"--port", "0"});  // a port that nothing listens on once it is gone
    port = probe.port();
  }
  start_program("--direct --host 127.0.0.1 --port " + std::to_string(port));
  const auto screen = tmux_.wait_for("EXITED:1");
  EXPECT_NE(
      screen.find("Error: Cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused"),
      std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("L2 Book"), std::string::npos);
}

// With the watchdog on, TWS that is down keeps the screen instead of ending the program: at the start,
// and when the user switches symbol while TWS is gone again; each time the book comes once TWS is back
// on its port.
TEST_F(DirectTest, WatchdogWaitsForTwsAtTheStartAndThroughASymbolSwitch) {
  start_sim({});  // only to learn a port, which nothing listens on once it is stopped
  const std::uint16_t port = port_;
  sim_.reset();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  start_program("--direct --host 127.0.0.1 --port " + std::to_string(port) + " --direct-reconnect 1");
  auto screen =
      tmux_.wait_for(" ⚠ Feed: Cannot connect to " + address + ": Connection refused (retrying)", 15s);
  EXPECT_NE(screen.find(" AAPL L2 | DISCONNECTED"), std::string::npos) << screen;

  start_sim({"--rate", "50"}, port);
  tmux_.wait_for(" AAPL L2 | Depth: 15 | Spread: ", 15s);

  sim_->kill_now();
  tmux_.wait_for(" AAPL L2 | DISCONNECTED", 10s);
  tmux_.keys("/");
  tmux_.wait_for(" Change Symbol ");
  tmux_.keys("msft");
  tmux_.key("Enter");
  screen = tmux_.wait_for(" ⚠ Feed: Cannot connect to " + address + ": Connection refused (retrying)", 10s);
  EXPECT_NE(screen.find(" MSFT L2 | DISCONNECTED"), std::string::npos) << screen;

  start_sim({"--rate", "50"}, port);
  tmux_.wait_for(" MSFT L2 | Depth: 15 | Spread: ", 15s);
  tmux_.keys("q");
  tmux_.wait_for("EXITED:0");
  const std::string text = log();
  for (const std::string& line :
       {"Direct IBKR mode: " + address + " (client_id=1100, reconnecting every 1s)",
        "IBKR connect failed (" + address + "): Cannot connect to " + address + ": Connection refused",
        std::string("IBKR disconnected for AAPL, reconnecting in 1s..."),
        std::string("Switching symbol: AAPL -> MSFT"),
        std::string("IBKR direct connection released for MSFT")}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
