// The LULD band feed: message rules, and the task against a real WebSocket server on 127.0.0.1.
#include "feeds/luld/luld.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <fstream>
#include <future>

#include "log/log.hpp"
#include "sim_process.hpp"
#include "ws_test_server.hpp"

namespace depthwarden::luld {
namespace {

using namespace depthwarden::testing;
using Kind = ServerMessage::Kind;

// The comparison in expect_subscription is on the raw text, so key order and spacing count; the
// symbol must stay the one that start() passes.
constexpr const char* k_subscribe = R"({"action":"subscribe","symbol":"ABAT"})";
// The line of the tests' shortened reconnect delay (the product's says "5s").
constexpr const char* k_disconnect = "LULD WS disconnected, reconnecting in 0.2s...";

// Bands needs a type of exactly "Luld", case included, and a data member, which may even be an
// array. A limit that is absent or no JSON number reads as 0, so {"limit_up":"105"} gives {0, 0}
// and not an ignored message.
TEST(LuldMessages, ReadsBandsAndPingAndIgnoresEverythingElse) {
  struct Case {
    const char* text;
    Kind kind;
    // Rows of the other kinds leave this out, and the loop compares it for Bands rows alone.
    feed::LuldUpdate bands;
  };
  // The second row shows that limits are not range-checked: a negative one passes, and
  // 18446744073709551615, too large for a signed 64-bit integer, arrives as the nearest double.
  const Case cases[] = {
      {R"({"type":"Luld","data":{"limit_up":105,"limit_down":95.5}})", Kind::Bands, {105.0, 95.5}},
      {R"({"type":"Luld","data":{"limit_up":-3,"limit_down":18446744073709551615}})",
       Kind::Bands,
       {-3.0, 18446744073709551615.0}},
      {R"({"type":"Luld","data":{"limit_up":"105"}})", Kind::Bands, {0.0, 0.0}},
      {R"({"type":"Luld","data":{"limit_up":null,"limit_down":true}})", Kind::Bands, {0.0, 0.0}},
      {R"({"type":"Luld","data":[1,2]})", Kind::Bands, {0.0, 0.0}},
      {R"({"data":{"limit_up":1,"limit_down":2},"type":"Luld","extra":0})", Kind::Bands, {1.0, 2.0}},
      {R"({"type":"Luld"})", Kind::Ignored},
      {R"({"type":"luld","data":{"limit_up":1,"limit_down":2}})", Kind::Ignored},
      {R"({"type":"Luld ","data":{"limit_up":1,"limit_down":2}})", Kind::Ignored},
      {R"({"type":"Lul","data":{"limit_up":1,"limit_down":2}})", Kind::Ignored},
      {R"({"type":"Ping"})", Kind::Ping},
      {R"({"type":"PING"})", Kind::Ignored},
      {R"({"type":1})", Kind::Ignored},
      {R"({"limit_up":1})", Kind::Ignored},
      {R"(["Luld"])", Kind::Ignored},
      {"not json", Kind::Ignored},
      {"", Kind::Ignored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = read_server_message(c.text);
    EXPECT_EQ(message.kind, c.kind);
    if (c.kind == Kind::Bands) {
      EXPECT_EQ(message.bands, c.bands);
    }
  }
}

class LuldFeedTest : public ::testing::Test {
 protected:
  // The signal must come before the join: the pool's join waits for outstanding work, and a feed
  // that is still running would keep it waiting.
  void TearDown() override {
    shutdown_tx_.set(true);
    // Empty when a test never started the feed or has reset the receiver itself.
    if (receiver_) {
      EXPECT_TRUE(eventually([&] { return receiver_->is_finished(); }));
    }
    pool_.join();
  }

  // The 200 ms is the reconnect delay that k_disconnect spells as "0.2s", so change both together.
  // The one second is how often the feed looks at the enabled switch.
  void start(std::string url, std::optional<std::string> key = std::nullopt,
             Timing timing = Timing{std::chrono::milliseconds(200), std::chrono::seconds(1)}) {
    receiver_ = subscribe(pool_.get_executor(), std::move(url), "ABAT", connected_, enabled_, failure_,
                          std::move(key), shutdown_rx_, timing);
  }

  // Waits and reports whether the feed's task has ended: its pool runs out of work. On time-out the
  // shutdown signal ends the task, so that the join (and the test) still finish.
  bool task_ended(std::chrono::milliseconds timeout = 5s) {
    // The future of std::async blocks in its destructor until its task ends. On a time-out the
    // signal therefore has to be set before the return, or leaving this function would hang on the
    // join. TearDown's later join finds the pool already stopped.
    auto joined = std::async(std::launch::async, [this] { pool_.join(); });
    if (joined.wait_for(timeout) == std::future_status::ready) return true;
    shutdown_tx_.set(true);
    return false;
  }

  // Takes the next connection and checks its first frame. Null means that no connection came; a
  // wrong frame or a connected flag that stays false fails the test but still returns the session,
  // so callers assert only on the pointer.
  std::shared_ptr<ServerSession> expect_subscription() {
    auto session = server_.next_session();
    if (!session) return nullptr;
    auto frame = session->next_frame();
    EXPECT_TRUE(frame && frame->kind == Frame::Kind::Text && frame->data == k_subscribe);
    EXPECT_TRUE(eventually([&] { return connected_->load(); }));
    return session;
  }

  std::optional<feed::LuldUpdate> take(std::chrono::milliseconds timeout = 5s) {
    std::optional<feed::LuldUpdate> item;
    // try_receive removes the item from the channel, so the predicate stores it in the same step;
    // testing first and fetching afterwards would lose it.
    eventually([&] { return (item = receiver_->try_receive()).has_value(); }, timeout);
    return item;
  }

  // Members are built in this order, so the capture is in place before the server and the feed can
  // log.
  std::shared_ptr<LogCapture> logs_ = LogCapture::install();
  WsTestServer server_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> enabled_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<feed::Locked<std::string>> failure_ = std::make_shared<feed::Locked<std::string>>();
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> shutdown_ = async::make_watch(false);
  // The two references bind to the halves of shutdown_, which must stay declared above them.
  async::WatchSender<bool>& shutdown_tx_ = shutdown_.first;
  async::WatchReceiver<bool>& shutdown_rx_ = shutdown_.second;
  std::optional<async::Receiver<feed::LuldUpdate>> receiver_;
};

TEST_F(LuldFeedTest, DeliversBandsAnswersPingAndIgnoresOtherForms) {
  start(server_.url("/api/ws/luld?x=1"), "k");
  auto session = expect_subscription();
  ASSERT_TRUE(session);
  // The URL already has a query, so the key is joined with "&"; a URL without one gets "?", as the
  // unreachable-endpoint test expects.
  EXPECT_EQ(session->target(), "/api/ws/luld?x=1&api_key=k");
  EXPECT_TRUE(logs_->wait_for(spdlog::level::info, "LULD WS connected, subscribed to ABAT"));

  for (const char* ignored : {R"({"type":"luld","data":{"limit_up":1,"limit_down":1}})", R"({"type":"Luld"})",
                              "{", R"({"type":"Other"})"}) {
    ASSERT_TRUE(session->send_text(ignored));
  }
  // A valid document in a binary frame: if it were read, take() below would return {1, 1} first.
  ASSERT_TRUE(session->send_binary(R"({"type":"Luld","data":{"limit_up":1,"limit_down":1}})"));
  ASSERT_TRUE(session->send_text(R"({"type":"Luld","data":{"limit_up":105,"limit_down":95.5}})"));
  // Frames arrive in order, so once these bands are here the feed has already gone through the
  // five frames before them.
  EXPECT_EQ(take(), (feed::LuldUpdate{105.0, 95.5}));
  EXPECT_FALSE(receiver_->try_receive()) << "the ignored forms delivered nothing";

  ASSERT_TRUE(session->send_text(R"({"type":"Ping"})"));
  auto pong = session->next_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, R"({"action":"pong"})");
  // The control pong comes next: a second answer to the one Ping would have come before it.
  ASSERT_TRUE(session->send_ping("p"));
  auto frame_pong = session->next_frame();
  ASSERT_TRUE(frame_pong);
  EXPECT_EQ(frame_pong->kind, Frame::Kind::Pong) << "exactly one pong";
  EXPECT_EQ(frame_pong->data, "p");
}

TEST_F(LuldFeedTest, SwitchingOffClosesWithinASecondAndOnAgainResubscribes) {
  start(server_.url("/api/ws/luld"));
  auto first = expect_subscription();
  ASSERT_TRUE(first);
  enabled_->store(false);
  auto close = first->next_frame_of(Frame::Kind::Close, 3s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->data, "0") << "a close frame without code";
  EXPECT_TRUE(eventually([&] { return !connected_->load(); }));
  // The wait is longer than both the 200 ms reconnect delay and the one-second switch interval, so
  // a wrong reconnect would fall inside it.
  EXPECT_FALSE(server_.next_session(1500ms)) << "no connection while switched off";
  EXPECT_EQ(logs_->count(spdlog::level::info, k_disconnect), 0u);
  EXPECT_EQ(failure_->get(), "") << "switching off is no failure";

  enabled_->store(true);
  auto second = expect_subscription();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->send_text(R"({"type":"Luld","data":{"limit_up":2,"limit_down":1}})"));
  EXPECT_EQ(take(), (feed::LuldUpdate{2.0, 1.0}));
}

// An endpoint gone silent with the socket open is left at the silence limit and connected again.
TEST_F(LuldFeedTest, SilentEndpointIsLeftAtTheSilenceLimit) {
  const std::string path = ::testing::TempDir() + "luld_silent_" + std::to_string(getpid()) + ".json";
  // One inner list per connection: the first goes silent after the subscription, the second stays
  // open. The temporary stream closes at the end of the statement, so the file is complete before
  // the simulator reads it.
  std::ofstream(path) << R"({"luld":[[{"wait_text":"subscribe"},{"silent":true}],[{"wait_text":"subscribe"}]]})";
  SimProcess sim({"--port", "0", "--script", path});
  Timing timing{std::chrono::milliseconds(200), std::chrono::seconds(1)};
  timing.liveness = {100ms, 400ms};
  start(sim.url("/api/ws/luld"), std::nullopt, timing);
  EXPECT_TRUE(logs_->wait_for(spdlog::level::err, "LULD WS error: Connection timed out")) << sim.joined_output();
  EXPECT_TRUE(logs_->wait_for(spdlog::level::info, "LULD WS connected, subscribed to ABAT", 2)) << sim.joined_output();
  EXPECT_EQ(logs_->count(spdlog::level::err, "LULD WS error: Connection timed out"), 1u);
  std::remove(path.c_str());
}

TEST_F(LuldFeedTest, ReconnectsAfterTheServerCloses) {
  start(server_.url("/api/ws/luld"));
  auto first = expect_subscription();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->close());
  EXPECT_TRUE(logs_->wait_for(spdlog::level::info, k_disconnect));
  // The screen's reason is there while the feed waits, and gone once it subscribes again.
  EXPECT_EQ(failure_->get(), "Connection closed by the server");
  auto second = expect_subscription();
  ASSERT_TRUE(second);
  // Read without waiting, so the feed must have cleared the reason by the time expect_subscription
  // sees the connected flag.
  EXPECT_EQ(failure_->get(), "");
  second->drop();
  // The 2 counts from the start of the test and includes the line of the first disconnect.
  EXPECT_TRUE(logs_->wait_for(spdlog::level::info, k_disconnect, 2));
  EXPECT_NE(failure_->get(), "");
  EXPECT_TRUE(expect_subscription());
  EXPECT_EQ(failure_->get(), "");
}

TEST_F(LuldFeedTest, UnreachableEndpointLogsEveryAttemptWithoutTheKey) {
  auto url = "ws://127.0.0.1:" + std::to_string(unused_port()) + "/api/ws/luld";
  start(url, "topsecret");
  EXPECT_TRUE(logs_->wait_for(spdlog::level::info, k_disconnect, 2));
  // At least two, since a third attempt may already have failed by now. The expected text goes
  // through the same masking function, so the next check on the bare key is what proves that it
  // stays out of the log.
  EXPECT_GE(logs_->count(spdlog::level::warn, "LULD WS connect failed (" +
                                                  log::mask_api_key(url + "?api_key=topsecret") +
                                                  "): Connection refused"),
            2u);
  EXPECT_EQ(logs_->count_containing("topsecret"), 0u);
  EXPECT_FALSE(connected_->load());
  EXPECT_EQ(failure_->get(), "Connection refused");
}

// With the switch looked at only once an hour, only the shutdown signal itself can end these tasks.
constexpr Timing k_hourly_switch{std::chrono::milliseconds(200), std::chrono::hours(1)};

TEST_F(LuldFeedTest, ShutdownClosesTheConnectionAndEndsTheTask) {
  start(server_.url("/api/ws/luld"), std::nullopt, k_hourly_switch);
  auto session = expect_subscription();
  ASSERT_TRUE(session);
  shutdown_tx_.set(true);
  EXPECT_TRUE(session->next_frame_of(Frame::Kind::Close));
  EXPECT_TRUE(eventually([&] { return receiver_->is_finished(); }));
  // Not waited for: the flag has to be down before the channel reports its end.
  EXPECT_FALSE(connected_->load());
}

TEST_F(LuldFeedTest, ShutdownWhileSwitchedOffEndsAtOnce) {
  // Set before the start, so the feed goes into its idle wait without ever connecting, which the
  // session count at the end confirms.
  enabled_->store(false);
  start(server_.url("/api/ws/luld"), std::nullopt, k_hourly_switch);
  std::this_thread::sleep_for(100ms);  // into the idle wait
  shutdown_tx_.set(true);
  EXPECT_TRUE(eventually([&] { return receiver_->is_finished(); }));
  EXPECT_EQ(server_.sessions_accepted(), 0u);
}

TEST_F(LuldFeedTest, ReceiverGoneEndsTheTask) {
  start(server_.url("/api/ws/luld"));
  auto session = expect_subscription();
  ASSERT_TRUE(session);
  receiver_->release();
  // Gives the feed something to deliver, so that it meets the missing receiver.
  ASSERT_TRUE(session->send_text(R"({"type":"Luld","data":{"limit_up":2,"limit_down":1}})"));
  EXPECT_TRUE(logs_->wait_for(spdlog::level::debug, "LULD receiver dropped"));
  EXPECT_TRUE(session->next_frame_of(Frame::Kind::Close));
  EXPECT_TRUE(eventually([&] { return !connected_->load(); }));
  // Checked before any shutdown signal, so true means that the task ended by itself.
  EXPECT_TRUE(task_ended());
  EXPECT_EQ(server_.sessions_accepted(), 1u) << "the task ended without reconnecting";
  // Makes TearDown skip its wait on a receiver that was already released.
  receiver_.reset();
}

}  // namespace
}  // namespace depthwarden::luld
