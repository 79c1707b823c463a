// Order flow at price: the aggressor rule against the book and the tape's tick rule, the price steps,
// and the session's volume by price folding its far ends at the cap without losing a share.

#include "core/volume_by_price.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/book.hpp"

namespace depthwarden::flow {
namespace {

TEST(Aggressor, AtOrThroughTheTouchByTheBookBetweenOrOneSidedByTheTickRule) {
  struct Case {
    std::optional<double> bid, ask;
    double price;
    int direction;
    Aggressor previous, expected;
  };
  const auto B = Aggressor::Bought, S = Aggressor::Sold;
  const std::vector<Case> cases = {
      {10.00, 10.02, 10.02, -1, S, B},             // at the ask, whatever the tick
      {10.00, 10.02, 10.05, 0, S, B},              // through the ask
      {10.00, 10.02, 10.00, 1, B, S},              // at the bid
      {10.00, 10.02, 9.97, 0, B, S},               // through the bid
      {10.00, 10.02, 10.01, 1, S, B},              // between: an up tick
      {10.00, 10.02, 10.01, -1, B, S},             // between: a down tick
      {10.00, 10.02, 10.01, 0, S, S},              // between, unchanged: as the trade before
      {std::nullopt, 10.02, 10.02, -1, B, S},      // a side empty: the tick rule alone
      {10.00, std::nullopt, 10.00, 1, S, B},       //
      {std::nullopt, std::nullopt, 5.0, 0, B, B},  // nothing to go by
      {10.00, 10.02, 10.019999, 0, S, B},          // within the tick rule's epsilon of the ask
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify(c.bid, c.ask, c.price, c.direction, c.previous), c.expected)
        << c.price << " against " << c.bid.value_or(0) << "/" << c.ask.value_or(0);
  }
}

TEST(PriceSteps, ACentFromADollarUpATenThousandthBelowAndInBetweenTheUpperStep) {
  EXPECT_EQ(key_of_step(step_of_key(100'000)), 100'000);  // $10.00
  EXPECT_EQ(key_of_step(step_of_key(100'050)), 100'100);  // $10.005 goes with $10.01
  EXPECT_EQ(step_of_key(100'100) - step_of_key(100'000), 1);
  EXPECT_EQ(key_of_step(step_of_key(9'999)), 9'999);       // $0.9999
  EXPECT_EQ(step_of_key(10'000) - step_of_key(9'999), 1);  // $1.00 follows $0.9999
}

using Rows = std::vector<PriceVolume>;

Rows rows_of(const VolumeByPrice& volume) {
  Rows rows;
  volume.copy(rows);
  return rows;
}

TEST(VolumeByPrice, SumsEachPriceBySideAndTakesItsRoomOnce) {
  VolumeByPrice volume;
  volume.add(book::level_key(10.02), 1200, Aggressor::Bought);
  volume.add(book::level_key(10.00), 500, Aggressor::Sold);
  volume.add(book::level_key(10.01), 300, Aggressor::Bought);
  volume.add(book::level_key(10.00), 100, Aggressor::Bought);
  volume.add(book::level_key(10.00), 0, Aggressor::Bought);  // no trade
  volume.add(0, 100, Aggressor::Bought);
  EXPECT_EQ(rows_of(volume), (Rows{{100'000, 100, 500}, {100'100, 300, 0}, {100'200, 1200, 0}}));
  EXPECT_EQ(volume.bought(), 1600);
  EXPECT_EQ(volume.sold(), 500);
  const Rows rows = rows_of(volume);
  EXPECT_EQ(point_of_control(rows), 2u);
  EXPECT_EQ(point_of_control(Rows{}), 0u);

  // Every price from here on lies within the room taken with the first trade: it never grows.
  const std::size_t held = volume.bytes_held();
  EXPECT_EQ(held, VolumeByPrice::k_max_prices * 2 * sizeof(std::int64_t));
  for (int i = 0; i < 2000; ++i) volume.add(book::level_key(10.00 + 0.01 * (i % 1500)), 10, Aggressor::Sold);
  EXPECT_EQ(volume.bytes_held(), held);
  EXPECT_EQ(volume.prices(), 1500u);
}

TEST(VolumeByPrice, APriceBeyondTheCapFoldsTheFarEndIntoItsNewEdge) {
  const std::int64_t cap = VolumeByPrice::k_max_prices;
  const std::int64_t cent = 100, low = book::level_key(10.00);
  VolumeByPrice volume;
  volume.add(low, 7, Aggressor::Sold);
  volume.add(low + cent, 5, Aggressor::Bought);
  volume.add(low + (cap - 1) * cent, 1, Aggressor::Bought);  // the run is full: 4096 steps
  EXPECT_EQ(volume.prices(), static_cast<std::size_t>(cap));
  volume.add(low + cap * cent, 2, Aggressor::Bought);  // one step more: $10.00 folds into $10.01
  EXPECT_EQ(volume.prices(), static_cast<std::size_t>(cap));
  Rows rows = rows_of(volume);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.front(), (PriceVolume{low + cent, 5, 7}));
  EXPECT_EQ(rows.back(), (PriceVolume{low + cap * cent, 2, 0}));

  // Far above: the whole run folds into the bottom of a new one that ends there.
  const std::int64_t far = low + 10 * cap * cent;
  volume.add(far, 3, Aggressor::Sold);
  EXPECT_EQ(rows_of(volume), (Rows{{far - (cap - 1) * cent, 8, 7}, {far, 0, 3}}));
  // Two steps below the new bottom: the highest steps fold into the new top edge.
  volume.add(far - (cap + 1) * cent, 4, Aggressor::Bought);
  EXPECT_EQ(rows_of(volume),
            (Rows{{far - (cap + 1) * cent, 4, 0}, {far - (cap - 1) * cent, 8, 7}, {far - 2 * cent, 0, 3}}));
  EXPECT_EQ(volume.prices(), static_cast<std::size_t>(cap));
  EXPECT_EQ(volume.bought(), 5 + 1 + 2 + 4);
  EXPECT_EQ(volume.sold(), 7 + 3);
}

}  // namespace
}  // namespace depthwarden::flow
