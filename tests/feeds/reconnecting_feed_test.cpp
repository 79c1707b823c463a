#include "feeds/reconnecting_feed.hpp"

#include <gtest/gtest.h>

namespace depthwarden::reconnecting_feed {
namespace {

// The disconnect lines write the delay they wait: the products' delays as they always read.
TEST(ReconnectingFeed, DelayTextOfTheDisconnectLines) {
  using namespace std::chrono_literals;
  EXPECT_EQ(delay_seconds_text(5s), "5");
  EXPECT_EQ(delay_seconds_text(3s), "3");
  EXPECT_EQ(delay_seconds_text(200ms), "0.2");
  EXPECT_EQ(delay_seconds_text(1500ms), "1.5");
}

}  // namespace
}  // namespace depthwarden::reconnecting_feed
