// A relay sequence gap answered with a fresh book, over WebSocket and over QUIC, against the simulator on
// 127.0.0.1: the first connection skips two numbers (the rows they carried never come), the client
// connects again at once and the relay's snapshot at subscribe leaves the book as the relay has it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/book.hpp"
#include "core/feed_health.hpp"
#include "feeds/quic/quic_client.hpp"
#include "feeds/ws/ws_client.hpp"
#include "sim_process.hpp"
#include "ws_test_server.hpp"

namespace depthwarden {
namespace {

using namespace depthwarden::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using spdlog::level::info;
using spdlog::level::warn;

Json row(int position, const char* side, double price, int size, const char* exchange) {
  return {{"position", position}, {"side", side}, {"price", price}, {"size", size}, {"exchange", exchange}};
}

Json snapshot(Json bids, Json asks) {
  return {{"type", "snapshot"}, {"symbol", "ABAT"}, {"bids", std::move(bids)}, {"asks", std::move(asks)}};
}

Json depth(int position, int operation, double price, int size, const char* exchange) {
  return {{"type", "depth"}, {"symbol", "ABAT"}, {"position", position}, {"operation", operation},
          {"side", "bid"},   {"price", price},   {"size", size},         {"exchange", exchange}};
}

// Numbered 1 and 2 by the simulator; then 5: the rows of 3 and 4 (a new best bid of 3.42) never come.
std::vector<Json> first_connection_documents() {
  Json gapped = depth(1, 1, 3.41, 650, "NSDQ");
  gapped["seq"] = 5;
  return {snapshot(Json::array({row(0, "bid", 3.41, 500, "NSDQ")}),
                   Json::array({row(0, "ask", 3.43, 400, "IEX")})),
          depth(0, 1, 3.41, 600, "NSDQ"), gapped};
}

// The book as the relay has it after 3 and 4 and 5.
Json relay_book() {
  return snapshot(Json::array({row(0, "bid", 3.42, 300, "ARCA"), row(1, "bid", 3.41, 650, "NSDQ")}),
                  Json::array({row(0, "ask", 3.43, 400, "IEX")}));
}

// The second connection's documents: the relay's book, then (when `gaps_again`) after a second another
// gap, too soon after the resync for another.
std::vector<Json> second_connection_documents(bool gaps_again) {
  std::vector<Json> documents{relay_book()};
  if (gaps_again) {
    Json gapped = depth(1, 1, 3.41, 700, "NSDQ");
    gapped["seq"] = 9;
    documents.push_back({{"wait_ms", 1200}});
    documents.push_back(gapped);
  }
  return documents;
}

Json ws_script(bool gaps_again) {
  Json first = Json::array({{{"wait_text", "ABAT"}}});
  for (auto& document : first_connection_documents()) first.push_back({{"send", document}});
  Json second = Json::array({{{"wait_text", "ABAT"}}});
  for (auto& document : second_connection_documents(gaps_again))
    second.push_back(document.contains("wait_ms") ? document : Json{{"send", document}});
  return {{"l2", Json::array({first, second})}};
}

Json quic_script(bool gaps_again) {
  const Json opening = Json::array({{{"auth", "{\"status\":\"ok\"}\n"}}, {{"wait_subscribe", true}}});
  Json first = opening;
  for (auto& document : first_connection_documents()) first.push_back({{"stream", document}});
  Json second = opening;
  for (auto& document : second_connection_documents(gaps_again))
    second.push_back(document.contains("wait_ms") ? document : Json{{"stream", document}});
  return Json::array({first, second});
}

std::vector<std::pair<double, std::int64_t>> levels(const std::vector<book::AggregatedLevel>& side) {
  std::vector<std::pair<double, std::int64_t>> out;
  for (const auto& level : side) out.emplace_back(level.price, level.total_size);
  return out;
}

struct Transport {
  const char* name;
  const char* resync_line;
  const char* gap_warning;  // kept as it was before resyncs
};

class ResyncTest : public ::testing::TestWithParam<Transport> {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : logs_->lines()) std::cerr << "log: " << line.text << "\n";
      if (sim_) std::cerr << sim_->joined_output();
    }
    shutdown_.first.set(true);
    if (feed_) {
      EXPECT_TRUE(eventually([&] {
        drain();
        return feed_->receivers.depth.is_finished();
      }));
    }
    pool_.join();
  }

  std::string temp_file(const std::string& name) {
    return ::testing::TempDir() + "resync_" + std::to_string(getpid()) + "_" + name;
  }

  // The simulator with the transport's script, and the client on it. The reconnect delay is long, so a
  // book that comes back in time came back by the resync.
  void start(bool gaps_again = false) {
    const bool quic = std::string_view(GetParam().name) == "QUIC";
    const auto script = temp_file("script.json");
    std::ofstream(script) << (quic ? quic_script(gaps_again) : ws_script(gaps_again)).dump();
    const auto ca = temp_file("ca.pem");
    std::vector<std::string> args{"--port", "0", "--events"};
    if (quic) {
      args.insert(args.end(), {"--quic-port", "0", "--quic-ca-out", ca, "--quic-script", script});
    } else {
      args.insert(args.end(), {"--script", script});
    }
    sim_.emplace(args);
    if (!quic) {
      feed_ = ws_client::subscribe(pool_.get_executor(),
                                   "ws://127.0.0.1:" + std::to_string(sim_->port()) + "/api/ws/l2", "ABAT",
                                   std::nullopt, shutdown_.second, 30s);
      return;
    }
    const auto line = sim_->wait_for_line("QUIC listening on udp 127.0.0.1:", 10s);
    ASSERT_TRUE(line) << sim_->joined_output();
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    quic_client::Tuning tuning;
    tuning.reconnect_delay = 30s;
    feed_ =
        quic_client::subscribe(pool_.get_executor(), "quic://127.0.0.1:" + line->substr(line->rfind(':') + 1),
                               "ABAT", std::nullopt, shutdown_.second, tuning);
  }

  void drain() {
    auto& receivers = feed_->receivers;
    while (auto update = receivers.depth.try_receive()) book_.apply_update(*update);
    while (receivers.trades.try_receive() || receivers.rt_volume.try_receive() ||
           receivers.company.try_receive() || receivers.status.try_receive()) {
    }
  }

  bool book_is(const std::vector<std::pair<double, std::int64_t>>& bids,
               const std::vector<std::pair<double, std::int64_t>>& asks) {
    return eventually(
        [&] {
          drain();
          return levels(book::L2Book::aggregate(book_.bids, 10, true)) == bids &&
                 levels(book::L2Book::aggregate(book_.asks, 10, false)) == asks;
        },
        10s);
  }

  std::shared_ptr<LogCapture> logs_ = LogCapture::install();
  std::optional<SimProcess> sim_;
  boost::asio::thread_pool pool_{2};
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> shutdown_ = async::make_watch(false);
  std::optional<feed::FeedStart> feed_;
  book::L2Book book_{"ABAT"};
};

TEST_P(ResyncTest, AGapBringsTheRelaysBookBackAtOnce) {
  start();
  ASSERT_TRUE(feed_ && feed_->health);
  const auto started = std::chrono::steady_clock::now();
  // Without the resync the book would stay at the gapped connection's: 3.41 650 alone on the bid.
  EXPECT_TRUE(book_is({{3.42, 300}, {3.41, 650}}, {{3.43, 400}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(logs_->wait_for(info, GetParam().resync_line));
  EXPECT_EQ(logs_->count(warn, GetParam().gap_warning), 1u);

  const feed::FeedHealth& health = *feed_->health;
  EXPECT_EQ(health.gaps.load(), 1u);
  EXPECT_EQ(health.gap_missed.load(), 2u);
  EXPECT_EQ(health.resyncs.load(), 1u);
  EXPECT_EQ(health.reconnections.load(), 0u) << "a resync is not a lost connection";
  EXPECT_EQ(health.gap_storm_every_s.load(), 0u);
  EXPECT_GE(health.documents.load(), 4u);
  EXPECT_EQ(health.endpoint.get().rfind(
                std::string_view(GetParam().name) == "QUIC" ? "quic 127.0.0.1:" : "ws 127.0.0.1:", 0),
            0u)
      << health.endpoint.get();
}

TEST_P(ResyncTest, TheUsersRequestConnectsAgainForASnapshot) {
  start();
  EXPECT_TRUE(book_is({{3.42, 300}, {3.41, 650}}, {{3.43, 400}}));
  // The second script entry plays again for the third connection: the same book, asked for by hand.
  feed_->health->resync_requested.store(true);
  EXPECT_TRUE(eventually([&] { return feed_->health->resyncs.load() == 2; }));
  EXPECT_TRUE(logs_->wait_for(info, std::string("L2 ") + GetParam().name + " resync asked for by hand"));
  EXPECT_TRUE(eventually([&] { return feed_->connected->load(); }));
  EXPECT_TRUE(book_is({{3.42, 300}, {3.41, 650}}, {{3.43, 400}}));
  EXPECT_FALSE(feed_->health->resync_requested.load());
}

TEST_P(ResyncTest, AGapTooSoonAfterAResyncIsCountedNotResynced) {
  start(true);
  EXPECT_TRUE(eventually([&] { return feed_->health->gaps.load() == 2; }, 10s));
  const feed::FeedHealth& health = *feed_->health;
  EXPECT_EQ(health.resyncs.load(), 1u);
  EXPECT_EQ(health.gap_missed.load(), 2u + 7u);  // 3 and 4, then 2 to 8 after the snapshot (1)
  EXPECT_GE(health.gap_storm_every_s.load(), 1u) << "gaps every N s, not resyncing";
  // The connection stays: the gapped row applies on it, and no third connection comes.
  EXPECT_TRUE(book_is({{3.42, 300}, {3.41, 700}}, {{3.43, 400}}));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(feed_->connected->load());
  EXPECT_EQ(logs_->count(info, GetParam().resync_line), 1u);
}

INSTANTIATE_TEST_SUITE_P(Relays, ResyncTest,
                         ::testing::Values(Transport{"WS", "L2 WS resync after gap (last=2, got=5)",
                                                     "L2 seq gap: 2 messages missed (last=2, got=5)"},
                                           Transport{"QUIC", "L2 QUIC resync after gap (last=2, got=5)",
                                                     "L2 QUIC seq gap: 2 messages missed (last=2, got=5)"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace depthwarden
