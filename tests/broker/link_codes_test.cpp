// TWS's codes about its link to IB, its data farms and the depth request, and the user's resync,
// against the simulator's TWS endpoint playing them at set times (--tws-codes): what each does to the
// feed's `connected` flag and health cell, which requests TWS sees again, and the new book behind a
// Clear. Both direct feeds run the same cases: the run's only connection and the watchdog's.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/codes.hpp"
#include "broker/direct_watchdog.hpp"
#include "broker/ibkr_client.hpp"
#include "broker_fixture.hpp"
#include "core/feed_health.hpp"

namespace depthwarden::ibkr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using book::DepthOperation;
using testing::eventually;
using testing::LogLines;
using testing::Runtime;
using testing::TwsSim;

TEST(TwsCodes, PlainWordsBesideTwsText) {
  struct Case {
    std::int32_t code;
    const char* text;
    const char* notice;  // "" for none
  };
  const Case cases[] = {
      {309, "Max number (3) of market depth requests has been reached",
       "no market depth: 3 of 3 depth requests in use by other programs (TWS 309: Max number (3) of market "
       "depth requests has been reached)"},
      {309, "Max number of market depth requests has been reached",
       "no market depth: every depth request TWS allows is in use (TWS 309: Max number of market depth "
       "requests has been reached)"},
      {309, "Max number (3 of market depth requests",
       "no market depth: every depth request TWS allows is in use (TWS 309: Max number (3 of market depth "
       "requests)"},
      {354, "Requested market data is not subscribed.",
       "no market depth: the account lacks the market data subscription for it (TWS 354: Requested market "
       "data is not subscribed.)"},
      {10092, "Deep market data is not supported",
       "no market depth: TWS has no depth book for this symbol (TWS 10092: Deep market data is not "
       "supported)"},
      {316, "Market depth data HALTED.",
       "market depth halted by TWS: asked for again (TWS 316: Market depth data HALTED.)"},
      {2152, "Exchanges - Depth: IEX", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(depth_notice(c.code, c.text).value_or(""), c.notice) << c.code << " " << c.text;
  }
  EXPECT_EQ(farm_name(2103, "Market data farm connection is broken:usfarm.nj"), "usfarm.nj");
  EXPECT_EQ(farm_name(2105, "HMDS data farm connection is broken"), "historical data farm");
  EXPECT_EQ(farm_warning({}), "");
  EXPECT_EQ(farm_warning({"usfarm"}), "data farm broken: usfarm");
  EXPECT_EQ(farm_warning({"usfarm", "ushmds"}), "data farms broken: usfarm, ushmds");
}

// What the feed delivered, read as the run's forwarders read it.
struct Delivered {
  std::mutex mutex;
  std::vector<DepthOperation> depth;
  int ended = 0;

  std::vector<DepthOperation> operations() {
    std::lock_guard lock(mutex);
    return depth;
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

enum class Feed { Only, Watchdog };

// One direct feed of AAPL on the simulator, everything it delivers taken.
struct Running {
  // `retry`: the watchdog's reconnect and depth retry delay.
  Running(Feed kind, std::uint16_t port, std::chrono::milliseconds retry = 300ms) {
    const ibkr_client::Settings settings{"127.0.0.1", port, 1100, 10};
    auto [stop_sender, shutdown] = async::make_watch(false);
    stop = std::move(stop_sender);
    started = kind == Feed::Only
                  ? runtime.run(ibkr_client::subscribe(runtime.executor(), "AAPL", settings, shutdown))
                  : direct_watchdog::start(runtime.executor(), "AAPL", settings, retry, shutdown);
    auto ex = runtime.executor();
    auto& r = started.receivers;
    asio::co_spawn(ex,
                   take_all(std::move(r.depth), seen,
                            [](Delivered& d, const book::DepthUpdate& u) { d.depth.push_back(u.operation); }),
                   asio::detached);
    const auto ignore = [](Delivered&, const auto&) {};
    asio::co_spawn(ex, take_all(std::move(r.trades), seen, ignore), asio::detached);
    asio::co_spawn(ex, take_all(std::move(r.rt_volume), seen, ignore), asio::detached);
    asio::co_spawn(ex, take_all(std::move(r.company), seen, ignore), asio::detached);
  }
  ~Running() {
    stop.set(true);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(seen->mutex);
      return seen->ended == 4;
    }));
  }
  bool connected() const { return *started.connected; }
  feed::FeedHealth& health() { return *started.health; }
  std::string failure() const { return started.failure->get(); }

  Runtime runtime;
  async::WatchSender<bool> stop;
  feed::FeedStart started;
  std::shared_ptr<Delivered> seen = std::make_shared<Delivered>();
};

// How many requests with this message id the simulator has seen.
std::size_t requests(TwsSim& sim, int id) {
  const std::string wanted = R"("event":"request","id":)" + std::to_string(id) + ",";
  const auto lines = sim.process.lines();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(wanted) != std::string::npos; }));
}

void wait_for_code(TwsSim& sim, int code, std::size_t nth = 1) {
  ASSERT_TRUE(sim.process.wait_for_lines(R"("code":)" + std::to_string(code) + ",", nth, 10s)) << code;
}

// A Clear, then rows: the first row of a new request empties the old book. Gives how many Clears.
std::size_t new_books(const std::vector<DepthOperation>& ops) {
  std::size_t clears = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i] != DepthOperation::Clear) continue;
    ++clears;
    EXPECT_TRUE(i > 0 && i + 1 < ops.size() && ops[i + 1] == DepthOperation::Insert) << "at " << i;
  }
  return clears;
}

class DirectFeedCodes : public ::testing::TestWithParam<Feed> {};

TEST_P(DirectFeedCodes, LinkLostKeptLostDataAndFarms) {
  auto log = LogLines::install();
  const std::string lost = "Connectivity between IB and Trader Workstation has been lost.";
  TwsSim sim({"--rate", "200", "--tws-reset-every", "0", "--tws-codes",
              "0.8:1100,1.6:1102,2.1:2103,2.6:2105,3.1:2104,3.6:2106,4.1:1100,4.9:1101"});
  Running feed(GetParam(), sim.port);
  ASSERT_TRUE(eventually([&] { return feed.connected() && feed.health().last_data_steady_us > 0; }));
  EXPECT_EQ(feed.health().endpoint.get(), "direct 127.0.0.1:" + std::to_string(sim.port) + " #1100");
  EXPECT_GT(feed.health().documents, 0u);

  // 1100: not connected, TWS's text; the socket stays and nothing is asked again.
  wait_for_code(sim, 1100);
  ASSERT_TRUE(eventually([&] { return !feed.connected(); }));
  EXPECT_EQ(feed.health().link_notice.get(), lost);
  EXPECT_EQ(feed.failure(), "TWS lost its link to IB: " + lost);
  // 1102: connected again, the same requests go on.
  wait_for_code(sim, 1102);
  ASSERT_TRUE(eventually([&] { return feed.connected(); }));
  EXPECT_EQ(feed.health().link_notice.get(), "");
  EXPECT_EQ(feed.failure(), "");

  // The farms by name while any is broken.
  const std::pair<int, const char*> farms[] = {{2103, "data farm broken: usfarm"},
                                               {2105, "data farms broken: usfarm, ushmds"},
                                               {2104, "data farm broken: ushmds"},
                                               {2106, ""}};
  for (const auto& [code, warning] : farms) {
    wait_for_code(sim, code);
    EXPECT_TRUE(eventually([&, w = std::string(warning)] { return feed.health().farm_warning.get() == w; }))
        << code << ": " << feed.health().farm_warning.get();
  }
  EXPECT_TRUE(feed.connected()) << "a broken farm is a warning, not a disconnection";
  for (int id : {10, 97, 1}) EXPECT_EQ(requests(sim, id), 1u) << id;

  // 1100 then 1101: every stream asked for again, and a new book.
  wait_for_code(sim, 1100, 2);
  ASSERT_TRUE(eventually([&] { return !feed.connected(); }));
  const std::size_t before = feed.seen->operations().size();
  wait_for_code(sim, 1101);
  for (int id : {10, 97, 1}) EXPECT_TRUE(eventually([&] { return requests(sim, id) == 2; })) << id;
  ASSERT_TRUE(eventually([&] { return feed.connected() && feed.seen->operations().size() > before + 10; }));
  EXPECT_EQ(feed.health().link_notice.get(), "");
  EXPECT_EQ(new_books(feed.seen->operations()), 1u);
  EXPECT_EQ(feed.health().resyncs, 0u) << "TWS's own loss is no resync";
  EXPECT_EQ(feed.health().reconnections, 0u);
}

TEST_P(DirectFeedCodes, ResyncCancelsDepthAndStartsANewBook) {
  auto log = LogLines::install();
  TwsSim sim({"--rate", "200", "--tws-reset-every", "0"});
  Running feed(GetParam(), sim.port);
  ASSERT_TRUE(eventually([&] { return feed.connected() && feed.seen->operations().size() > 10; }));
  EXPECT_EQ(new_books(feed.seen->operations()), 0u);

  feed.health().resync_requested = true;
  ASSERT_TRUE(eventually([&] { return feed.health().resyncs == 1u; }, 3s));
  EXPECT_FALSE(feed.health().resync_requested) << "the feed took the request";
  EXPECT_TRUE(sim.process.wait_for_line(R"("event":"request","id":11,)", 5s)) << "depth cancelled";
  EXPECT_TRUE(eventually([&] { return requests(sim, 10) == 2; }));
  ASSERT_TRUE(eventually([&] { return new_books(feed.seen->operations()) == 1; }));
  // Only depth is asked again.
  EXPECT_EQ(requests(sim, 97), 1u);
  EXPECT_EQ(requests(sim, 1), 1u);
  EXPECT_TRUE(feed.connected());
}

// Depth TWS refused is asked for again when the user asks, on either feed (the watchdog's own retry is
// far off here).
TEST_P(DirectFeedCodes, ResyncAsksAgainForRefusedDepth) {
  auto log = LogLines::install();
  TwsSim sim({"--rate", "200", "--tws-deny-depth"});
  Running feed(GetParam(), sim.port, 30s);
  ASSERT_TRUE(eventually([&] { return feed.failure().starts_with("TWS error 354: "); })) << feed.failure();
  EXPECT_FALSE(feed.connected());
  EXPECT_EQ(requests(sim, 10), 1u);
  feed.health().resync_requested = true;
  EXPECT_TRUE(eventually([&] { return requests(sim, 10) == 2; }, 3s));
  EXPECT_TRUE(eventually([&] { return feed.health().resyncs == 1u; }));
  EXPECT_FALSE(feed.connected()) << "refused again";
}

INSTANTIATE_TEST_SUITE_P(BothFeeds, DirectFeedCodes, ::testing::Values(Feed::Only, Feed::Watchdog),
                         [](const auto& info) { return info.param == Feed::Only ? "Only" : "Watchdog"; });

// The depth request's codes, on the run's only connection: what the health line says, whether the
// feed stays connected, and whether depth is asked for again.
TEST(DirectFeedDepthCodes, EachCodeSaysWhatItMeans) {
  struct Case {
    int code;
    const char* notice_starts;
    bool connected;
    std::size_t depth_requests;
  };
  const Case cases[] = {
      {309, "no market depth: 3 of 3 depth requests in use by other programs (TWS 309: Max number (3)", false,
       1},
      {354, "no market depth: the account lacks the market data subscription for it (TWS 354: ", false, 1},
      {10092, "no market depth: TWS has no depth book for this symbol (TWS 10092: ", false, 1},
      {316, "market depth halted by TWS: asked for again (TWS 316: Market depth data HALTED.", true, 2},
      {317, "market depth reset by TWS: the book was emptied and rebuilt (TWS 317: ", true, 1},
  };
  auto log = LogLines::install();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TwsSim sim({"--rate", "200", "--tws-reset-every", "0", "--tws-codes", "0.5:" + std::to_string(c.code)});
    Running feed(Feed::Only, sim.port);
    wait_for_code(sim, c.code);
    ASSERT_TRUE(eventually([&] { return feed.health().notice.get().starts_with(c.notice_starts); }))
        << feed.health().notice.get();
    EXPECT_TRUE(eventually([&] { return requests(sim, 10) == c.depth_requests; }));
    EXPECT_TRUE(eventually([&] { return feed.connected() == c.connected; }));
    if (!c.connected) {
      EXPECT_TRUE(feed.failure().starts_with("TWS error " + std::to_string(c.code))) << feed.failure();
    }
    if (c.depth_requests == 2) {
      EXPECT_TRUE(eventually([&] { return new_books(feed.seen->operations()) == 1; }));
    }
  }
}

// A refusal's notice holds while depth is refused: once the watchdog's next request brings rows, it goes.
TEST(DirectFeedDepthCodes, RefusalNoticeGoesWhenDepthFlowsAgain) {
  auto log = LogLines::install();
  TwsSim sim({"--rate", "200", "--tws-codes", "0.5:309"});
  Running feed(Feed::Watchdog, sim.port, 1s);  // the notice shows for a second before the retry
  wait_for_code(sim, 309);
  ASSERT_TRUE(eventually([&] { return !feed.health().notice.get().empty(); }));
  ASSERT_TRUE(eventually([&] { return requests(sim, 10) == 2 && feed.connected(); }));
  EXPECT_TRUE(eventually([&] { return feed.health().notice.get().empty(); })) << feed.health().notice.get();
  EXPECT_EQ(new_books(feed.seen->operations()), 1u);
}

}  // namespace
}  // namespace depthwarden::ibkr
