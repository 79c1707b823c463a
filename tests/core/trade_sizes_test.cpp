// The trade-size histogram's percentile: the nearest rank, exact below 1000 and to three leading digits
// above, and the big-print rule on top of it.

#include "core/trade_sizes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace depthwarden::trade_sizes {
namespace {

TEST(TradeSizes, PercentileIsTheNearestRankOfTheBuckets) {
  struct Case {
    std::vector<std::int64_t> sizes;
    int percent;
    std::optional<std::int64_t> expected;
  };
  std::vector<std::int64_t> one_to_hundred;
  for (int i = 1; i <= 100; ++i) one_to_hundred.push_back(i);
  std::vector<std::int64_t> ten_to_1200;  // 10, 20, ..., 1200: the 95th of 120 is the 114th
  for (int i = 1; i <= 120; ++i) ten_to_1200.push_back(i * 10);
  const Case cases[] = {
      {{}, 95, std::nullopt},
      {{300}, 95, 300},
      {one_to_hundred, 95, 95},
      {one_to_hundred, 100, 100},
      {one_to_hundred, 1, 1},
      {ten_to_1200, 95, 1140},
      {{100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 25000},
       95,
       100},  // 19 of 20 are 100
      {{100, 100, 100, 100, 100, 100, 100, 100, 100,   100,
        100, 100, 100, 100, 100, 100, 100, 100, 25000, 25000},
       95,
       25000},
      {{12345}, 95, 12300},                        // three leading digits above 1000
      {{999, 1009}, 100, 1000},                    // 1000 to 1009 share a bucket
      {{2'000'000'000'000}, 50, 999'000'000'000},  // 10^12 and more: the last bucket
      {{0, -5, 7}, 50, 7},                         // no trade below 1 counts
  };
  for (const Case& c : cases) {
    TradeSizes sizes;
    for (const auto size : c.sizes) sizes.add(size);
    EXPECT_EQ(sizes.percentile(c.percent), c.expected) << c.sizes.size() << " sizes, " << c.percent << " %";
  }
}

TEST(TradeSizes, BucketsHoldTheirOwnFloor) {
  for (const std::int64_t size : {1LL, 999LL, 1000LL, 1009LL, 1010LL, 9999LL, 10000LL, 25000LL, 999'999LL,
                                  1'000'000LL, 123'456'789LL}) {
    const auto bucket = TradeSizes::bucket_of(size);
    EXPECT_LE(TradeSizes::bucket_floor(bucket), size) << size;
    EXPECT_GT(TradeSizes::bucket_floor(bucket + 1), size) << size;
  }
}

TEST(TradeSizes, BigPrintsFromAHundredTradesOrAGivenSize) {
  TradeSizes sizes;
  for (int i = 1; i <= 99; ++i) sizes.add(i);
  EXPECT_EQ(sizes.big_print_size(std::nullopt), std::nullopt) << "99 trades: no big print yet";
  EXPECT_EQ(sizes.big_print_size(5000), 5000);
  sizes.add(100);
  EXPECT_EQ(sizes.big_print_size(std::nullopt), 95);
  EXPECT_EQ(sizes.big_print_size(5000), 5000) << "a given size wins";
}

}  // namespace
}  // namespace depthwarden::trade_sizes
