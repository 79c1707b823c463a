/*
 * Feeds a per-second history with book states and trades, then reads it back as columns of price
 * cells and trade marks. Time moves through advance, which closes the seconds before the given
 * stamp with the book as passed in, so whether a book change comes before or after that call
 * decides which columns show it. Trades carry their own stamps and are filed by them. copy_columns
 * joins closed seconds with the live book, optionally in wider steps.
 */
#include "core/heatmap_history.hpp"

#include <gtest/gtest.h>

namespace depthwarden::heatmap {
namespace {

using book::DepthOperation;
using book::Side;

constexpr std::int64_t k_t0 = 1'765'000'000;  // a Unix second
// Stamps are in microseconds, so at(0, 900'000) still belongs to second 0.
std::int64_t at(std::int64_t second, std::int64_t micros = 0) {
  return (k_t0 + second) * 1'000'000 + micros;
}

void put(book::L2Book& book, Side side, std::int32_t position, double price, std::int64_t size,
         DepthOperation op = DepthOperation::Insert) {
  book.apply_update({"MM", price, size, position, side, op});
}

// GoogleTest builds a new fixture for each test, so every one starts from this book: 150 bid at
// 10.00 across two rows, 200 offered at 10.02, and an empty history.
struct HistoryTest : ::testing::Test {
  book::L2Book book{"TEST"};
  History history;
  std::vector<Column> columns;

  HistoryTest() {
    put(book, Side::Bid, 0, 10.00, 100);
    put(book, Side::Bid, 1, 10.00, 50);  // a second row at the same price
    put(book, Side::Ask, 0, 10.02, 200);
  }
};

TEST_F(HistoryTest, ASecondClosesWithTheBookAtItsEndAndGapsRepeatIt) {
  history.advance(at(0), book);
  put(book, Side::Bid, 2, 9.99, 70);
  history.advance(at(0, 900'000), book);  // same second: nothing closes
  history.advance(at(3), book);           // closes 0, 1, 2 with the book as it stands
  // Removed after the seconds closed, so their columns must still hold the 70 at 9.99 while the
  // open one does not.
  put(book, Side::Bid, 2, 9.99, 0, DepthOperation::Delete);

  history.copy_columns(1, 10, book, columns);
  ASSERT_EQ(columns.size(), 4u);  // nothing before the first stamp
  // Cells are in ascending key order, and the two rows at 10.00 merge into one cell of 100 + 50.
  const std::vector<Cell> closed{{99'900, 70}, {100'000, 150}, {100'200, 200}};
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(columns[s].second, k_t0 + s);
    EXPECT_EQ(columns[s].cells, closed);
    EXPECT_EQ(columns[s].best_bid, 100'000);
    EXPECT_EQ(columns[s].best_ask, 100'200);
  }
  // The open column is the book now.
  EXPECT_EQ(columns[3].cells, (std::vector<Cell>{{100'000, 150}, {100'200, 200}}));
}

TEST_F(HistoryTest, TradesJoinTheirSecondWhetherOpenClosedOrAhead) {
  history.advance(at(0), book);
  using flow::Aggressor;
  history.add_trade(at(0, 10), 10.00, 5, Tick::Flat, Aggressor::Bought);
  history.add_trade(at(0, 20), 10.00, 9, Tick::Down,
                    Aggressor::Sold);  // larger at the same price replaces it
  history.add_trade(at(0, 30), 10.00, 2, Tick::Up, Aggressor::Bought);
  // The open second is still 0 here; the trade has to be held until second 2 is reached, without
  // appearing in second 1.
  history.add_trade(at(2, 0), 10.02, 300, Tick::Up);  // ahead of the book's second
  history.advance(at(1), book);
  history.add_trade(at(0, 40), 10.01, 1, Tick::Up);  // after its second closed
  history.advance(at(2), book);

  history.copy_columns(1, 3, book, columns);
  ASSERT_EQ(columns.size(), 3u);
  // The largest trade's size and tick, and every trade's volume by side.
  EXPECT_EQ(columns[0].trades,
            (std::vector<TradeMark>{{100'000, 9, Tick::Down, 7, 9}, {100'100, 1, Tick::Up, 1, 0}}));
  EXPECT_TRUE(columns[1].trades.empty());
  EXPECT_EQ(columns[2].trades, (std::vector<TradeMark>{{100'200, 300, Tick::Up, 300, 0}}));
}

TEST_F(HistoryTest, WiderStepsTakeTheLastSecondsBookAndEveryTrade) {
  history.advance(at(0), book);  // k_t0 is a multiple of 5
  history.add_trade(at(1), 10.00, 4, Tick::Flat);
  history.advance(at(2), book);
  put(book, Side::Ask, 0, 10.02, 999, DepthOperation::Update);
  history.add_trade(at(3), 10.00, 8, Tick::Up);
  history.advance(at(5), book);  // closes 2..4 with ask 999
  history.advance(at(6), book);

  // With a step of 5, seconds 0 to 4 form one column. Its ask is the 999 in force when second 4
  // closed, not the 200 of seconds 0 and 1, and its trades of 4 and 8 combine to a volume of 12
  // with 8 as the largest.
  history.copy_columns(5, 4, book, columns);
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[0].second, k_t0);
  EXPECT_EQ(columns[0].cells.back(), (Cell{100'200, 999}));
  EXPECT_EQ(columns[0].trades, (std::vector<TradeMark>{{100'000, 8, Tick::Up, 12, 0}}));
  EXPECT_EQ(columns[1].second, k_t0 + 5);
}

TEST_F(HistoryTest, OnlyTheBandAroundTheMidIsKeptAndSubDollarPricesUseTheirOwnStep) {
  // At this price a tick is 0.01, so the row lies k_band_ticks above the best ask and one tick
  // further than that from the mid of 10.01.
  put(book, Side::Ask, 1, 10.02 + 0.01 * History::k_band_ticks, 1);  // outside the band
  history.advance(at(0), book);
  history.advance(at(1), book);
  history.copy_columns(1, 1, book, columns);
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns[0].cells.size(), 2u);

  // Ticks are expressed in key units: 100 is one cent and 1 is a hundredth of a cent. The boundary
  // price 1.0 belongs to the coarser step.
  EXPECT_EQ(tick_of(10.0), 100);
  EXPECT_EQ(tick_of(1.0), 100);
  EXPECT_EQ(tick_of(0.9999), 1);
}

TEST_F(HistoryTest, BackwardStampsCloseNothingAndMemoryStopsGrowingAfterOneRound) {
  history.advance(at(10), book);
  // An earlier stamp must not reopen or rewind anything: the open second stays at 10.
  history.advance(at(5), book);
  EXPECT_EQ(history.open_second(), k_t0 + 10);

  // Runs two full rounds of k_seconds with a trade in each second, so the second round has to
  // reuse the storage filled by the first.
  for (std::int64_t s = 11; s < 11 + 2 * static_cast<std::int64_t>(History::k_seconds); ++s) {
    history.add_trade(at(s), 10.00, s, Tick::Flat);
    history.advance(at(s), book);
    if (s == 11 + static_cast<std::int64_t>(History::k_seconds)) {
      const auto after_one_round = history.bytes_held();
      EXPECT_LT(after_one_round, 2u * 1024 * 1024);
    }
  }
  const auto held = history.bytes_held();
  for (std::int64_t s = 0; s < 100; ++s) history.advance(at(4000 + s), book);
  // Exact equality, not just a bound: further stamps must leave the held bytes untouched.
  EXPECT_EQ(history.bytes_held(), held);
  history.copy_columns(1, 5000, book, columns);
  // Asking for 5000 columns returns no more than the history's capacity, k_seconds.
  EXPECT_EQ(columns.size(), History::k_seconds);
}

TEST(TickAfter, FollowsTheTapesRule) {
  struct Case {
    std::optional<double> previous;
    double price;
    Tick tick;
  };
  // Without a previous price there is no direction, so the result is Flat. A move of half
  // k_tick_epsilon either way also counts as Flat, which keeps floating-point noise from
  // registering as a tick.
  const Case cases[] = {{std::nullopt, 10.0, Tick::Flat},
                        {10.0, 10.01, Tick::Up},
                        {10.0, 9.99, Tick::Down},
                        {10.0, 10.0 + book::k_tick_epsilon / 2, Tick::Flat},
                        {10.0, 10.0 - book::k_tick_epsilon / 2, Tick::Flat}};
  for (const auto& c : cases) EXPECT_EQ(tick_after(c.previous, c.price), c.tick) << c.price;
}

}  // namespace
}  // namespace depthwarden::heatmap
