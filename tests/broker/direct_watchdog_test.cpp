// The direct feed with the watchdog on, against the simulator's TWS endpoint stopped and started again
// on the same port: a start while TWS is down, the connection once it is up, and the way back after TWS
// went away, on a new book.

#include "broker/direct_watchdog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker_fixture.hpp"

namespace depthwarden::direct_watchdog {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::LogLines;
using testing::Runtime;
using testing::SimProcess;

// The simulator playing TWS on `port` (0: any free port).
struct Tws {
  explicit Tws(std::uint16_t wanted)
      : process({"--port", "0", "--tws-port", std::to_string(wanted), "--rate", "200", "--events"}) {
    const auto line = process.wait_for_line("TWS API on 127.0.0.1:", 10s);
    if (!line) throw std::runtime_error("no TWS endpoint: " + process.joined_output());
    port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  }
  SimProcess process;
  std::uint16_t port = 0;
};

// What the feed delivered, taken as the run's forwarders take it (so no channel fills up and stalls a
// stream); `ended` once every channel has closed.
struct Delivered {
  std::mutex mutex;
  std::vector<book::DepthOperation> depth;
  int trades = 0;
  int companies = 0;
  int ended = 0;

  template <class F>
  auto read(F f) {
    std::lock_guard lock(mutex);
    return f(*this);
  }
};

template <class T, class OnItem>
asio::awaitable<void> take_all(async::Receiver<T> receiver, std::shared_ptr<Delivered> seen, OnItem on_item) {
  while (std::optional<T> item = co_await receiver.receive()) {
    std::lock_guard lock(seen->mutex);
    on_item(*seen, *item);
  }
  std::lock_guard lock(seen->mutex);
  ++seen->ended;
}

std::shared_ptr<Delivered> take_everything(asio::any_io_executor executor, feed::FeedReceivers receivers) {
  auto seen = std::make_shared<Delivered>();
  asio::co_spawn(executor,
                 take_all(std::move(receivers.depth), seen,
                          [](Delivered& d, const book::DepthUpdate& u) { d.depth.push_back(u.operation); }),
                 asio::detached);
  asio::co_spawn(executor,
                 take_all(std::move(receivers.trades), seen, [](Delivered& d, const auto&) { ++d.trades; }),
                 asio::detached);
  asio::co_spawn(executor, take_all(std::move(receivers.rt_volume), seen, [](Delivered&, const auto&) {}),
                 asio::detached);
  asio::co_spawn(
      executor,
      take_all(std::move(receivers.company), seen,
               [](Delivered& d, const std::optional<feed::CompanyInfo>& c) { d.companies += c ? 1 : 0; }),
      asio::detached);
  asio::co_spawn(executor, take_all(std::move(receivers.status), seen, [](Delivered&, const auto&) {}),
                 asio::detached);
  return seen;
}

std::size_t count_lines(LogLines& log, const std::string& line) {
  const auto lines = log.lines();
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(DirectWatchdog, WaitsForTwsThenComesBackOnANewBookAfterItWentAway) {
  auto log = LogLines::install();
  std::uint16_t port = 0;
  {
    Tws probe(0);  // a port that nothing listens on once it is gone
    port = probe.port;
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Runtime runtime;
  auto [stop, shutdown] = async::make_watch(false);
  auto started = start(runtime.executor(), "AAPL", {"127.0.0.1", port, 1100, 10}, 1s, shutdown);
  EXPECT_TRUE(started.retries);
  auto seen = take_everything(runtime.executor(), std::move(started.receivers));
  auto& connected = *started.connected;
  auto& failure = *started.failure;

  // TWS is down at the start: the feed says why and goes on trying.
  const std::string refused = "Cannot connect to " + address + ": Connection refused";
  ASSERT_TRUE(eventually([&] { return failure.get() == refused; })) << failure.get();
  EXPECT_TRUE(log->wait_for("warn IBKR connect failed (" + address + "): " + refused));
  EXPECT_TRUE(log->wait_for("info IBKR disconnected for AAPL, reconnecting in 1s...", 3s));
  EXPECT_FALSE(connected);

  // TWS comes up on that port: connected, the three streams and the company, the run's first book.
  auto tws = std::make_unique<Tws>(port);
  ASSERT_TRUE(
      eventually([&] { return connected && seen->read([](Delivered& d) { return d.depth.size() > 20; }); }));
  EXPECT_TRUE(
      eventually([&] { return seen->read([](Delivered& d) { return d.trades > 0 && d.companies == 1; }); }));
  EXPECT_EQ(failure.get(), "");
  ASSERT_TRUE(started.health);
  EXPECT_EQ(started.health->endpoint.get(), "direct " + address + " #1100");
  EXPECT_EQ(started.health->reconnections, 0u) << "the first connection is no reconnection";
  EXPECT_EQ(seen->read([](Delivered& d) {
    return std::count(d.depth.begin(), d.depth.end(), book::DepthOperation::Clear);
  }),
            0);
  for (const char* line :
       {"info Subscribing to market depth for AAPL (10 rows, smart_depth=true)",
        "info Subscribing to tick-by-tick trades for AAPL", "info Subscribing to RT Volume for AAPL",
        "info Market depth subscription active for AAPL"}) {
    EXPECT_EQ(count_lines(*log, line), 1u) << line;
  }

  // TWS goes away: not connected, the reason, and the attempts start again.
  tws->process.kill_now();
  ASSERT_TRUE(eventually([&] { return !connected; }));
  EXPECT_TRUE(eventually([&] { return failure.get() == refused; }, 5s)) << failure.get();
  EXPECT_GE(count_lines(*log, "info IBKR disconnected for AAPL, reconnecting in 1s..."), 2u);
  const std::size_t before = seen->read([](Delivered& d) { return d.depth.size(); });

  // Back on the same port: depth flows again, behind a Clear that empties the old book.
  tws = std::make_unique<Tws>(port);
  ASSERT_TRUE(eventually(
      [&] { return connected && seen->read([&](Delivered& d) { return d.depth.size() > before + 20; }); }));
  seen->read([&](Delivered& d) {
    const auto first_new = d.depth.begin() + static_cast<std::ptrdiff_t>(before);
    EXPECT_EQ(*first_new, book::DepthOperation::Clear);
    EXPECT_EQ(std::count(first_new, d.depth.end(), book::DepthOperation::Clear), 1);
    return 0;
  });
  EXPECT_EQ(count_lines(*log, "info Market depth subscription active for AAPL"), 2u);
  EXPECT_EQ(started.health->reconnections, 1u);
  EXPECT_TRUE(eventually([&] { return seen->read([](Delivered& d) { return d.companies == 2; }); }));

  // The run ends: the connection is given up and every channel closes.
  stop.set(true);
  EXPECT_TRUE(log->wait_for("info IBKR direct connection released for AAPL"));
  EXPECT_TRUE(eventually([&] { return seen->read([](Delivered& d) { return d.ended == 5; }); }));
  EXPECT_TRUE(tws->process.wait_for_line(R"("event":"closed")", 5s));
}

}  // namespace
}  // namespace depthwarden::direct_watchdog
