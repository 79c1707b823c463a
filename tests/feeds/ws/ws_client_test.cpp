// The relay client against a real WebSocket server on 127.0.0.1.
#include "feeds/ws/ws_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <fstream>

#include "core/l2_encode.hpp"
#include "log/log.hpp"
#include "sim_process.hpp"
#include "ws_test_server.hpp"

namespace depthwarden::ws_client {
namespace {

using namespace depthwarden::testing;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// Compared byte for byte with the first frame the client sends, so a change in key order or
// spacing of the JSON fails the tests.
constexpr const char* k_subscribe = R"({"action":"subscribe","symbol":"ABAT"})";
// Matches only a client started with k_reconnect_delay; tests that use the default of start() need
// k_disconnect_short.
constexpr const char* k_disconnect = "L2 WS disconnected for ABAT, reconnecting in 5s...";
// The same line with the tests' shortened reconnect delay.
constexpr const char* k_disconnect_short = "L2 WS disconnected for ABAT, reconnecting in 0.2s...";

// Builds one encoded depth record. The sequence number sits beside the record, not in it, so gap
// tests vary seq alone, while position and price let a test tell which record arrived.
std::string depth_document(std::uint64_t seq, std::int32_t position = 0, double price = 10.5) {
  return l2_types::encode({seq, l2_types::Depth{"ABAT", position, 0, "bid", price, 100, "NSDQ"}});
}

// Runs one client on a two-thread pool against a server on this machine. Tests see the client from
// three sides: the frames the server receives, the channels and flags in subscription_, and the
// captured log.
class WsClientTest : public ::testing::Test {
 protected:
  // The order matters: shutdown is signalled first, then the depth channel is given time to
  // finish, and only then is the pool joined. Joining waits for outstanding work, so a client that
  // was never told to stop would hold the test there.
  void TearDown() override {
    shutdown_tx_.set(true);
    if (subscription_) {
      EXPECT_TRUE(eventually([&] { return subscription_->receivers.depth.is_finished(); }));
    }
    pool_.join();
  }

  // The default delay of 200 ms is what k_disconnect_short prints as 0.2s; change both together.
  // Every argument after the URL has a default, so most tests name only what they vary.
  void start(std::string url, std::optional<std::string> key = std::nullopt,
             std::chrono::steady_clock::duration delay = std::chrono::milliseconds(200),
             websocket::Liveness liveness = {}, std::string symbol = "ABAT", bool resync_on_gaps = true) {
    subscription_ = subscribe(pool_.get_executor(), std::move(url), std::move(symbol), std::move(key),
                              shutdown_rx_, delay, liveness, resync_on_gaps);
  }

  // Starts the client on the server and waits for its subscription.
  std::shared_ptr<ServerSession> start_subscribed() {
    start(server_.url("/api/ws/l2"));
    return expect_subscription();
  }

  // Takes the next connection and checks that its first frame is the subscription. The connected
  // flag is polled because the server may see the frame before the client's thread has set it.
  // Returns null if no connection came, so callers assert the result before using it.
  std::shared_ptr<ServerSession> expect_subscription() {
    auto session = server_.next_session();
    if (!session) return nullptr;
    auto frame = session->next_frame();
    EXPECT_TRUE(frame && frame->kind == Frame::Kind::Text && frame->data == k_subscribe);
    EXPECT_TRUE(eventually([&] { return subscription_->connected->load(); }));
    return session;
  }

  // Polls the depth channel and removes the record it returns, so two calls give two successive
  // records. Gives nullopt when the timeout passes with the channel still empty.
  std::optional<book::DepthUpdate> take_depth(std::chrono::milliseconds timeout = 5s) {
    std::optional<book::DepthUpdate> item;
    eventually([&] { return (item = subscription_->receivers.depth.try_receive()).has_value(); }, timeout);
    return item;
  }

  // Declared first, so the capture is in place before the server and pool exist, and is released
  // after them, because members are destroyed in reverse order.
  std::shared_ptr<LogCapture> logs_ = LogCapture::install();
  WsTestServer server_;
  boost::asio::thread_pool pool_{2};
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> shutdown_ = async::make_watch(false);
  // The two references name the halves of shutdown_ and must stay below it, since members are
  // initialized in declaration order.
  async::WatchSender<bool>& shutdown_tx_ = shutdown_.first;
  async::WatchReceiver<bool>& shutdown_rx_ = shutdown_.second;
  // Empty until start() is called. Tests that subscribe by themselves leave it empty, and TearDown
  // then skips its wait.
  std::optional<feed::FeedStart> subscription_;
};

TEST_F(WsClientTest, SubscribesWithTheEncodedKeyAndDeliversRecords) {
  // The blank and the ampersand in the key must arrive encoded, as %20 and %26; a bare ampersand
  // would end the api_key parameter early.
  start(server_.url("/api/ws/l2"), "se cret&x");
  EXPECT_FALSE(subscription_->connected->load());
  auto session = expect_subscription();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->target(), "/api/ws/l2?api_key=se%20cret%26x");
  EXPECT_TRUE(logs_->wait_for(info, "L2 WS connected, subscribed to ABAT"));

  ASSERT_TRUE(session->send_binary(depth_document(1, 3, 12.25)));
  // The trade follows on the same connection but comes out of its own receiver, receivers.trades,
  // not out of the depth channel.
  ASSERT_TRUE(
      session->send_binary(l2_types::encode({2, l2_types::Trade{"ABAT", "09:30:01.5", 12.3, 7, "ARCA"}})));
  auto depth = take_depth();
  ASSERT_TRUE(depth);
  EXPECT_EQ(depth->market_maker, "NSDQ");
  EXPECT_EQ(depth->position, 3);
  // Exact comparison of doubles works here because 12.25 and 10.5 have exact binary forms.
  EXPECT_EQ(depth->price, 12.25);
  EXPECT_EQ(depth->side, book::Side::Bid);
  std::optional<feed::TradeUpdate> trade;
  EXPECT_TRUE(
      eventually([&] { return (trade = subscription_->receivers.trades.try_receive()).has_value(); }));
  EXPECT_EQ(trade->time, "09:30:01.5");
}

TEST_F(WsClientTest, AnswersKeepAlivesAndOnlyLogsOtherTexts) {
  auto session = start_subscribed();
  ASSERT_TRUE(session);
  // A control ping is answered with a control pong carrying the same payload; the JSON "Ping"
  // further down gets a JSON text instead.
  ASSERT_TRUE(session->send_ping("are-you-there"));
  auto pong = session->next_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, Frame::Kind::Pong);
  EXPECT_EQ(pong->data, "are-you-there");

  // Four texts, of which only the last has the exact type "Ping". The lower-case one is logged as
  // unknown, the status one is logged, and the one that is not JSON leaves no copy of its text in
  // the log.
  ASSERT_TRUE(session->send_text(R"({"type":"ping"})"));
  ASSERT_TRUE(session->send_text(R"({"type":"status","message":"line\nforged"})"));
  ASSERT_TRUE(session->send_text("not json"));
  ASSERT_TRUE(session->send_text(R"({"type":"Ping"})"));
  auto answer = session->next_frame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, Frame::Kind::Text);
  EXPECT_EQ(answer->data, R"({"action":"pong"})");
  // A control ping as a marker: had any of the other texts been answered, its answer comes first.
  ASSERT_TRUE(session->send_ping("marker"));
  auto marker = session->next_frame();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->kind, Frame::Kind::Pong) << "only the exact \"Ping\" is answered";
  EXPECT_EQ(marker->data, "marker");

  EXPECT_EQ(logs_->count(debug, R"(L2 WS unknown text message: {"type":"ping"})"), 1u);
  // In the raw string the \n is a backslash and a letter, as in the frame. The log line holds the
  // frame's undecoded JSON, so the message cannot start a new line there.
  EXPECT_EQ(logs_->count(debug, R"(L2 WS status message: {"type":"status","message":"line\nforged"})"), 1u);
  EXPECT_EQ(logs_->count_containing("not json"), 0u);
  EXPECT_FALSE(subscription_->receivers.status.try_receive()) << "status frames are not forwarded";
  EXPECT_TRUE(subscription_->connected->load());
}

TEST_F(WsClientTest, FragmentedMessageWithAPingBetweenItsFramesIsOneDocument) {
  auto session = start_subscribed();
  ASSERT_TRUE(session);
  const std::string document = depth_document(1, 3, 12.25);
  // Integer division drops the remainder, so the last piece runs to the end of the string: a
  // document of 50 bytes would be cut into 16, 16 and 18.
  const auto third = document.size() / 3;
  ASSERT_TRUE(session->send_binary_fragments(
      {document.substr(0, third), document.substr(third, third), document.substr(2 * third)}, "mid"));
  auto pong = session->next_frame_of(Frame::Kind::Pong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, "mid");
  auto depth = take_depth();
  ASSERT_TRUE(depth);
  EXPECT_EQ(depth->position, 3);
  EXPECT_EQ(depth->price, 12.25);
  // The next whole message still reads cleanly after the reassembled one.
  ASSERT_TRUE(session->send_binary(depth_document(2, 4)));
  depth = take_depth();
  ASSERT_TRUE(depth);
  EXPECT_EQ(depth->position, 4);
  EXPECT_EQ(logs_->count_containing("Failed to decode"), 0u);
}

TEST_F(WsClientTest, UndecodableDocumentIsDroppedAndSequenceGapsAreLogged) {
  // The sequence check alone: without the resync a gap would end (tests/feeds/resync_test.cpp).
  start(server_.url("/api/ws/l2"), std::nullopt, std::chrono::milliseconds(200), {}, "ABAT", false);
  auto session = expect_subscription();
  ASSERT_TRUE(session);
  // 0xC1 is the one leading byte that MessagePack never uses, so decoding fails at the first byte.
  ASSERT_TRUE(session->send_binary("\xC1 not msgpack"));
  // An undecodable document does not move the sequence: 1, 2, then the gap to 5 is reported.
  for (std::uint64_t seq : {1, 2, 5, 4, 6}) ASSERT_TRUE(session->send_binary(depth_document(seq)));
  // All five documents are delivered, including those after a gap and the one that steps back from
  // 5 to 4. The sequence check reports and drops nothing.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(take_depth()) << i;
  EXPECT_EQ(logs_->count_containing("Failed to decode msgpack L2 message: "), 1u);
  // From 2 to 5, the numbers 3 and 4 are missing, which makes two. The step back to 4 logs nothing
  // but does become the new last number, so 6 is then reported as one missed after 4.
  EXPECT_EQ(logs_->count(warn, "L2 seq gap: 2 messages missed (last=2, got=5)"), 1u);
  EXPECT_EQ(logs_->count(warn, "L2 seq gap: 1 messages missed (last=4, got=6)"), 1u);
  EXPECT_EQ(logs_->count_containing("L2 seq gap"), 2u);
  EXPECT_TRUE(subscription_->connected->load());
  EXPECT_EQ(logs_->count(info, k_disconnect_short), 0u);
}

TEST_F(WsClientTest, ReconnectsAfterTheServerClosesOrDrops) {
  auto first = start_subscribed();
  ASSERT_TRUE(first);
  // Leaves 10 as the last sequence number and a row in the book, so the second connection has
  // something to start afresh from.
  ASSERT_TRUE(first->send_binary(depth_document(10)));
  ASSERT_TRUE(take_depth());

  ASSERT_TRUE(first->close());
  EXPECT_TRUE(logs_->wait_for(info, k_disconnect_short));
  auto second = expect_subscription();  // after the (shortened) reconnect delay
  ASSERT_TRUE(second);
  // The sequence starts afresh with every subscription: no gap from 10 to 50. The new connection's rows
  // replace the old ones: a book Clear comes first.
  ASSERT_TRUE(second->send_binary(depth_document(50, 0, 11.5)));
  auto clear = take_depth();
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->operation, book::DepthOperation::Clear);
  auto fresh = take_depth();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->price, 11.5);

  second->drop();  // no close frame
  // The same line was already logged for the first disconnect, so this waits for its second
  // occurrence.
  EXPECT_TRUE(logs_->wait_for(info, k_disconnect_short, 2));
  auto third = expect_subscription();
  ASSERT_TRUE(third);
  EXPECT_EQ(logs_->count_containing("L2 seq gap"), 0u);
  // One connect line per session: the first, the one after the close and the one after the drop.
  EXPECT_EQ(logs_->count(info, "L2 WS connected, subscribed to ABAT"), 3u);
}

TEST_F(WsClientTest, UnreachableRelayRetriesAndShutdownEndsTheWaitAtOnce) {
  auto url = "ws://127.0.0.1:" + std::to_string(unused_port()) + "/api/ws/l2";
  // Uses the real reconnect delay, so that the shutdown below falls in the middle of a long wait
  // and not between two quick attempts.
  start(url, "topsecret", k_reconnect_delay);
  EXPECT_TRUE(logs_->wait_for(info, k_disconnect));
  // The expected line is built with the program's own masking function. The URL has no query, so
  // the key is joined to it with a question mark.
  EXPECT_EQ(logs_->count(warn, "L2 WS connect failed (" + log::mask_api_key(url + "?api_key=topsecret") +
                                   "): Connection refused"),
            1u);
  EXPECT_EQ(logs_->count_containing("topsecret"), 0u) << "the key never reaches the log";
  EXPECT_FALSE(subscription_->connected->load());

  // Taken while the client sits in its reconnect wait, after both the failure and the disconnect
  // line are in the log, so any line added later would come from the shutdown.
  auto lines_before = logs_->lines().size();
  shutdown_tx_.set(true);
  // The task ends long before the 5-second wait would: the shutdown cut it short.
  ASSERT_TRUE(eventually([&] { return subscription_->receivers.depth.is_finished(); }, 2s));
  EXPECT_EQ(logs_->lines().size(), lines_before) << "nothing is logged when the wait is cut short";
}

TEST_F(WsClientTest, ShutdownWhileStreamingSendsACloseFrame) {
  auto session = start_subscribed();
  ASSERT_TRUE(session);
  shutdown_tx_.set(true);
  auto close = session->next_frame_of(Frame::Kind::Close);
  ASSERT_TRUE(close);
  // The test server hands over the close code as text in data, with 0 standing for an empty close
  // payload.
  EXPECT_EQ(close->data, "0") << "a close frame without code";
  EXPECT_TRUE(eventually([&] { return subscription_->receivers.depth.is_finished(); }));
  EXPECT_FALSE(subscription_->connected->load());
  EXPECT_EQ(logs_->count(info, "L2 WS task: shutdown signal for ABAT, closing"), 1u);
  // A shutdown is not a disconnect: the reconnect line must be absent, as no further attempt
  // follows.
  EXPECT_EQ(logs_->count(info, k_disconnect_short), 0u);
}

TEST_F(WsClientTest, ChangeBackToFalseKeepsTheConnection) {
  auto session = start_subscribed();
  ASSERT_TRUE(session);
  // Sets the watch to the value it already holds. The client has to act on the value and not on
  // the mere fact that the watch was set; the pong and the record below show that it still reads.
  shutdown_tx_.set(false);
  ASSERT_TRUE(session->send_ping("still"));
  auto pong = session->next_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, Frame::Kind::Pong);
  ASSERT_TRUE(session->send_binary(depth_document(1)));
  EXPECT_TRUE(take_depth());
  EXPECT_TRUE(subscription_->connected->load());
}

TEST_F(WsClientTest, ShutdownBeforeConnectEndsWithoutConnecting) {
  // Set before start(), so the client finds the signal already there. It must still finish its
  // channels, or TearDown would wait in vain.
  shutdown_tx_.set(true);
  start(server_.url("/api/ws/l2"));
  EXPECT_TRUE(eventually([&] { return subscription_->receivers.depth.is_finished(); }));
  EXPECT_EQ(logs_->count(info, "L2 WS task: shutdown before connect for ABAT"), 1u);
  EXPECT_EQ(server_.sessions_accepted(), 0u);
}

TEST_F(WsClientTest, ConsumerGoneClosesTheConnectionAndEndsTheTask) {
  auto session = start_subscribed();
  ASSERT_TRUE(session);
  // Gives up the depth channel while the connection is open. The document sent next is what the
  // client then fails to deliver, and that makes it close. The end of the task is watched on the
  // trades channel, as the depth receiver has been released.
  subscription_->receivers.depth.release();
  ASSERT_TRUE(session->send_binary(depth_document(1)));
  EXPECT_TRUE(session->next_frame_of(Frame::Kind::Close));
  EXPECT_TRUE(logs_->wait_for(debug, "Receiver dropped, closing WS"));
  EXPECT_TRUE(eventually([&] { return subscription_->receivers.trades.is_finished(); }));
  EXPECT_FALSE(subscription_->connected->load());
  EXPECT_EQ(server_.sessions_accepted(), 1u) << "the task ended without reconnecting";
}

// The relay is not silent while the client does not read: a full channel outlasting the silence
// limit costs no connection.
TEST_F(WsClientTest, FullChannelStopsReadingUntilTheRunTakesRecords) {
  // The silence limit is 300 ms here. The wait for a frame below lasts 600 ms, twice that, so a
  // client that counted its own pause as the relay's silence would have dropped the connection by
  // then.
  start(server_.url("/api/ws/l2"), std::nullopt, std::chrono::milliseconds(200), {100ms, 300ms});
  auto session = expect_subscription();
  ASSERT_TRUE(session);
  // Five more than the channel holds, so the last documents and the Ping behind them have to wait.
  // The price repeats the sequence number, which lets the second loop check the order.
  constexpr std::uint64_t k_sent = feed::k_depth_capacity + 5;
  for (std::uint64_t seq = 1; seq <= k_sent; ++seq)
    ASSERT_TRUE(session->send_binary(depth_document(seq, 0, seq)));
  ASSERT_TRUE(session->send_text(R"({"type":"Ping"})"));
  EXPECT_FALSE(session->next_frame(600ms)) << "frames behind a full channel are not read";

  // Each record taken frees a place, so the client resumes reading. Only when it has got past the
  // last document does it reach the Ping, whose answer is checked after the loop.
  for (std::uint64_t seq = 1; seq <= k_sent; ++seq) {
    auto depth = take_depth();
    ASSERT_TRUE(depth) << seq;
    ASSERT_EQ(depth->price, static_cast<double>(seq)) << "nothing lost, order kept";
  }
  auto answer = session->next_frame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, R"({"action":"pong"})");
  EXPECT_EQ(logs_->count(err, "L2 WS error: Connection timed out"), 0u);
  EXPECT_EQ(server_.sessions_accepted(), 1u);
}

// Adds a TLS server with certificates made for the tests. The certificates are created once for
// the whole suite, the server anew for every test.
class WsClientTlsTest : public WsClientTest {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }
  void SetUp() override { tls_server_.emplace(certificates_->server_files()); }
  // The base class comes first: it joins the pool, so no client thread is running when the
  // environment changes. The variable is process-wide and has to go, because
  // UntrustedCertificateFailsTheConnect relies on it not being set.
  void TearDown() override {
    WsClientTest::TearDown();
    unsetenv("SSL_CERT_FILE");
  }

  static TestCertificates* certificates_;
  std::optional<WsTestServer> tls_server_;
};
TestCertificates* WsClientTlsTest::certificates_ = nullptr;

TEST_F(WsClientTlsTest, WssVerifiesTheServerAgainstSslCertFile) {
  // Has to be set before the subscription, as the client connects on a pool thread as soon as it
  // is started.
  setenv("SSL_CERT_FILE", certificates_->ca_file().c_str(), 1);
  // Once by name and once by address, so the server's certificate has to be accepted for both.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    // Each round has its own shutdown watch, so the first client can be ended without stopping the
    // second. The fixture's subscription_ stays empty.
    auto [tx, rx] = async::make_watch(false);
    auto sub =
        subscribe(pool_.get_executor(), tls_server_->url("/api/ws/l2", host), "ABAT", std::nullopt, rx);
    auto session = tls_server_->next_session();
    ASSERT_TRUE(session);
    auto frame = session->next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, k_subscribe);
    ASSERT_TRUE(session->send_binary(depth_document(1)));
    std::optional<book::DepthUpdate> depth;
    EXPECT_TRUE(eventually([&] { return (depth = sub.receivers.depth.try_receive()).has_value(); }));
    tx.set(true);
    EXPECT_TRUE(session->next_frame_of(Frame::Kind::Close));
    EXPECT_TRUE(eventually([&] { return sub.receivers.depth.is_finished(); }));
  }
}

TEST_F(WsClientTlsTest, UntrustedCertificateFailsTheConnect) {
  // SSL_CERT_FILE is not set here, so nothing tells the client about the certificate authority of
  // the tests and the handshake fails.
  start(tls_server_->url("/api/ws/l2"));
  EXPECT_TRUE(logs_->wait_for(info, k_disconnect_short));
  auto lines = logs_->lines();
  // The port differs from run to run, so the line is found by its beginning and then searched for
  // the reason.
  auto failed = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
    return line.text.starts_with("L2 WS connect failed (wss://localhost:");
  });
  ASSERT_NE(failed, lines.end());
  EXPECT_NE(failed->text.find("certificate verify failed"), std::string::npos) << failed->text;
  EXPECT_EQ(tls_server_->sessions_accepted(), 0u);
}

// The simulator's soak faults, one after another: a clean close, a reset, a stall that ends with the
// socket closed and garbage that no frame reader takes; the client comes back after each.
// The simulator refuses a symbol with a blank: the relay's reason goes to the log at ERROR (the symbol
// escaped) and to the screen's text with the requested symbol (its control characters left out); the
// connection is given up and the next one asks again.
TEST_F(WsClientTest, RefusedSubscriptionIsLoggedAndShownWithTheSymbol) {
  SimProcess sim(std::vector<std::string>{});
  // The symbol mixes a blank, printable signs, an escape character and the control character
  // U+009B, which is the two bytes C2 9B in UTF-8.
  start(sim.url("/api/ws/l2"), std::nullopt, 200ms, {}, "A B$%\x1b[2J\xc2\x9b");
  // The first literal is raw, so it expects the escape character spelled out as \x1b. The second
  // is an ordinary one and expects the bytes C2 9B themselves.
  const std::string refused = R"(Failed to subscribe to market depth for A B$%\x1b[2J)"
                              "\xc2\x9b: subscribe needs a symbol";
  ASSERT_TRUE(logs_->wait_for(err, refused)) << sim.joined_output();
  EXPECT_TRUE(eventually([&] { return !subscription_->connected->load(); }));
  // Both control characters are gone from this text, but the printable "[2J" that followed the
  // escape character stays.
  EXPECT_EQ(subscription_->failure->get(), "relay refused A B$%[2J: subscribe needs a symbol");
  EXPECT_TRUE(logs_->wait_for(err, refused, 2)) << "the next connection subscribes again";
  EXPECT_GE(logs_->count_containing("L2 WS disconnected for A B$%"), 1u);
}

TEST_F(WsClientTest, ComesBackAfterEveryWayTheRelayEndsAConnection) {
  SimProcess sim({"--rate", "20", "--faults", "0.5", "--fault-stall", "0.3", "--seed", "7"});
  start(sim.url("/api/ws/l2"));
  EXPECT_TRUE(eventually(
      [&] {
        // Emptied at each poll, because a full channel makes the client stop reading. The depth
        // rows stay in their channel until the end of the test.
        while (subscription_->receivers.company.try_receive()) {
        }
        // Five connects mean that four connections have ended, one for each of the four faults
        // checked below.
        return logs_->count(info, "L2 WS connected, subscribed to ABAT") >= 5;
      },
      20s))
      << sim.joined_output();
  std::vector<std::string> faults;
  for (const auto& line : sim.lines()) {
    // The fault's name is the last word of the line, so everything after the final blank is taken.
    if (line.starts_with("depthwarden-sim fault: l2 ")) faults.push_back(line.substr(line.rfind(' ') + 1));
  }
  ASSERT_GE(faults.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(faults.begin(), faults.begin() + 4),
            (std::vector<std::string>{"close", "reset", "stall", "garbage"}));
  EXPECT_GE(logs_->count(info, k_disconnect_short), 4u);
  EXPECT_EQ(logs_->count(err, "L2 WS error: Connection reset by peer"), 1u);
  // The rows of every connection were left in the channel: taken here, so the feed can end.
  shutdown_tx_.set(true);
  EXPECT_TRUE(eventually([&] {
    while (subscription_->receivers.depth.try_receive()) {
    }
    return subscription_->receivers.depth.is_finished();
  }));
}

// A relay that answers pings keeps a quiet connection; one that goes silent with the socket open (a
// half-open connection after a network drop) is left at the silence limit and connected again.
TEST_F(WsClientTest, SilentRelayIsPingedThenLeftAtTheSilenceLimit) {
  const std::string depth = R"({"send":{"type":"depth","symbol":"ABAT","position":0,"operation":0,)"
                            R"("side":"bid","price":10.5,"size":100,"exchange":"NSDQ"}})";
  // One list of steps per connection. The first connection stays quiet for 1500 ms after the
  // subscription, sends a row and then goes silent; the second sends its row at once.
  const std::string script = R"({"l2":[[{"wait_text":"subscribe"},{"wait_ms":1500},)" + depth +
                             R"(,{"wait_ms":100},{"silent":true}],[{"wait_text":"subscribe"},)" + depth +
                             "]]}";
  // The process id keeps test processes that run at the same time from writing to the same script.
  const std::string path = ::testing::TempDir() + "ws_silent_" + std::to_string(getpid()) + ".json";
  // The stream is a temporary and is closed at the end of this statement, so the script is
  // complete on disk before the simulator starts.
  std::ofstream(path) << script;
  SimProcess sim({"--port", "0", "--script", path, "--events"});
  // With a limit of 600 ms, the quiet 1500 ms of the script would end the connection if answered
  // pings did not count as signs of life.
  start(sim.url("/api/ws/l2"), std::nullopt, std::chrono::milliseconds(200), {200ms, 600ms});

  // Quiet for 1.5 s, but answering: the connection holds.
  ASSERT_TRUE(take_depth()) << sim.joined_output();
  EXPECT_EQ(logs_->count(err, "L2 WS error: Connection timed out"), 0u) << sim.joined_output();
  EXPECT_TRUE(sim.wait_for_line(R"("event":"ping")", 1s)) << sim.joined_output();
  // Then silent: timed out, and back on a new connection, whose book starts afresh.
  EXPECT_TRUE(logs_->wait_for(err, "L2 WS error: Connection timed out"));
  EXPECT_TRUE(logs_->wait_for(info, k_disconnect_short));
  auto clear = take_depth();
  ASSERT_TRUE(clear) << sim.joined_output();
  EXPECT_EQ(clear->operation, book::DepthOperation::Clear);
  ASSERT_TRUE(take_depth()) << sim.joined_output();
  EXPECT_EQ(logs_->count(info, "L2 WS connected, subscribed to ABAT"), 2u);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace depthwarden::ws_client
