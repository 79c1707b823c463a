// When a relay client answers a gap with a fresh book: at most one resync per 30 s, and a relay whose
// gaps keep coming is left alone until they have stopped for a minute.
#include "feeds/resync_policy.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace depthwarden::relay {
namespace {

constexpr std::int64_t s = 1'000'000;

struct Gap {
  std::int64_t at_us;
  bool resync;
  std::uint32_t storm_every_s;
};

struct Case {
  const char* name;
  std::vector<Gap> gaps;
};

TEST(ResyncPolicy, AtMostOneResyncPerThirtySecondsAndNoneDuringAStorm) {
  const std::vector<Case> cases = {
      {"gaps far apart each resync", {{10 * s, true, 0}, {41 * s, true, 0}, {200 * s, true, 0}}},
      {"a second gap within 30 s waits", {{10 * s, true, 0}, {15 * s, false, 5}}},
      {"a storm stays unresynced past 30 s while gaps come",
       {{10 * s, true, 0}, {14 * s, false, 4}, {18 * s, false, 4}, {50 * s, false, 32}, {80 * s, false, 30}}},
      {"a minute without gaps ends the storm",
       {{10 * s, true, 0}, {12 * s, false, 2}, {72 * s, true, 0}, {75 * s, false, 3}}},
      {"just under a minute does not", {{10 * s, true, 0}, {12 * s, false, 2}, {12 * s + 59 * s, false, 59}}},
      {"the interval rounds up to whole seconds", {{10 * s, true, 0}, {10 * s + 300'000, false, 1}}},
  };
  for (const Case& c : cases) {
    ResyncPolicy policy;
    for (std::size_t i = 0; i < c.gaps.size(); ++i) {
      const Gap& gap = c.gaps[i];
      EXPECT_EQ(policy.on_gap(gap.at_us), gap.resync) << c.name << ", gap " << i;
      EXPECT_EQ(policy.storm_every_s(), gap.storm_every_s) << c.name << ", gap " << i;
    }
  }
}

TEST(ResyncPolicy, AResyncByHandCountsAsTheLatest) {
  ResyncPolicy policy;
  policy.on_manual(100 * s);
  EXPECT_FALSE(policy.on_gap(110 * s));
  EXPECT_EQ(policy.storm_every_s(), 10u) << "measured from the resync";
  ResyncPolicy later;
  later.on_manual(100 * s);
  EXPECT_TRUE(later.on_gap(130 * s));
}

}  // namespace
}  // namespace depthwarden::relay
