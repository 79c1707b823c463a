// The QUIC relay client against the simulator's QUIC endpoint (a child process on 127.0.0.1 and ::1):
// authentication, the receive side, the failure rows, reconnection and shutdown.
#include "feeds/quic/quic_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <iostream>
#include <thread>

#include "feeds/quic/quic_connection.hpp"
#include "feeds/quic/quic_reader.hpp"
#include "feeds/quic/quic_url.hpp"
#include "sim_process.hpp"
#include "ws_test_server.hpp"

namespace depthwarden::quic_client {
namespace {

using namespace depthwarden::testing;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

constexpr const char* k_connection_error = "L2 QUIC connection error for ABAT: ";
constexpr const char* k_disconnect = "L2 QUIC disconnected for ABAT, reconnecting in 3s...";
// The same line with the tests' shortened reconnect delay.
constexpr const char* k_disconnect_short = "L2 QUIC disconnected for ABAT, reconnecting in 0.2s...";
constexpr const char* k_clean = "L2 QUIC: clean disconnect for ABAT";
constexpr const char* k_subscribed = "L2 QUIC: authenticated and subscribed to ABAT";

// A depth document for scripts; `seq` 0 leaves the numbering to the simulator.
std::string depth_json(std::int32_t position, std::uint64_t seq = 0) {
  std::string doc = R"({"type":"depth","symbol":"ABAT","position":)" + std::to_string(position) +
                    R"(,"operation":0,"side":"bid","price":10.5,"size":100,"exchange":"NSDQ"})";
  if (seq != 0) doc.insert(1, "\"seq\":" + std::to_string(seq) + ",");
  return doc;
}

class QuicClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : logs_->lines()) std::cerr << "log: " << line.text << "\n";
      if (sim_) std::cerr << sim_->joined_output();
    }
    shutdown_tx_.set(true);
    if (subscription_) {
      EXPECT_TRUE(eventually([&] {
        while (subscription_->receivers.depth.try_receive()) {
        }
        return subscription_->receivers.depth.is_finished();
      }));
    }
    pool_.join();
  }

  std::string temp_file(const std::string& name) {
    return ::testing::TempDir() + "quic_" + std::to_string(getpid()) + "_" + name;
  }

  // Starts the simulator's QUIC endpoint (scripted when `script` is given) and trusts its CA.
  void start_sim(std::vector<std::string> args, const std::string& script = "") {
    const auto ca = temp_file("ca.pem");
    args.insert(args.end(),
                {"--port", "0", "--quic-port", "0", "--quic-ca-out", ca, "--events", "--seed", "7"});
    if (!script.empty()) {
      const auto path = temp_file("script.json");
      std::ofstream(path) << script;
      args.insert(args.end(), {"--quic-script", path});
    }
    sim_.emplace(args);
    const auto line = sim_->wait_for_line("QUIC listening on udp 127.0.0.1:", 10s);
    ASSERT_TRUE(line) << sim_->joined_output();
    const auto at = line->find("127.0.0.1:") + 10;
    quic_port_ = static_cast<std::uint16_t>(std::stoi(line->substr(at)));
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }

  std::string url() const { return "quic://127.0.0.1:" + std::to_string(quic_port_); }

  void start(std::string url, std::optional<std::string> key = std::nullopt,
             std::chrono::steady_clock::duration delay = 200ms, std::string symbol = "ABAT") {
    Tuning tuning;
    tuning.reconnect_delay = delay;
    start_tuned(std::move(url), tuning, std::move(key), std::move(symbol));
  }

  void start_tuned(std::string url, Tuning tuning, std::optional<std::string> key = std::nullopt,
                   std::string symbol = "ABAT") {
    subscription_ = subscribe(pool_.get_executor(), std::move(url), std::move(symbol), std::move(key),
                              shutdown_rx_, tuning);
  }

  std::optional<book::DepthUpdate> take_depth(std::chrono::milliseconds timeout = 5s) {
    std::optional<book::DepthUpdate> item;
    eventually([&] { return (item = subscription_->receivers.depth.try_receive()).has_value(); }, timeout);
    return item;
  }

  // The log lines of this client, in order, that contain `text`.
  std::vector<std::string> lines_with(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& line : logs_->lines()) {
      if (line.target == "depthwarden::quic_client" && line.text.find(text) != std::string::npos)
        out.push_back(line.text);
    }
    return out;
  }

  void expect_every_document_from_one_per_packet_sender(const std::string& congestion) {
    constexpr std::size_t k_updates = 5000;  // about 1.5 s of the market at this rate
    start_sim({"--rate", "5000", "--quic-one-per-packet", "--quic-congestion", congestion});
    start(url());
    ASSERT_TRUE(logs_->wait_for(info, k_subscribed)) << sim_->joined_output();
    std::size_t updates = 0;
    eventually(
        [&] {
          auto& receivers = subscription_->receivers;
          while (receivers.depth.try_receive()) ++updates;
          // The other channels are drained too: a full one holds the client back.
          while (receivers.trades.try_receive() || receivers.rt_volume.try_receive() ||
                 receivers.company.try_receive() || receivers.status.try_receive()) {
          }
          return updates >= k_updates;
        },
        10s);
    EXPECT_GE(updates, k_updates);
    EXPECT_EQ(lines_with("L2 QUIC seq gap"), std::vector<std::string>{});
    EXPECT_EQ(logs_->count(warn, k_connection_error), 0u);
  }

  bool wait_containing(std::string_view text) {
    return eventually([&] { return !lines_with(text).empty(); });
  }

  std::shared_ptr<LogCapture> logs_ = LogCapture::install();
  std::optional<SimProcess> sim_;
  std::uint16_t quic_port_ = 0;
  boost::asio::thread_pool pool_{2};
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> shutdown_ = async::make_watch(false);
  async::WatchSender<bool>& shutdown_tx_ = shutdown_.first;
  async::WatchReceiver<bool>& shutdown_rx_ = shutdown_.second;
  std::optional<feed::FeedStart> subscription_;
};

TEST_F(QuicClientTest, LiveBookThenShutdownInOrder) {
  start_sim({"--rate", "200"});
  start(url());
  EXPECT_FALSE(subscription_->connected->load());
  ASSERT_TRUE(logs_->wait_for(info, k_subscribed)) << sim_->joined_output();
  EXPECT_EQ(logs_->count(info, "L2 QUIC: connected to 127.0.0.1:" + std::to_string(quic_port_)), 1u);
  EXPECT_TRUE(subscription_->connected->load());
  ASSERT_TRUE(sim_->wait_for_line(R"("line":"{\"action\":\"auth\",\"api_key\":\"\"}")", 5s));
  ASSERT_TRUE(sim_->wait_for_line(R"("symbol":"ABAT")", 5s));
  // The snapshot (a stream), the company line (a stream) and live rows (datagrams) all arrive.
  std::optional<std::optional<feed::CompanyInfo>> company;
  EXPECT_TRUE(
      eventually([&] { return (company = subscription_->receivers.company.try_receive()).has_value(); }));
  ASSERT_TRUE(company && *company);
  EXPECT_FALSE((*company)->long_name.empty());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(take_depth()) << i;

  shutdown_tx_.set(true);
  // Live rows keep coming until the close: they are taken while the channel runs to its end.
  EXPECT_TRUE(eventually([&] {
    while (subscription_->receivers.depth.try_receive()) {
    }
    return subscription_->receivers.depth.is_finished();
  }));
  EXPECT_FALSE(subscription_->connected->load());
  const auto quic_lines = lines_with("QUIC");
  ASSERT_GE(quic_lines.size(), 2u);
  EXPECT_EQ(quic_lines[quic_lines.size() - 2], "L2 QUIC: shutdown signal for ABAT");
  EXPECT_EQ(quic_lines.back(), k_clean);
  EXPECT_EQ(logs_->count(info, k_disconnect_short), 0u);
  EXPECT_EQ(logs_->count(warn, "L2 QUIC seq gap"), 0u);
  // The relay sees application error 0 with the reason "shutdown".
  EXPECT_TRUE(sim_->wait_for_line(R"("by":"client","application":true,"code":0,"reason":"shutdown")", 5s))
      << sim_->joined_output();
}

TEST_F(QuicClientTest, RefusedKeyNeverReachesTheLog) {
  start_sim({"--api-key", "right-key"});
  start(url(), "wrong \"key\"");
  EXPECT_TRUE(
      logs_->wait_for(warn, std::string(k_connection_error) +
                                R"(QUIC auth failed: {"status":"error","message":"invalid api key"})"));
  // The line went out JSON-encoded, so the quote could not change it.
  EXPECT_TRUE(sim_->wait_for_line(R"(api_key\":\"wrong \\\"key\\\"\"})", 5s)) << sim_->joined_output();
  EXPECT_FALSE(subscription_->connected->load());
  EXPECT_EQ(logs_->count_containing("wrong"), 0u);
  // The screen's failure line gets the same key-free text.
  EXPECT_EQ(subscription_->failure->get(),
            R"(QUIC auth failed: {"status":"error","message":"invalid api key"})");
}

// Over QUIC the relay refuses a symbol with a line on the control stream, then closes: the client
// reads the line once the connection is over and reports it as the WebSocket client does, not as a
// read error.
TEST_F(QuicClientTest, RefusedSubscriptionIsLoggedAndShownWithTheSymbol) {
  start_sim({});
  // A second between attempts, so the checks below see the refused connection, not the next one.
  start(url(), std::nullopt, 1s, "A B$%\x1b[2J");
  const std::string refused =
      R"(Failed to subscribe to market depth for A B$%\x1b[2J: subscribe needs a symbol)";
  ASSERT_TRUE(logs_->wait_for(err, refused));
  EXPECT_TRUE(logs_->wait_for(
      warn,
      R"(L2 QUIC connection error for A B$%\x1b[2J: relay refused A B$%[2J: subscribe needs a symbol)"));
  EXPECT_TRUE(eventually([&] { return !subscription_->connected->load(); }));
  EXPECT_EQ(subscription_->failure->get(), "relay refused A B$%[2J: subscribe needs a symbol");
  EXPECT_EQ(logs_->count_containing("QUIC datagram read error"), 0u);
  EXPECT_TRUE(logs_->wait_for(err, refused, 2)) << "the next connection subscribes again";
}

// What the relay answers to the authentication line, and what the client makes of it: only a line
// holding "ok" in quotes lets it subscribe; every other outcome is a connection error with its reason.
TEST_F(QuicClientTest, AuthenticationResponses) {
  struct Case {
    const char* name;
    std::string steps;     // the connection's script steps
    std::string expected;  // the subscribed line, or the error after the connection-error prefix
  };
  const std::vector<Case> cases = {
      {"ok", R"([{"auth":"{\"status\":\"ok\"}\n"}])", k_subscribed},
      {"quoted ok anywhere", R"([{"auth":"{\"status\":\"pending\",\"note\":\"ok\"}\n"}])", k_subscribed},
      {"refused", R"([{"auth":"{\"status\":\"error\"}\n"}])", R"(QUIC auth failed: {"status":"error"})"},
      {"bare ok is not quoted", R"([{"auth":"ok\n"}])", "QUIC auth failed: ok"},
      {"over 4096 bytes", R"([{"auth":")" + std::string(4097, 'x') + R"("}])", "Response too large"},
      {"no line feed before the end", R"([{"auth":"{\"status\":\"ok\"}"},{"auth_fin":true}])",
       "read_line failed: the stream ended before a line feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t subscribed_before = logs_->count(info, k_subscribed);
    start_sim({}, "[" + c.steps + "]");
    start(url(), std::nullopt, 10s);
    if (c.expected == k_subscribed) {
      EXPECT_TRUE(logs_->wait_for(info, k_subscribed, subscribed_before + 1));
    } else {
      EXPECT_TRUE(logs_->wait_for(warn, k_connection_error + c.expected));
      EXPECT_EQ(subscription_->failure->get(), c.expected);
      EXPECT_EQ(logs_->count(info, k_subscribed), subscribed_before);
    }
    // The next case starts from a stopped client and simulator.
    shutdown_tx_.set(true);
    EXPECT_TRUE(eventually([&] {
      while (subscription_->receivers.depth.try_receive()) {
      }
      return subscription_->receivers.depth.is_finished();
    }));
    subscription_.reset();
    sim_.reset();
    shutdown_ = async::make_watch(false);
  }
}

TEST_F(QuicClientTest, StreamsAndDatagramsOfOneConnection) {
  const std::string steps =
      std::string(R"([[{"auth":"{\"status\":\"ok\"}\n"},{"wait_subscribe":true},)") +
      // 1 000 000 bytes exactly: read; 1 000 001: dropped with the warning.
      R"({"stream":)" + depth_json(1, 1) + R"(,"pad_to":1000000},{"wait_ms":300},)" + R"({"stream":)" +
      depth_json(2, 2) + R"(,"pad_to":1000001},{"wait_ms":300},)" +
      R"({"stream_hex":"0000"},{"stream_hex":"00000010aabb"},)" +                  // cut short
      R"({"stream_hex":"00000002c1c1"},{"datagram_hex":"c1"},{"wait_ms":200},)" +  // garbage
      // Out of order: 3, 4, 7 (2 missed), 6 (back: silent), 8 (1 missed).
      R"({"datagram":)" + depth_json(3, 3) + R"(},{"datagram":)" + depth_json(4, 4) + R"(},{"datagram":)" +
      depth_json(7, 7) + R"(},{"wait_ms":100},{"datagram":)" + depth_json(6, 6) +
      R"(},{"wait_ms":100},{"datagram":)" + depth_json(8, 8) + "}]]";
  start_sim({}, steps);
  // The sequence check alone: without the resync a gap would end (tests/feeds/resync_test.cpp).
  Tuning tuning;
  tuning.reconnect_delay = 200ms;
  tuning.resync_on_gaps = false;
  start_tuned(url(), tuning);
  std::vector<std::int32_t> positions;
  for (int i = 0; i < 6; ++i) {
    auto update = take_depth();
    ASSERT_TRUE(update) << i << sim_->joined_output();
    positions.push_back(update->position);
  }
  EXPECT_EQ(positions, (std::vector<std::int32_t>{1, 3, 4, 7, 6, 8}));
  EXPECT_EQ(logs_->count(warn, "QUIC reliable stream payload too large: 1000001 bytes"), 1u);
  EXPECT_EQ(lines_with("Failed to decode QUIC datagram: ").size(), 1u);
  EXPECT_EQ(lines_with("Failed to decode QUIC stream payload").size(), 1u);
  const auto gaps = lines_with("L2 QUIC seq gap");
  EXPECT_EQ(gaps, (std::vector<std::string>{"L2 QUIC seq gap: 1 messages missed (last=1, got=3)",
                                            "L2 QUIC seq gap: 2 messages missed (last=4, got=7)",
                                            "L2 QUIC seq gap: 1 messages missed (last=6, got=8)"}));
  EXPECT_TRUE(subscription_->connected->load());
  EXPECT_EQ(logs_->count(warn, k_connection_error), 0u);
}

// A relay that opens with a snapshot by stream and goes on by datagram at once: the datagrams reach
// the client in the same packets as the stream, or right behind it, and must not overtake it (the
// snapshot would overwrite their newer rows).
TEST_F(QuicClientTest, DocumentsAreTakenInTheOrderTheyArrived) {
  constexpr int k_datagrams = 60;
  std::string steps = std::string(R"([[{"auth":"{\"status\":\"ok\"}\n"},{"wait_subscribe":true},)") +
                      R"({"stream":)" + depth_json(1, 1) + "}";
  for (int seq = 2; seq <= k_datagrams + 1; ++seq) steps += R"(,{"datagram":)" + depth_json(seq, seq) + "}";
  steps += R"(,{"stream":)" + depth_json(k_datagrams + 2, k_datagrams + 2) + "}";
  steps += R"(,{"datagram":)" + depth_json(k_datagrams + 3, k_datagrams + 3) + "}]]";
  start_sim({}, steps);
  start(url());
  for (int position = 1; position <= k_datagrams + 3; ++position) {
    auto update = take_depth();
    ASSERT_TRUE(update) << position << sim_->joined_output();
    ASSERT_EQ(update->position, position);
  }
  EXPECT_EQ(lines_with("L2 QUIC seq gap").size(), 0u);
}

// A relay on a common QUIC stack sends each document in a packet of its own, when its congestion
// controller and pacing let it out, so acknowledgements that come late hold it back. Against such a
// sender at a busy rate every document still arrives, in order (no sequence gap), whichever
// kind of controller it runs.
TEST_F(QuicClientTest, OnePerPacketSenderUnderCubicDeliversEveryDocument) {
  expect_every_document_from_one_per_packet_sender("cubic");
}

TEST_F(QuicClientTest, OnePerPacketSenderUnderBbrDeliversEveryDocument) {
  expect_every_document_from_one_per_packet_sender("bbr");
}

TEST_F(QuicClientTest, SlowStreamHoldsDatagramsBack) {
  const std::string steps =
      std::string(R"([[{"auth":"{\"status\":\"ok\"}\n"},{"wait_subscribe":true},)") + R"({"stream":)" +
      depth_json(1) + R"(,"pad_to":1000000,"chunk":100000,"chunk_ms":60,"async":true},{"wait_ms":100},)" +
      R"({"datagram":)" + depth_json(2) + "}]]";
  start_sim({}, steps);
  start(url());
  auto first = take_depth();
  auto second = take_depth();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->position, 1);
  EXPECT_EQ(second->position, 2);
}

// On the connection itself: while the reader takes no stream, the relay stays at the stream limit
// (a slot goes back when a stream is released, not when it arrives); once the reader takes them, every
// document of the firehose arrives whole, and the library holds none of the finished streams.
TEST_F(QuicClientTest, UntakenStreamsHoldTheRelayAtTheStreamLimit) {
  namespace asio = boost::asio;
  constexpr std::uint64_t k_documents = 3 * k_relay_stream_limit;
  constexpr std::uint64_t k_greeting = 2;  // snapshot and company streams come first
  start_sim({"--firehose", std::to_string(k_documents), "--via", "stream", "--ping-interval", "0"});
  std::string error;
  const auto target = parse_quic_url(url(), error);
  ASSERT_TRUE(target) << error;

  std::size_t most_waiting = 0;  // streams arrived and not taken, at the most
  std::uint64_t whole = 0;       // documents read to their length and their stream's end
  std::string failure;
  bool finished = false;
  std::optional<std::uint64_t> held_at_end;  // streams the library still holds once all were read
  asio::io_context io;
  auto run = [&]() -> asio::awaitable<void> {
    auto connecting = co_await Connection::connect(*target);
    if (!connecting.connection) {
      failure = connecting.error;
      co_return;
    }
    auto& connection = *connecting.connection;
    connection.send_control(auth_line(std::nullopt));
    for (LineReader answer; answer.state() == LineReader::State::NeedMore;) {
      const auto chunk = co_await connection.read(-1);
      if (chunk.kind != StreamChunk::Kind::Data) {
        failure = "no answer to the authentication line: " + chunk.error;
        co_return;
      }
      connection.consume(-1, answer.feed(chunk.data));
    }
    connection.send_control(subscribe_line("ABAT"));

    // Nothing taken: the streams are only counted, until the limit has been held for 300 ms.
    std::vector<std::int64_t> waiting;
    std::optional<std::chrono::steady_clock::time_point> full_since;
    asio::steady_timer tick(io);
    while (waiting.size() <= k_relay_stream_limit &&
           (!full_since || std::chrono::steady_clock::now() - *full_since < 300ms)) {
      for (Incoming incoming; connection.try_next(incoming);) {
        if (incoming.kind == Incoming::Kind::Stream) waiting.push_back(incoming.stream_id);
        if (incoming.kind == Incoming::Kind::Failed) {
          failure = incoming.error;
          co_return;
        }
      }
      most_waiting = std::max(most_waiting, waiting.size());
      if (!full_since && waiting.size() >= k_relay_stream_limit)
        full_since = std::chrono::steady_clock::now();
      tick.expires_after(5ms);
      co_await tick.async_wait(asio::use_awaitable);
    }

    auto take = [&](std::int64_t id) -> asio::awaitable<void> {
      FrameReader reader;
      for (;;) {
        const auto chunk = co_await connection.read(id);
        if (chunk.kind == StreamChunk::Kind::Ended && reader.state() == FrameReader::State::Done) ++whole;
        if (chunk.kind != StreamChunk::Kind::Data) break;
        const auto used = reader.feed(chunk.data);
        if (used == 0) break;  // bytes after the document
        connection.consume(id, used);
      }
      connection.drop_stream(id);
    };
    for (const auto id : waiting) co_await take(id);
    while (whole < k_greeting + k_documents) {
      const auto incoming = co_await connection.next();
      if (incoming.kind == Incoming::Kind::Stream) co_await take(incoming.stream_id);
      if (incoming.kind == Incoming::Kind::Failed) {
        failure = incoming.error;
        co_return;
      }
    }
    held_at_end = connection.relay_streams_held();
    connection.close(0, "");
    finished = true;
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run_for(60s);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(most_waiting, k_relay_stream_limit);
  EXPECT_TRUE(finished);
  EXPECT_EQ(whole, k_greeting + k_documents);
  EXPECT_EQ(held_at_end, 0u);
}

TEST_F(QuicClientTest, RelayCloseThenReconnectAfterThreeSeconds) {
  const std::string steps = std::string(R"([[{"auth":"{\"status\":\"ok\"}\n"},{"wait_subscribe":true},)") +
                            R"({"datagram":)" + depth_json(1, 50) +
                            R"(},{"wait_ms":100},{"close":{"code":7,"reason":"bye"}}],)" +
                            R"([{"auth":"{\"status\":\"ok\"}\n"},{"wait_subscribe":true},{"datagram":)" +
                            depth_json(2, 100) + "}]]";
  start_sim({}, steps);
  start(url(), std::nullopt, k_reconnect_delay);
  ASSERT_TRUE(take_depth());
  const std::string failure = "QUIC datagram read error: closed by peer: application error 7: bye";
  EXPECT_TRUE(logs_->wait_for(err, failure));
  EXPECT_TRUE(logs_->wait_for(warn, k_connection_error + failure));
  EXPECT_TRUE(logs_->wait_for(info, k_disconnect));
  EXPECT_EQ(subscription_->failure->get(), failure);
  const auto closed = sim_->wait_for_timed_line("\"event\":\"quic_closed\"", 1, 5s);
  const auto second = sim_->wait_for_timed_line("\"event\":\"quic_connected\"", 2, 10s);
  ASSERT_TRUE(closed && second);
  EXPECT_GE(second->first - closed->first, 2900ms);
  // The new connection's rows replace the old ones: a book Clear comes first.
  auto clear = take_depth();
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->operation, book::DepthOperation::Clear);
  auto update = take_depth();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->position, 2);
  EXPECT_EQ(subscription_->failure->get(), "");  // connected again
  EXPECT_EQ(lines_with("seq gap").size(), 0u);   // a fresh counter on every connection
}

TEST_F(QuicClientTest, SilentRelayEndsTheAttemptAtTheIdleTimeout) {
  start_sim({"--quic-idle-timeout", "0.5"}, R"([[{"auth":null},{"silent":true}]])");
  start(url());
  EXPECT_TRUE(logs_->wait_for(warn, std::string(k_connection_error) + "read_line failed: timed out", 1, 10s))
      << sim_->joined_output();
  EXPECT_TRUE(logs_->wait_for(info, k_disconnect_short));
}

// Keep-alive PINGs hold a quiet relay's connection past its idle time-out: the document sent after
// five idle periods arrives on the same connection (no new book, no second subscription).
TEST_F(QuicClientTest, QuietRelayKeepsTheConnectionPastItsIdleTimeout) {
  start_sim({"--quic-idle-timeout", "0.6"},
            std::string(R"([[{"auth":"{\"status\":\"ok\"}\n"},{"wait_subscribe":true},{"datagram":)") +
                depth_json(1) + R"(},{"wait_ms":3000},{"datagram":)" + depth_json(2) + "}]]");
  start(url());
  const auto first = take_depth();
  const auto second = take_depth(10s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->position, 1);
  EXPECT_EQ(second->position, 2);
  EXPECT_EQ(lines_with("QUIC datagram read error").size(), 0u);
  EXPECT_EQ(logs_->count(info, k_subscribed), 1u);
}

// A relay that answers nothing, not even the PINGs, is given up at the silence limit, long before
// its own 30 s idle time-out; a killed one as soon as a packet meets its closed port.
TEST_F(QuicClientTest, DeadRelayIsSeenBeforeTheIdleTimeout) {
  start_sim({}, R"([[{"auth":"{\"status\":\"ok\"}\n"},{"wait_subscribe":true},{"silent":true}]])");
  Tuning tuning;
  tuning.reconnect_delay = 200ms;
  tuning.liveness.keep_alive = 200ms;
  tuning.liveness.silence_limit = 1s;
  start_tuned(url(), tuning);
  ASSERT_TRUE(logs_->wait_for(info, k_subscribed));
  EXPECT_TRUE(logs_->wait_for(err, "QUIC datagram read error: timed out", 1, 5s));
  EXPECT_TRUE(logs_->wait_for(info, k_disconnect_short));
}

TEST_F(QuicClientTest, KilledRelayIsSeenByItsClosedPort) {
  start_sim({"--rate", "50"});
  start(url());
  ASSERT_TRUE(take_depth());
  sim_->kill_now();
  EXPECT_TRUE(logs_->wait_for(err, "QUIC datagram read error: Connection refused", 1, 5s));
  EXPECT_TRUE(eventually([&] { return !subscription_->connected->load(); }));
}

TEST_F(QuicClientTest, ShutdownDuringTheHandshakeEndsAtOnce) {
  // A UDP port that never answers: the handshake waits.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket mute(io, {boost::asio::ip::address_v4::loopback(), 0});
  start("quic://127.0.0.1:" + std::to_string(mute.local_endpoint().port()));
  std::this_thread::sleep_for(300ms);
  shutdown_tx_.set(true);
  EXPECT_TRUE(eventually([&] { return subscription_->receivers.depth.is_finished(); }));
  EXPECT_EQ(lines_with("QUIC"), (std::vector<std::string>{k_clean}));
}

TEST_F(QuicClientTest, ConsumerGoneEndsTheConnectionAndReconnects) {
  start_sim({"--rate", "500"});
  start(url());
  ASSERT_TRUE(logs_->wait_for(info, k_subscribed));
  subscription_->receivers = {};  // the run stopped taking records
  EXPECT_TRUE(logs_->wait_for(debug, "Receiver dropped, closing QUIC connection"));
  EXPECT_TRUE(logs_->wait_for(info, k_clean));
  EXPECT_TRUE(logs_->wait_for(info, k_disconnect_short));
  EXPECT_TRUE(logs_->wait_for(info, k_subscribed, 2));
  subscription_.reset();
}

TEST_F(QuicClientTest, CertificateMustMatchAndBeTrusted) {
  start_sim({"--quic-cert-names", "relay.example"});
  start(url());
  EXPECT_TRUE(wait_containing(std::string(k_connection_error) + "certificate verification failed"));
  EXPECT_EQ(logs_->count(info, k_subscribed), 0u);
  EXPECT_FALSE(subscription_->connected->load());
}

TEST_F(QuicClientTest, UnknownCaIsRefused) {
  start_sim({});
  unsetenv("SSL_CERT_FILE");
  start("quic://localhost:" + std::to_string(quic_port_));
  EXPECT_TRUE(wait_containing(std::string(k_connection_error) + "certificate verification failed"));
  EXPECT_EQ(logs_->count(info, k_subscribed), 0u);
}

TEST_F(QuicClientTest, BracketedIpv6ConnectsOnItsOwnFamily) {
  start_sim({});
  if (!sim_->wait_for_line("[::1]:", 1s)) GTEST_SKIP() << "no IPv6 loopback here";
  start("quic://[::1]:" + std::to_string(quic_port_));
  EXPECT_TRUE(logs_->wait_for(info, "L2 QUIC: connected to [::1]:" + std::to_string(quic_port_)));
  EXPECT_TRUE(logs_->wait_for(info, k_subscribed)) << sim_->joined_output();
  EXPECT_TRUE(take_depth());
}

TEST_F(QuicClientTest, BadUrlRetries) {
  start("quic://localhost");
  EXPECT_TRUE(
      logs_->wait_for(warn, std::string(k_connection_error) + "QUIC URL must include port: localhost", 2));
  EXPECT_TRUE(logs_->wait_for(info, k_disconnect_short, 2));
  EXPECT_FALSE(subscription_->connected->load());
}

// The simulator's soak faults, one after another: a clean close, a stateless reset and a stall each end
// the connection and the client comes back; garbage (bytes that are no QUIC packet, a datagram that is
// no document, a stream whose length no document has) is shrugged off and the connection goes on.
TEST_F(QuicClientTest, ComesBackAfterEveryWayTheRelayEndsAConnection) {
  start_sim({"--rate", "20", "--faults", "0.8", "--fault-stall", "0.3"});
  Tuning tuning;
  tuning.reconnect_delay = 200ms;
  tuning.liveness.silence_limit = 1s;
  start_tuned(url(), tuning);
  const auto faults = [&] {
    std::vector<std::string> kinds;
    for (const auto& line : sim_->lines()) {
      if (line.starts_with("depthwarden-sim fault: quic ")) kinds.push_back(line.substr(line.rfind(' ') + 1));
    }
    return kinds;
  };
  // One subscription per connection: the first, then one after each of close, reset and stall, and the
  // one after the second close; the garbage in between ends nothing.
  EXPECT_TRUE(eventually(
      [&] {
        while (subscription_->receivers.company.try_receive()) {
        }
        return logs_->count(info, k_subscribed) >= 5;
      },
      20s))
      << sim_->joined_output();
  const auto seen = faults();
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 5),
            (std::vector<std::string>{"close", "reset", "stall", "garbage", "close"}));
  EXPECT_EQ(logs_->count(info, k_subscribed), 5u);
  EXPECT_EQ(logs_->count(info, k_disconnect_short), 4u);
  EXPECT_GE(logs_->count_containing("Failed to decode QUIC datagram"), 1u);
  EXPECT_GE(logs_->count_containing("QUIC reliable stream payload too large"), 1u);
  EXPECT_GE(logs_->count_containing("timed out"), 1u);  // the stall, at the silence limit
}

}  // namespace
}  // namespace depthwarden::quic_client
