/*
 * Drives an order book with hand-built depth updates and checks the rows, counters, best prices
 * and merged price levels that come out. Updates go through apply_update, which keys rows by
 * position on each side; spread, best_bid and aggregate then read those rows by price, so position
 * and price order are tested apart. Separate tests cover the rounding of prices to integer keys,
 * and a randomized run compares the row container with std::map.
 */
#include "core/book.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>

namespace depthwarden::book {
namespace {

// Position comes first here because the tests vary it most, while DepthUpdate takes it fourth,
// after maker, price and size. With the defaults, a call with three arguments inserts a bid row.
DepthUpdate row(std::int32_t position, double price, std::int64_t size, Side side = Side::Bid,
                DepthOperation operation = DepthOperation::Insert, std::string maker = "MM") {
  return DepthUpdate{std::move(maker), price, size, position, side, operation};
}

TEST(L2Book, InsertReplacesInPlaceAndDeleteRemovesOnlyThatPosition) {
  L2Book book("AAPL");
  EXPECT_EQ(book.symbol, "AAPL");
  book.apply_update(row(0, 10.0, 100));
  book.apply_update(row(1, 9.9, 200));
  book.apply_update(row(0, 10.1, 300, Side::Bid, DepthOperation::Insert, "ARCA"));
  ASSERT_EQ(book.bids.size(), 2u);
  EXPECT_EQ(book.bids.at(0).price, 10.1);
  EXPECT_EQ(book.bids.at(0).market_maker, "ARCA");
  EXPECT_EQ(book.bids.at(1).price, 9.9);  // the other row did not move

  // Price and size are zero because a delete is matched by side and position alone. Row 1 keeps
  // its key afterwards; rows are not renumbered to close the gap.
  book.apply_update(row(0, 0, 0, Side::Bid, DepthOperation::Delete));
  EXPECT_FALSE(book.bids.contains(0));
  EXPECT_EQ(book.bids.size(), 1u);
  EXPECT_EQ(book.update_count, 4u);
  EXPECT_TRUE(book.asks.empty());
}

TEST(L2Book, ZeroSizeDeletesWhateverTheOperationAndEveryUpdateCounts) {
  L2Book book("X");
  book.apply_update(row(3, 5.0, 10, Side::Ask));
  // A size of zero takes precedence over the operation, so neither this Update nor the Insert
  // below leaves an empty row behind.
  book.apply_update(row(3, 5.0, 0, Side::Ask, DepthOperation::Update));
  EXPECT_TRUE(book.asks.empty());
  book.apply_update(row(3, 5.0, 10, Side::Ask));
  book.apply_update(row(3, 5.0, 0, Side::Ask, DepthOperation::Insert));
  EXPECT_TRUE(book.asks.empty());
  // Deletes at empty positions change nothing but still count.
  book.apply_update(row(7, 0, 5, Side::Ask, DepthOperation::Delete));
  book.apply_update(row(8, 0, 0, Side::Bid, DepthOperation::Update));
  EXPECT_TRUE(book.asks.empty());
  EXPECT_TRUE(book.bids.empty());
  // Two inserts, two zero-size removals and two updates that found no row make six.
  EXPECT_EQ(book.update_count, 6u);
}

TEST(L2Book, ClearEmptiesBothSidesWithoutCountingAnUpdate) {
  L2Book book("X");
  book.apply_update(row(0, 5.0, 10, Side::Bid));
  book.apply_update(row(0, 5.1, 10, Side::Ask));
  // The side carried by a Clear is ignored: it is sent as a bid, yet the asks go too.
  book.apply_update(row(0, 0, 0, Side::Bid, DepthOperation::Clear));
  EXPECT_TRUE(book.bids.empty());
  EXPECT_TRUE(book.asks.empty());
  EXPECT_EQ(book.update_count, 2u);
  book.apply_update(row(4, 4.9, 10, Side::Bid));  // the book takes rows again
  EXPECT_EQ(book.bids.size(), 1u);
}

TEST(L2Book, SpreadAndBestBid) {
  L2Book book("X");
  EXPECT_FALSE(book.spread());
  EXPECT_FALSE(book.best_bid());
  // The better bid sits at position 1, so a book that took position 0 as the best would report
  // 10.0 instead of 10.5.
  book.apply_update(row(0, 10.0, 1));
  book.apply_update(row(1, 10.5, 1));
  EXPECT_FALSE(book.spread());  // one side only
  EXPECT_EQ(book.best_bid(), 10.5);
  book.apply_update(row(0, 10.7, 1, Side::Ask));
  book.apply_update(row(5, 10.6, 1, Side::Ask));
  // The lowest ask is 10.6 at position 5, so the spread is 10.6 - 10.5. The tolerance is needed
  // because these decimals have no exact binary form.
  EXPECT_NEAR(*book.spread(), 0.1, 1e-12);
  book.apply_update(row(6, 10.2, 1, Side::Ask));  // crossed
  // 10.2 - 10.5 gives -0.3: a crossed book yields a negative spread, neither clamped to zero nor
  // reported as absent.
  EXPECT_NEAR(*book.spread(), -0.3, 1e-12);
}

TEST(L2Book, NotANumberPricesAreKeptButHaveNoPlaceInPriceOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  L2Book book("X");
  book.apply_update(row(0, nan, 5));
  book.apply_update(row(0, nan, 5, Side::Ask));
  EXPECT_EQ(book.bids.size(), 1u);
  EXPECT_FALSE(book.best_bid());
  EXPECT_FALSE(book.spread());
  book.apply_update(row(1, 9.0, 5));
  book.apply_update(row(1, 11.0, 5, Side::Ask));
  // The NaN row still sits at position 0, so the best-price search has to skip it rather than
  // start from it; every comparison with NaN is false, and a NaN starting value would never be
  // replaced.
  EXPECT_EQ(book.best_bid(), 9.0);
  EXPECT_EQ(book.spread(), 2.0);

  // The level of the NaN row sorts after every numeric level, in both directions.
  book.apply_update(row(2, 8.0, 5));
  // Reversing the numeric order must not move NaN to the front. With a limit of two, the NaN level
  // is therefore the one cut off, in either direction.
  for (bool descending : {true, false}) {
    auto levels = L2Book::aggregate(book.bids, 10, descending);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_TRUE(std::isnan(levels[2].price));
    EXPECT_EQ(levels[0].price, descending ? 9.0 : 8.0);
    EXPECT_EQ(L2Book::aggregate(book.bids, 2, descending).size(), 2u);
    EXPECT_FALSE(std::isnan(L2Book::aggregate(book.bids, 2, descending)[1].price));
  }
}

TEST(LevelKey, RoundsHalvesAwayFromZeroAndClamps) {
  struct Case {
    double price;
    std::int64_t key;
  };
  // A key is the price in ten-thousandths: 10.00005 is 100000.5 of them and rounds to 100001, and
  // its negative mirrors that. Out-of-range values have to be clamped before the conversion, since
  // casting such a double to an integer is undefined behaviour; NaN maps to 0.
  const Case cases[] = {
      {10.00004, 100000},
      {10.00005, 100001},
      {-10.00005, -100001},
      {0.00005, 1},
      {-0.00005, -1},
      {0.000049999, 0},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(level_key(c.price), c.key) << c.price;
}

// The mid the heatmap centres on: the mean of both best keys (truncated), else the one side's key.
TEST(MidKey, TakesTheMeanOfBothSidesOrTheOneThatHasAPrice) {
  struct Case {
    std::optional<double> bid, ask;
    std::int64_t mid;
  };
  // For 10.00 and 10.0003 the keys are 100000 and 100003, whose mean 100001.5 truncates to 100001.
  // With no price on either side the result is 0.
  const Case cases[] = {
      {10.00, 10.01, 100050},        {10.00, 10.0003, 100001},        {10.00, std::nullopt, 100000},
      {std::nullopt, 10.01, 100100}, {std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(mid_key(best_key(c.bid), best_key(c.ask)), c.mid) << c.mid;
}

TEST(L2BookAggregate, GroupsByTenThousandthAndKeepsContributors) {
  L2Book book("X");
  book.apply_update(row(0, 10.00004, 100, Side::Bid, DepthOperation::Insert, "A"));
  book.apply_update(row(1, 10.00005, 200, Side::Bid, DepthOperation::Insert, "B"));
  book.apply_update(row(2, 10.00001, 300, Side::Bid, DepthOperation::Insert, "C"));
  book.apply_update(row(3, 10.00002, 400, Side::Bid, DepthOperation::Insert, ""));
  // Only a size of exactly zero removes a row, so a negative size is stored and later shows up as
  // its level's total.
  book.apply_update(row(4, 9.5, -50, Side::Bid, DepthOperation::Insert, "NEG"));

  auto levels = L2Book::aggregate(book.bids, 10, true);
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0].price, 10.00005);
  EXPECT_EQ(levels[0].total_size, 200);
  // 10.00001, 10.00002 and 10.00004 all key to 100 000.
  EXPECT_EQ(levels[1].total_size, 800);
  // Compared as a multiset so that the order of contributors within a level stays unspecified,
  // while duplicates would still be noticed. The row with an empty maker name must appear as well.
  std::multiset<std::pair<std::string, std::int64_t>> makers(levels[1].contributors.begin(),
                                                             levels[1].contributors.end());
  EXPECT_EQ(makers, (std::multiset<std::pair<std::string, std::int64_t>>{{"A", 100}, {"C", 300}, {"", 400}}));
  // The level price is one of its rows' prices, not a rounded value.
  EXPECT_TRUE(levels[1].price == 10.00004 || levels[1].price == 10.00001 || levels[1].price == 10.00002);
  EXPECT_EQ(levels[2].total_size, -50);
}

TEST(L2BookAggregate, OrderAndTruncation) {
  L2Book book("X");
  EXPECT_TRUE(L2Book::aggregate(book.asks, 5, false).empty());
  // Prices fall from 20 to 16 as positions rise, so the three lowest asks are the last ones
  // inserted. Sorting therefore has to come before the cut to the limit.
  for (int i = 0; i < 5; ++i) book.apply_update(row(i, 20.0 - i, 10, Side::Ask));
  auto lowest = L2Book::aggregate(book.asks, 3, false);
  ASSERT_EQ(lowest.size(), 3u);
  EXPECT_EQ(lowest[0].price, 16.0);
  EXPECT_EQ(lowest[1].price, 17.0);
  EXPECT_EQ(lowest[2].price, 18.0);
  auto highest = L2Book::aggregate(book.asks, 10, true);
  ASSERT_EQ(highest.size(), 5u);
  EXPECT_EQ(highest.front().price, 20.0);
  EXPECT_TRUE(L2Book::aggregate(book.asks, 0, false).empty());
}

TEST(L2BookAggregate, HugeSizesSaturateInsteadOfOverflowing) {
  L2Book book("X");
  const auto max = std::numeric_limits<std::int64_t>::max();
  // Both rows share one level, and adding their sizes directly would be signed overflow, which is
  // undefined; the sum stops at the maximum instead.
  book.apply_update(row(0, 1.0, max));
  book.apply_update(row(1, 1.0, max));
  EXPECT_EQ(L2Book::aggregate(book.bids, 1, true)[0].total_size, max);
}

// The row map against std::map under a random mix, with keys that collide in the table and extreme keys.
TEST(RowMap, MatchesAReferenceMapUnderRandomOperations) {
  RowMap rows;
  std::map<std::int32_t, std::int64_t> reference;
  // The fixed seed makes each run produce the same sequence, so a failure can be reproduced.
  std::mt19937 random(7);
  const std::int32_t extremes[] = {std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max(), -1, 0};
  for (int step = 0; step < 20000; ++step) {
    // Ordinary keys are multiples of 64 from 0 to 19136, so they agree in their low six bits.
    // Having just 300 of them over 20000 steps makes erasing and reinserting the same key
    // frequent.
    const std::int32_t key =
        step % 10 == 0 ? extremes[random() % 4] : static_cast<std::int32_t>(random() % 300) * 64;
    if (random() % 3 == 0) {
      EXPECT_EQ(rows.erase(key), reference.erase(key));
    } else {
      // Storing the step number makes each write distinct, so a stale value left by an earlier
      // insert is detected.
      const auto size = static_cast<std::int64_t>(step);
      rows.insert_or_assign(key, BookRow{"M", 1.0, size});
      reference[key] = size;
    }
    ASSERT_EQ(rows.size(), reference.size());
  }
  // Iteration and lookup are checked separately: the walk must yield known keys with a matching
  // count, and then each reference key must be reachable through find.
  std::size_t visited = 0;
  for (const auto& [position, r] : rows) {
    // This must stop the test before the next line, because operator[] on the reference would
    // insert a missing key and hide the mismatch.
    ASSERT_TRUE(reference.count(position));
    EXPECT_EQ(r.size, reference[position]);
    ++visited;
  }
  EXPECT_EQ(visited, reference.size());
  for (const auto& [position, size] : reference) {
    auto it = rows.find(position);
    ASSERT_NE(it, rows.end());
    EXPECT_EQ(it->second.size, size);
  }
  // The copy must own its rows: clearing the source afterwards leaves the copy's size unchanged.
  RowMap copy = rows;
  EXPECT_EQ(copy.size(), rows.size());
  rows.clear();
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(rows.find(0), rows.end());
  EXPECT_EQ(copy.size(), reference.size());
}

}  // namespace
}  // namespace depthwarden::book
