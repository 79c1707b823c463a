// One connection of the direct feed that connects again (ibkr_client::stream_connection) against the
// simulator's TWS endpoint: depth that TWS refuses is asked for again while trades go on, and the
// connection's streams end when the run stops.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "broker/ibkr_client.hpp"
#include "broker_fixture.hpp"

namespace depthwarden::ibkr_client {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LogLines;
using testing::Runtime;
using testing::TwsSim;

TEST(BrokerReconnecting, RefusedDepthIsAskedForAgainWhileTradesGoOn) {
  auto log = LogLines::install();
  TwsSim sim({"--tws-deny-depth", "--rate", "200"});
  Runtime runtime;
  auto [senders, receivers] = feed::make_feed_channels();
  auto [stop, shutdown] = async::make_watch(false);
  Reconnecting feed;
  feed.symbol = "AAPL";
  feed.depth_retry_delay = 200ms;
  feed.senders = std::move(senders);
  feed.shutdown = shutdown;
  auto handle = runtime.run(ibkr::connect(runtime.executor(), "127.0.0.1", sim.port, 1100));
  auto streaming = boost::asio::co_spawn(runtime.executor(), stream_connection(std::move(handle), feed),
                                         boost::asio::use_future);

  const std::string subscribing = "info Subscribing to market depth for AAPL (10 rows, smart_depth=true)";
  ASSERT_TRUE(eventually([&] {
    const auto lines = log->lines();
    return std::count(lines.begin(), lines.end(), subscribing) >= 3;
  }));
  EXPECT_TRUE(log->wait_for("info Market depth for AAPL ended, requesting it again in 0.2s..."));
  EXPECT_FALSE(*feed.connected);
  EXPECT_TRUE(feed.failure->get().starts_with("TWS error 354: ")) << feed.failure->get();
  // The one trades request goes on through the depth requests.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(runtime.run(receivers.trades.receive()));
  const auto lines = log->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "info Subscribing to tick-by-tick trades for AAPL"), 1);

  // The stop ends the connection's streams; the channels stay the feed's.
  stop.set(true);
  ASSERT_EQ(streaming.wait_for(5s), std::future_status::ready);
  streaming.get();
  EXPECT_FALSE(*feed.connected);
  EXPECT_TRUE(sim.process.wait_for_line(R"("event":"closed")", 5s));
}

}  // namespace
}  // namespace depthwarden::ibkr_client
