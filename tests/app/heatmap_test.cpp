// The heatmap's history as a run's forwarders fill it: seconds cut by the records' own market times
// (a wall shows in exactly the columns it stood in, a new connection's book continues the history),
// and a session recorded from a real relay connection, replayed at full speed, fills the same columns
// and the same volume by price.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/forwarding.hpp"
#include "core/run_state.hpp"
#include "feeds/ws/ws_client.hpp"
#include "record/recorder.hpp"
#include "record/replay.hpp"
#include "shell.hpp"
#include "sim_process.hpp"
#include "term/buffer.hpp"
#include "tui/keys.hpp"
#include "tui/tui.hpp"

namespace depthwarden {
namespace {

namespace asio = boost::asio;
using book::DepthOperation;
using book::Side;
using heatmap::Column;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int64_t k_t0 = 1'797'000'000;  // a Unix second, a multiple of 60

std::int64_t at_us(double seconds) {
  return k_t0 * 1'000'000 + static_cast<std::int64_t>(seconds * 1e6);
}

book::DepthUpdate row(Side side, std::int32_t position, double price, std::int64_t size, double at,
                      DepthOperation operation = DepthOperation::Update) {
  return {"MM", price, size, position, side, operation, at_us(at)};
}

std::int64_t size_at(const Column& column, double price) {
  for (const auto& cell : column.cells)
    if (cell.key == book::level_key(price)) return cell.size;
  return 0;
}

std::vector<Column> columns_of(const feed::SymbolRunState& cells, int step) {
  std::vector<Column> columns;
  auto book = cells.book->lock();
  cells.heatmap->lock()->copy_columns(step, heatmap::History::k_seconds, *book, columns);
  return columns;
}

// Runs the run's forwarders over the records `feed` puts into the channels, to their end.
template <class Feed>
void forward_all(const feed::SymbolRunState& cells, Feed feed) {
  asio::io_context io;
  auto [senders, receivers] = feed::make_feed_channels();
  forwarding::start_feed_forwarders(io.get_executor(), std::move(receivers), cells);
  feed(senders);
  senders.close();
  io.run();
}

void send(feed::FeedSenders& senders, book::DepthUpdate update) {
  ASSERT_EQ(senders.depth.try_send(update), async::TrySend::Sent);
}
void send(feed::FeedSenders& senders, feed::TradeUpdate trade) {
  ASSERT_EQ(senders.trades.try_send(trade), async::TrySend::Sent);
}

// A wall of 50 000 at the best bid from 2 s to 7 s; a new connection at 4.5 s brings a new book (the
// wall still in it) and the same history goes on.
TEST(HeatmapForwarding, AWallAtTheBestBidShowsInExactlyTheSecondsItStood) {
  const auto cells = feed::make_run_state("ABAT", 10, {});
  forward_all(cells, [](feed::FeedSenders& s) {
    const auto opening_book = [&](double at) {
      send(s, row(Side::Bid, 0, 10.00, 300, at));
      send(s, row(Side::Ask, 0, 10.01, 200, at));
    };
    opening_book(0.0);
    for (int second = 0; second < 10; ++second) {
      if (second == 2) send(s, row(Side::Bid, 100, 10.00, 50'000, 2.0));
      if (second == 7) send(s, row(Side::Bid, 100, 10.00, 0, 7.0, DepthOperation::Delete));
      send(s, row(Side::Ask, 1, 10.02, 100 + second, second + 0.5));  // the market goes on each second
      if (second == 4) {
        book::DepthUpdate clear;
        clear.operation = DepthOperation::Clear;
        clear.time_us = at_us(4.6);
        send(s, clear);
        opening_book(4.6);
        send(s, row(Side::Bid, 100, 10.00, 50'000, 4.6));
      }
    }
    send(s, feed::TradeUpdate{"09:30:03", "ARCA", 10.01, 100, at_us(3.1)});
    send(s, feed::TradeUpdate{"09:30:03", "ARCA", 10.00, 50'000, at_us(3.2)});
    send(s, feed::TradeUpdate{"09:30:08", "ARCA", 10.00, 100, at_us(8.2)});
  });

  const auto columns = columns_of(cells, 1);
  ASSERT_EQ(columns.size(), 10u);
  for (int second = 0; second < 10; ++second) {
    EXPECT_EQ(columns[second].second, k_t0 + second);
    EXPECT_EQ(size_at(columns[second], 10.00), second >= 2 && second < 7 ? 50'300 : 300)
        << "second " << second;
    EXPECT_EQ(columns[second].best_bid, book::level_key(10.00));
    EXPECT_EQ(columns[second].best_ask, book::level_key(10.01));
  }
  // The tape's ticks: the first trade is flat, a lower price down, the same price flat. Against the book
  // (bid 10.00, ask 10.01) the trade at the ask was bought and those at the bid sold.
  EXPECT_EQ(columns[3].trades,
            (std::vector<heatmap::TradeMark>{{book::level_key(10.00), 50'000, heatmap::Tick::Down, 0, 50'000},
                                             {book::level_key(10.01), 100, heatmap::Tick::Flat, 100, 0}}));
  EXPECT_EQ(columns[8].trades,
            (std::vector<heatmap::TradeMark>{{book::level_key(10.00), 100, heatmap::Tick::Flat, 0, 100}}));
}

// One scripted relay connection of the live session: the opening book, then a document every 250 ms
// (a size change, every third one a trade), with `extra` steps at their place.
Json connection_steps(int documents, const std::map<int, Json>& extra, int first_size) {
  Json steps = Json::array({{{"wait_text", "ABAT"}}});
  steps.push_back(
      {{"send",
        {{"type", "snapshot"},
         {"symbol", "ABAT"},
         {"bids",
          Json::array(
              {{{"position", 0}, {"side", "bid"}, {"price", 3.41}, {"size", 900}, {"exchange", "ARCA"}},
               {{"position", 1}, {"side", "bid"}, {"price", 3.40}, {"size", 700}, {"exchange", "IEX"}}})},
         {"asks",
          Json::array(
              {{{"position", 0}, {"side", "ask"}, {"price", 3.42}, {"size", 800}, {"exchange", "EDGX"}},
               {{"position", 1},
                {"side", "ask"},
                {"price", 3.43},
                {"size", 600},
                {"exchange", "NSDQ"}}})}}}});
  for (int i = 0; i < documents; ++i) {
    if (auto it = extra.find(i); it != extra.end()) steps.push_back(it->second);
    steps.push_back({{"send",
                      {{"type", "depth"},
                       {"symbol", "ABAT"},
                       {"position", 1},
                       {"operation", 1},
                       {"side", "ask"},
                       {"price", 3.43},
                       {"size", first_size + 100 * i},
                       {"exchange", "NSDQ"}}}});
    if (i % 3 == 0) {
      steps.push_back({{"send",
                        {{"type", "trade"},
                         {"symbol", "ABAT"},
                         {"time", "09:30:00"},
                         {"price", i % 2 ? 3.41 : 3.42},
                         {"size", 100 + i},
                         {"exchange", "ARCA"}}}});
    }
    steps.push_back({{"wait_ms", 250}});
  }
  return steps;
}

// The live run: the real WebSocket client on the simulator (two connections: the first is dropped, the
// client reconnects and the second brings a new book, and a wall placed and pulled with the script's
// steps), forwarded into the run's cells and recorded.
TEST(HeatmapReplay, ARecordedSessionReplayedAtFullSpeedFillsTheSameColumns) {
  testing::TempDir dir;
  const Json wall = {{"wall", {{"symbol", "ABAT"}, {"side", "bid"}, {"price", 3.41}, {"size", 50'000}}}};
  const Json pull = {{"pull_wall", {{"symbol", "ABAT"}, {"side", "bid"}}}};
  Json first = connection_steps(9, {{2, wall}}, 600);
  first.push_back({{"drop", true}});
  Json second = connection_steps(9, {{1, wall}, {6, pull}}, 2000);
  second.push_back({{"send",
                     {{"type", "trade"},
                      {"symbol", "ABAT"},
                      {"time", "END"},
                      {"price", 3.42},
                      {"size", 1},
                      {"exchange", "ARCA"}}}});
  const auto script = dir.file("session.json");
  std::ofstream(script) << Json{{"l2", {first, second}}}.dump();
  testing::SimProcess sim({"--port", "0", "--script", script});

  const auto recording = dir.file("session.dwrec");
  const std::int64_t started_s = feed::receive_time_us() / 1'000'000;
  const auto live = feed::make_run_state("ABAT", 10, {});
  {
    auto recorder = record::Recorder::open(recording);
    auto tap = recorder->begin_section("ABAT", "ws");
    asio::io_context io;
    auto [shutdown, shutdown_receiver] = async::make_watch(false);
    auto feed = ws_client::subscribe(io.get_executor(), sim.url("/api/ws/l2"), "ABAT", std::nullopt,
                                     shutdown_receiver, 200ms);
    forwarding::start_feed_forwarders(io.get_executor(), std::move(feed.receivers), live, tap);
    std::thread worker([&] { io.run(); });
    const auto ended = [&] {
      const auto tape = live.trades->lock();
      return !tape->empty() && tape->back().time == "END";
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    shutdown.set(true);
    worker.join();  // the feed and the forwarders have ended: every record is with the recorder
    recorder->finish();
    ASSERT_TRUE(ended()) << "the session did not reach its end";
  }

  const auto replayed = feed::make_run_state("ABAT", 10, {});
  {
    asio::io_context io;
    auto [shutdown, shutdown_receiver] = async::make_watch(false);
    auto control = std::make_shared<feed::ReplayControl>();
    control->speed.store(0);
    auto feed = record::start_replay(io.get_executor(), record::open_replay(recording, std::nullopt), control,
                                     shutdown_receiver);
    forwarding::start_feed_forwarders(io.get_executor(), std::move(feed.receivers), replayed);
    io.run();
    ASSERT_TRUE(control->finished.load());
  }

  const auto live_columns = columns_of(live, 1);
  ASSERT_GE(live_columns.size(), 4u) << "the session spans seconds";
  EXPECT_GE(live_columns.front().second, started_s) << "columns are cut by the receive time";
  const auto walled = std::count_if(live_columns.begin(), live_columns.end(),
                                    [](const Column& c) { return size_at(c, 3.41) >= 50'000; });
  EXPECT_GE(walled, 1) << "the wall shows";
  EXPECT_LT(walled, static_cast<long>(live_columns.size())) << "the wall was pulled";
  EXPECT_TRUE(std::any_of(live_columns.begin(), live_columns.end(),
                          [](const Column& c) { return !c.trades.empty(); }));
  for (const int step : heatmap::History::k_steps)
    EXPECT_EQ(columns_of(replayed, step), columns_of(live, step)) << step << " s per column";
  // The columns' volume by side (compared above) and the session's profile: trades at the ask were
  // bought and at the bid sold, live and replayed alike.
  const auto session_of = [](const feed::SymbolRunState& cells) {
    std::vector<flow::PriceVolume> rows;
    cells.heatmap->lock()->session_volume().copy(rows);
    return rows;
  };
  const auto live_session = session_of(live);
  EXPECT_TRUE(std::any_of(live_session.begin(), live_session.end(), [](const flow::PriceVolume& p) {
    return p.key == book::level_key(3.42) && p.bought > 0;
  }));
  EXPECT_TRUE(std::any_of(live_session.begin(), live_session.end(), [](const flow::PriceVolume& p) {
    return p.key == book::level_key(3.41) && p.sold > 0;
  }));
  EXPECT_EQ(session_of(replayed), live_session);

  // The profile the screen draws beside the heatmap, row for row, over the window and the session.
  for (const bool session : {false, true}) {
    const auto profile = [session](const feed::SymbolRunState& cells) {
      tui::TuiState state;
      state.cells = cells;
      state.cells.chart_enabled->store(true);
      state.view.heatmap.shown = true;
      state.view.flow.session_span = session;
      term::Buffer buffer(term::Rect{0, 0, 200, 60});
      tui::draw_frame(state, tui::NormalMode{}, buffer);
      const auto text = [&](int x, int y, int n) {
        std::string cells;
        for (int i = x; i < x + n; ++i) cells += buffer.at(i, y).text();
        return cells;
      };
      std::vector<std::string> rows;
      for (int x = 0; x + 3 < 200 && rows.empty(); ++x) {
        if (text(x, 0, 3) != "┌ Δ") continue;
        for (int y = 0; y < 60; ++y) rows.push_back(text(x, y, 200 - x));
      }
      return rows;
    };
    const auto live_rows = profile(live);
    ASSERT_FALSE(live_rows.empty()) << "no profile on the screen";
    EXPECT_EQ(profile(replayed), live_rows) << (session ? "session" : "window");
  }
}

}  // namespace
}  // namespace depthwarden
