/*
 * Feeds a tracker small books and checks the running figures that each update returns. One update
 * takes the bid levels, the ask levels and an optional best bid; sizes drive pressure and
 * imbalance, while the best bid alone drives the tick counts. The tracker remembers earlier
 * updates, so the order and number of calls decide the expected values, and each scenario starts
 * with a fresh one.
 */
#include "core/metrics.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace depthwarden::metrics {
namespace {

using book::AggregatedLevel;

// All levels share the price 1.0, because the best bid is passed to update separately.
std::vector<AggregatedLevel> levels(std::initializer_list<std::int64_t> sizes) {
  std::vector<AggregatedLevel> out;
  for (auto size : sizes) out.push_back(AggregatedLevel{1.0, size, {}});
  return out;
}

TEST(MetricsTracker, FirstUpdate) {
  MetricsTracker tracker;
  // Pressure is 3000 / 1000 = 3, and the imbalance is (3000 - 1000) / 4000 = 0.5. With one update
  // so far, all three sums equal that single value.
  auto s = tracker.update(levels({1000, 2000}), levels({1000}), 10.0);
  EXPECT_DOUBLE_EQ(s.pressure, 3.0);
  EXPECT_FALSE(s.z_score);
  EXPECT_DOUBLE_EQ(s.cum_100, 0.5);
  EXPECT_DOUBLE_EQ(s.cum_20, 0.5);
  EXPECT_DOUBLE_EQ(s.cum_5, 0.5);
  EXPECT_EQ(s.up_ticks, 0u);
  EXPECT_EQ(s.down_ticks, 0u);
}

TEST(MetricsTracker, NoAsksGivePressureOneAndEmptyBookLeavesSums) {
  MetricsTracker tracker;
  EXPECT_DOUBLE_EQ(tracker.update(levels({100}), {}, std::nullopt).pressure, 1.0);
  // A level of size zero counts like no asks at all, which avoids a division by zero.
  EXPECT_DOUBLE_EQ(tracker.update(levels({100}), levels({0}), std::nullopt).pressure, 1.0);
  auto s = tracker.update({}, {}, std::nullopt);
  EXPECT_DOUBLE_EQ(s.pressure, 1.0);
  EXPECT_DOUBLE_EQ(s.cum_5, 2.0);  // two imbalances of +1, none from the empty book
}

TEST(MetricsTracker, ZScore) {
  struct Case {
    std::vector<std::int64_t> bid_totals;  // asks fixed at 1
    std::optional<double> z;
  };
  const Case cases[] = {
      {{1, 1, 1, 1}, std::nullopt},  // fewer than five pressures
      {{1, 1, 1, 1, 1}, 0.0},        // no spread: present and zero
      {{1, 1, 1, 1, 2}, 2.0},        // mean 1.2, population deviation 0.4
  };
  for (const auto& c : cases) {
    MetricsTracker tracker;
    MetricsSnapshot s;
    // The newest pressure belongs to its own window: (2 - 1.2) / 0.4 gives the 2.0 of the last
    // case.
    for (auto b : c.bid_totals) s = tracker.update(levels({b}), levels({1}), std::nullopt);
    ASSERT_EQ(s.z_score.has_value(), c.z.has_value());
    if (c.z) {
      EXPECT_NEAR(*s.z_score, *c.z, 1e-9);
    }
  }
}

TEST(MetricsTracker, PressureWindowKeepsTheLastTwenty) {
  MetricsTracker tracker;
  // 20 pressures of 5, then 20 of 1: the fives have all left the window, so the spread is zero.
  for (int i = 0; i < 20; ++i) tracker.update(levels({5}), levels({1}), std::nullopt);
  MetricsSnapshot s;
  for (int i = 0; i < 20; ++i) s = tracker.update(levels({1}), levels({1}), std::nullopt);
  // A single five left in the window would raise the mean above 1 and make the score negative.
  EXPECT_EQ(s.z_score, 0.0);
}

TEST(MetricsTracker, ImbalanceWindows) {
  MetricsTracker tracker;
  MetricsSnapshot s;
  // Without asks the imbalance is +1 per update, so six updates overfill only the shortest window.
  // The 200 updates of -1 below then replace the contents of all three.
  for (int i = 0; i < 6; ++i) s = tracker.update(levels({10}), {}, std::nullopt);
  EXPECT_DOUBLE_EQ(s.cum_5, 5.0);
  EXPECT_DOUBLE_EQ(s.cum_20, 6.0);
  EXPECT_DOUBLE_EQ(s.cum_100, 6.0);
  for (int i = 0; i < 200; ++i) s = tracker.update({}, levels({10}), std::nullopt);
  EXPECT_DOUBLE_EQ(s.cum_5, -5.0);
  EXPECT_DOUBLE_EQ(s.cum_20, -20.0);
  EXPECT_DOUBLE_EQ(s.cum_100, -100.0);
}

TEST(MetricsTracker, Ticks) {
  MetricsTracker tracker;
  auto bid = [&](std::optional<double> b) { return tracker.update(levels({1}), levels({1}), b); };
  bid(10.00);
  auto s = bid(10.000005);  // below the threshold
  EXPECT_EQ(s.up_ticks + s.down_ticks, 0u);
  s = bid(10.01);
  EXPECT_EQ(s.up_ticks, 1u);
  s = bid(std::nullopt);  // no bid: nothing changes, 10.01 is still remembered
  EXPECT_EQ(s.up_ticks, 1u);
  // The fall is measured from the remembered 10.01; had the missing bid cleared it, this update
  // would count no tick.
  s = bid(10.00);
  EXPECT_EQ(s.down_ticks, 1u);

  MetricsTracker up;
  // 26 updates make 25 rises, of which the last 20 are kept. The drop that follows counts as one
  // tick whatever its size and pushes out the oldest rise, leaving 19 and 1.
  for (int i = 0; i <= 25; ++i) s = up.update({}, {}, 10.0 + i * 0.01);
  EXPECT_EQ(s.up_ticks, 20u);
  s = up.update({}, {}, 1.0);
  EXPECT_EQ(s.up_ticks, 19u);
  EXPECT_EQ(s.down_ticks, 1u);
}

}  // namespace
}  // namespace depthwarden::metrics
