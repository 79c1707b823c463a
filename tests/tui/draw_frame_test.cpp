#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "core/run_state.hpp"
#include "tui/theme.hpp"
#include "tui/tui.hpp"

namespace depthwarden::tui {
namespace {

// Whether another thread can take the cell's lock within a second. A lock that stays held leaves that
// thread waiting, but the test fails instead of hanging. The thread lets the lock go before it says so:
// once it has, the test may destroy the cell.
template <class T>
bool released(feed::Locked<T>& cell) {
  auto taken = std::make_shared<std::promise<void>>();
  auto done = taken->get_future();
  std::thread([&cell, taken] {
    { auto guard = cell.lock(); }
    taken->set_value();
  }).detach();
  return done.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
}

void add(TuiState& state, book::Side side, double price, std::int64_t size, std::int32_t position) {
  // The guard is a temporary, so the book is unlocked again at the end of this statement.
  state.cells.book->lock()->apply_update(
      book::DepthUpdate{"MM", price, size, position, side, book::DepthOperation::Insert});
}

TEST(DrawFrame, MetricsUpdateOnlyWhenTheBookCounterMoved) {
  TuiState state;
  state.cells = feed::make_run_state("AAPL", 5, {});
  state.cells.connected->store(true);
  add(state, book::Side::Bid, 10.00, 500, 0);
  add(state, book::Side::Ask, 10.01, 100, 0);

  term::Buffer buffer(term::Rect{0, 0, 120, 30});
  // Both inserts come before the first frame, which takes one sample at counter 2; the next two
  // frames find the same counter. After the third insert it goes the same way, so six frames give
  // two samples.
  for (int frame = 0; frame < 3; ++frame) draw_frame(state, NormalMode{}, buffer);
  add(state, book::Side::Bid, 9.99, 300, 1);
  for (int frame = 0; frame < 3; ++frame) draw_frame(state, NormalMode{}, buffer);

  // The tracker saw exactly one sample per book change, not one per frame.
  metrics::MetricsTracker reference;
  const auto bids_1 = std::vector{book::AggregatedLevel{10.00, 500, {{"MM", 500}}}};
  const auto asks = std::vector{book::AggregatedLevel{10.01, 100, {{"MM", 100}}}};
  reference.update(bids_1, asks, 10.00);
  const auto bids_2 = std::vector{book::AggregatedLevel{10.00, 500, {{"MM", 500}}},
                                  book::AggregatedLevel{9.99, 300, {{"MM", 300}}}};
  const auto expected = reference.update(bids_2, asks, 10.00);
  // One more update makes the tracker's history visible: it matches the reference's third sample
  // only if it held exactly the same two before.
  const auto actual = state.cells.metrics->lock()->update(bids_2, asks, 10.00);
  const auto once_more = reference.update(bids_2, asks, 10.00);
  EXPECT_EQ(actual.cum_100, once_more.cum_100);
  EXPECT_NE(expected.cum_100, once_more.cum_100);  // a sample more would show
  EXPECT_EQ(state.view.frame.seen_update_count, 3u);
  EXPECT_EQ(state.view.frame.metrics.cum_100, expected.cum_100);
  EXPECT_EQ(state.view.frame.metrics.pressure, expected.pressure);
}

TEST(DrawFrame, WholeScreenFromTheCellsWithTheOverlayOnTop) {
  TuiState state;
  state.cells = feed::make_run_state("MSFT", 2, {.luld = true, .chart = true});
  state.cells.connected->store(true);
  add(state, book::Side::Bid, 410.10, 200, 0);
  add(state, book::Side::Bid, 410.05, 100, 1);
  add(state, book::Side::Bid, 410.00, 100, 2);  // beyond the display depth of 2
  add(state, book::Side::Ask, 410.20, 400, 0);
  state.cells.volume->set(2'500'000);
  state.cells.vwap->set(409.5);
  state.cells.status->set("delayed");
  feed::append_trade(*state.cells.trades, feed::TradeUpdate{"10:00:01", "ARCA", 410.15, 50});
  feed::append_price(*state.cells.price_history, 410.15);

  term::Buffer buffer(term::Rect{0, 0, 120, 30});
  draw_frame(state, NormalMode{}, buffer);
  const auto lines = buffer.lines();
  EXPECT_EQ(lines[1].substr(0, 53), "│ MSFT L2 | Depth: 2 | Spread: $0.1000 | Updates: 4");
  // The feed-health line under the status line (no endpoint: the cell was not filled).
  EXPECT_EQ(lines[2].substr(0, 12), "│ gaps 0  ");
  EXPECT_NE(lines[3].find(" ⚠ Depth: delayed"), std::string::npos);
  EXPECT_NE(lines[5].find(" Vol: 2.5M  VWAP: 409.50"), std::string::npos);
  EXPECT_NE(lines[6].find(" LULD: connecting..."), std::string::npos);
  EXPECT_NE(lines[10].find("      200      █████   410.10 │ 410.20   ██████████ 400"), std::string::npos);
  EXPECT_NE(lines[11].find("      100        ███   410.05 │ "), std::string::npos);
  EXPECT_EQ(lines[12].find("410.00"), std::string::npos);  // cut to the display depth
  EXPECT_NE(lines[4].find(" Pressure: 0.75"), std::string::npos);
  EXPECT_NE(lines[0].find("┌ Price "), std::string::npos);
  EXPECT_NE(lines[15].find("┌ T&S "), std::string::npos);
  EXPECT_NE(lines[18].find(" 10:00:01   410.15      50  ARCA"), std::string::npos);

  draw_frame(state, SymbolInputMode{"IB"}, buffer);
  EXPECT_NE(buffer.line_text(14).find("│ Symbol: IB_ "), std::string::npos);
  // Every lock was released at the end of the frame (taken from another thread: a held lock fails the
  // test instead of hanging it).
  EXPECT_TRUE(released(*state.cells.book));
  EXPECT_TRUE(released(*state.cells.metrics));
  EXPECT_TRUE(released(*state.cells.trades));
  EXPECT_TRUE(released(*state.cells.price_history));
  EXPECT_TRUE(released(*state.cells.company_info));
  EXPECT_TRUE(released(*state.cells.status));
  EXPECT_TRUE(released(*state.cells.volume));
  EXPECT_TRUE(released(*state.cells.luld_upper));
}

TEST(DrawFrame, TheHeatmapHistoryIsReleasedAfterAFrameThatShowedIt) {
  TuiState state;
  state.cells = feed::make_run_state("MSFT", 2, {.chart = true});
  state.view.heatmap.shown = true;
  add(state, book::Side::Bid, 410.10, 200, 0);
  add(state, book::Side::Ask, 410.20, 400, 0);
  {
    // The enclosing block ends this guard's life before draw_frame(), which needs the book's lock
    // itself.
    auto book = state.cells.book->lock();  // book first, then the heatmap, as every writer takes them
    state.cells.heatmap->lock()->advance(1'765'000'000'000'000, *book);
  }

  term::Buffer buffer(term::Rect{0, 0, 120, 30});
  draw_frame(state, NormalMode{}, buffer);
  // Shows that the frame did draw the heatmap, without which the lock check below would prove
  // nothing.
  EXPECT_NE(buffer.lines()[0].find("┌ Heatmap 1s "), std::string::npos);
  EXPECT_TRUE(released(*state.cells.heatmap));
  EXPECT_TRUE(released(*state.cells.book));
}

// Frames drawn while the forwarders write: the frame renders from its copies, never from a cell whose lock
// it let go (the sanitizer build sees any such read), and the frame after the last write shows it.
TEST(DrawFrame, FramesDrawnWhileTheFeedWritesShowTheirCopies) {
  TuiState state;
  state.cells = feed::make_run_state("MSFT", 5, {.chart = true});
  state.cells.connected->store(true);
  state.view.heatmap.shown = true;
  add(state, book::Side::Ask, 410.20, 400, 0);
  constexpr int k_writes = 2000;
  std::thread writer([&cells = state.cells] {
    for (int i = 1; i <= k_writes; ++i) {
      {
        auto book = cells.book->lock();
        cells.heatmap->lock()->advance((std::int64_t{1'765'000'000} + i / 100) * 1'000'000, *book);
        book->apply_update({"MM", 410.10, 100 + i, 0, book::Side::Bid, book::DepthOperation::Update});
      }
      feed::append_price(*cells.price_history, 410.15);
      feed::append_trade(*cells.trades, feed::TradeUpdate{"10:00:01", "ARCA", 410.15, i});
    }
  });
  term::Buffer buffer(term::Rect{0, 0, 120, 30});
  for (int frame = 0; frame < 50; ++frame) draw_frame(state, NormalMode{}, buffer);
  writer.join();
  draw_frame(state, NormalMode{}, buffer);
  EXPECT_NE(buffer.lines()[1].find("| Updates: 2001"), std::string::npos) << buffer.lines()[1];
  EXPECT_NE(buffer.lines()[0].find("┌ Heatmap 1s "), std::string::npos);
  const std::string newest = buffer.lines()[18];
  EXPECT_NE(newest.find(" 10:00:01   410.15    2000  ARCA"), std::string::npos) << newest;
}

}  // namespace
}  // namespace depthwarden::tui
