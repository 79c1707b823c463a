// The broker feed's streams against the simulator's TWS endpoint: scripted sequences with exact
// expectations (row shifts, the 317 reset, the VWAP/volume pairing, bad messages, a socket closed
// mid-stream), the live endpoint, a refused depth request, and what shutdown does.

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "broker/ibkr.hpp"
#include "broker/ibkr_client.hpp"
#include "broker_fixture.hpp"
#include "core/book.hpp"

namespace depthwarden::ibkr {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::LogLines;
using testing::Runtime;
using testing::TwsSim;

class ScriptFile {
 public:
  explicit ScriptFile(const std::string& json)
      : path_(std::filesystem::temp_directory_path() /
              ("tws-script-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".json")) {
    std::ofstream(path_) << json;
  }
  ~ScriptFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Everything a receiver delivers until its channel ends.
template <class T>
asio::awaitable<std::vector<T>> drain(async::Receiver<T>& receiver) {
  std::vector<T> items;
  for (;;) {
    std::optional<T> item = co_await receiver.receive();
    if (!item) co_return items;
    items.push_back(std::move(*item));
  }
}

std::string describe(const book::DepthUpdate& u) {
  const char* op = u.operation == book::DepthOperation::Insert   ? "ins"
                   : u.operation == book::DepthOperation::Update ? "upd"
                                                                 : "del";
  return std::string(u.side == book::Side::Bid ? "bid " : "ask ") + op + " " + std::to_string(u.position) +
         (u.operation == book::DepthOperation::Delete ? ""
                                                      : " " + u.market_maker + " " + std::to_string(u.size));
}

constexpr const char* k_scripted_session = R"([[
  {"wait_request": "depth"}, {"wait_request": "trades"}, {"wait_request": "market_data"},
  {"wait_request": "contract_data"},
  {"send": ["52", "1", "$contract_data"]},
  {"send": ["13", "1", "$depth", "0", "NSDQ", "0", "1", "10.5", "100", "1"]},
  {"send": ["13", "1", "$depth", "0", "ARCA", "0", "1", "10.6", "200", "1"]},
  {"send": ["777", "1", "whatever"]},
  {"send": ["13", "1", "$depth", "0", "ARCA", "1", "1", "10.6", "abc", "1"]},
  {"send": ["13", "1", "$depth", "1", "NS\nDQ", "1", "1", "10.5", "150.7", "1", "extra", "fields"]},
  {"send": ["2", "6", "$market_data", "8", "1500000", "extra"]},
  {"send": ["46", "6", "$market_data", "48", "701.25;1;1;1500000;701.25;true"]},
  {"send": ["2", "6", "$market_data", "8", "1500100"]},
  {"send": ["46", "6", "$market_data", "48", "1;1;1;1;not-a-number;true"]},
  {"send": ["2", "6", "$market_data", "5", "9"]},
  {"send": ["99", "$trades", "2", "1", "10.5", "100", "0", "NSDQ", ""]},
  {"send": ["4", "2", "$depth", "317", "Market depth data has been RESET.", ""]},
  {"send": ["13", "1", "$depth", "0", "IEX", "0", "0", "10.7", "300", "1"]},
  {"wait_ms": 300},
  {"close": true}
]])";

TEST(BrokerStreams, ScriptedSessionEndToEnd) {
  auto log = LogLines::install();
  ScriptFile script(k_scripted_session);
  TwsSim sim({"--tws-script", script.path()});
  Runtime runtime;
  auto [stop, shutdown] = async::make_watch(false);
  auto handle = runtime.run(connect(runtime.executor(), "127.0.0.1", sim.port, 1100));
  auto depth = subscribe_depth(handle, "TEST", 10, shutdown);
  auto trades = subscribe_trades(handle, "TEST", shutdown);
  auto volume = subscribe_rtvolume(handle, "TEST", shutdown);
  auto company = runtime.run(fetch_company_info(handle, "TEST"));
  handle.reset();

  EXPECT_FALSE(company);
  EXPECT_TRUE(log->wait_for("warn No contract details found for TEST"));

  const auto updates = runtime.run(drain(depth.receiver));
  const std::int64_t drained_us = feed::receive_time_us();
  // Every record carries its market time: the receive time of its batch of messages.
  for (const auto& u : updates) {
    EXPECT_GT(u.time_us, drained_us - 60'000'000);
    EXPECT_LE(u.time_us, drained_us);
  }
  std::vector<std::string> seen;
  for (const auto& u : updates) seen.push_back(describe(u));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"bid ins 0 NSDQ 100",
                                      // The insert at the top moves NSDQ down a row.
                                      "bid upd 0 ARCA 200", "bid ins 1 NSDQ 100",
                                      // The malformed row was skipped; the update of row 1 keeps its extra
                                      // fields out and its market maker off the screen's control characters.
                                      "bid upd 1 NSDQ 150",
                                      // 317: every held row deleted, then the new rows.
                                      "bid del 0", "bid del 1", "ask ins 0 IEX 300"}));
  book::L2Book book("TEST");
  for (const auto& u : updates) book.apply_update(u);
  EXPECT_TRUE(book.bids.empty());
  ASSERT_EQ(book.asks.size(), 1u);

  const auto prints = runtime.run(drain(trades));
  ASSERT_EQ(prints.size(), 1u);
  EXPECT_GT(prints[0].time_us, drained_us - 60'000'000);
  EXPECT_LE(prints[0].time_us, feed::receive_time_us());
  EXPECT_EQ(prints[0].time, "00:00:01");
  EXPECT_EQ(prints[0].exchange, "NSDQ");
  EXPECT_EQ(prints[0].size, 100);

  // Every record carries the latest of both values: VWAP stays after a later day-volume tick.
  const auto records = runtime.run(drain(volume));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].total_volume, 1500000);
  EXPECT_EQ(records[0].vwap, 0);  // no VWAP known yet
  EXPECT_EQ(records[1].total_volume, 1500000);
  EXPECT_EQ(records[1].vwap, 701.25);
  EXPECT_EQ(records[2].total_volume, 1500100);
  EXPECT_EQ(records[2].vwap, 701.25);

  EXPECT_FALSE(*depth.connected);
  // The reason the screen shows: set before the flag went false.
  EXPECT_EQ(depth.failure->get(), "TWS connection ended: closed by TWS");
  EXPECT_TRUE(log->wait_for("warn Market depth stream ended for TEST"));
  EXPECT_TRUE(log->wait_for("warn Trade tick stream ended for TEST"));
  EXPECT_TRUE(log->wait_for("warn RT Volume stream ended for TEST"));
  EXPECT_TRUE(log->wait_for("warn Depth reset for TEST: TWS error 317: Market depth data has been RESET."));
  EXPECT_TRUE(log->wait_for("warn TWS connection ended: closed by TWS"));
  const auto all = log->lines();
  const auto skipped = std::count_if(all.begin(), all.end(), [](const std::string& l) {
    return l.starts_with("warn Skipped a malformed TWS message (id 13)");
  });
  EXPECT_EQ(skipped, 1);
}

TEST(BrokerStreams, DeniedDepthLeavesTradesAndVolumeRunning) {
  auto log = LogLines::install();
  TwsSim sim({"--tws-deny-depth", "--rate", "200"});
  Runtime runtime;
  auto [stop, shutdown] = async::make_watch(false);
  auto handle = runtime.run(connect(runtime.executor(), "127.0.0.1", sim.port, 1100));
  auto depth = subscribe_depth(handle, "AAPL", 10, shutdown);
  auto trades = subscribe_trades(handle, "AAPL", shutdown);
  auto volume = subscribe_rtvolume(handle, "AAPL", shutdown);
  handle.reset();

  EXPECT_TRUE(runtime.run(drain(depth.receiver)).empty());
  EXPECT_FALSE(*depth.connected);
  EXPECT_EQ(depth.failure->get(),
            "TWS error 354: Requested market data is not subscribed.Delayed market data is not "
            "available.NASDAQ TotalView/DEEP");
  EXPECT_TRUE(
      log->wait_for("warn Depth error for AAPL: TWS error 354: Requested market data is not "
                    "subscribed.Delayed market data is not "
                    "available.NASDAQ TotalView/DEEP"));
  EXPECT_TRUE(log->wait_for("warn Market depth stream ended for AAPL"));
  // Trades and RT Volume keep coming.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(runtime.run(trades.receive()));
    EXPECT_TRUE(runtime.run(volume.receive()));
  }
  // The stop ends both streams: their channels close (the tasks are done before the runtime goes).
  stop.set(true);
  runtime.run(drain(trades));
  runtime.run(drain(volume));
}

TEST(BrokerStreams, LiveFeedThenShutdownCancelsEveryRequest) {
  auto log = LogLines::install();
  TwsSim sim({"--rate", "500", "--tws-reset-every", "50"});
  Runtime runtime;
  auto [stop, shutdown] = async::make_watch(false);
  ibkr_client::Settings settings{"127.0.0.1", sim.port, 1100, 10};
  auto feed = runtime.run(ibkr_client::subscribe(runtime.executor(), "AAPL", settings, shutdown));
  EXPECT_TRUE(*feed.connected);

  // The book holds exactly what TWS's row lists hold: at most 10 rows per side, positions 0..n-1, in
  // price order, through inserts, deletes, shifts and resets.
  book::L2Book book("AAPL");
  auto take_depth = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 400; ++i) {
      std::optional<book::DepthUpdate> u = co_await feed.receivers.depth.receive();
      if (!u) co_return;
      book.apply_update(std::move(*u));
    }
  };
  runtime.run(take_depth());
  EXPECT_TRUE(
      log->wait_for("warn Depth reset for AAPL: TWS error 317: Market depth data has been RESET. Please "
                    "empty deep book contents before applying any new entries."));
  for (const auto* side : {&book.bids, &book.asks}) {
    EXPECT_LE(side->size(), 10u);
    for (const auto& [position, row] : *side) EXPECT_LT(position, 10);
  }

  auto company = runtime.run(feed.receivers.company.receive());
  ASSERT_TRUE(company && *company);
  EXPECT_FALSE((*company)->long_name.empty());
  auto trade = runtime.run(feed.receivers.trades.receive());
  ASSERT_TRUE(trade);
  EXPECT_EQ(trade->time.size(), 8u);
  std::optional<feed::RtVolumeUpdate> v;
  ASSERT_TRUE(eventually([&] {
    v = runtime.run(feed.receivers.rt_volume.receive());
    return v && v->vwap > 0 && v->total_volume > 0;
  }));

  stop.set(true);
  EXPECT_TRUE(log->wait_for("info IBKR direct connection released for AAPL"));
  // All three channels close without another item being needed, and TWS sees the three cancels.
  runtime.run(drain(feed.receivers.depth));
  runtime.run(drain(feed.receivers.trades));
  runtime.run(drain(feed.receivers.rt_volume));
  EXPECT_FALSE(*feed.connected);
  EXPECT_EQ(feed.failure->get(), "") << "the run's own stop is no failure";
  for (const auto* cancel : {R"("id":11)", R"("id":98)", R"("id":2,)"}) {
    EXPECT_TRUE(sim.process.wait_for_line(cancel, std::chrono::seconds(5))) << cancel;
  }
  EXPECT_TRUE(sim.process.wait_for_line(R"("event":"closed")", std::chrono::seconds(5)));
  // Our own orderly close is not reported as TWS ending the connection.
  for (const auto& line : log->lines()) EXPECT_FALSE(line.starts_with("warn TWS connection ended")) << line;
}

TEST(BrokerStreams, ConnectionErrorIsReturnedBeforeAnyTask) {
  auto log = LogLines::install();
  TwsSim sim({"--tws-server-version", "175"});
  Runtime runtime;
  auto [stop, shutdown] = async::make_watch(false);
  ibkr_client::Settings settings{"127.0.0.1", sim.port, 1100, 10};
  EXPECT_THROW(runtime.run(ibkr_client::subscribe(runtime.executor(), "AAPL", settings, shutdown)),
               std::runtime_error);
  for (const auto& line : log->lines()) EXPECT_EQ(line.find("Subscribing"), std::string::npos) << line;
}

}  // namespace
}  // namespace depthwarden::ibkr
