#pragma once
// When a relay client answers a sequence gap with a fresh book. A gap leaves rows of the book wrong until
// they change again; connecting again brings the relay's snapshot. At most one resync per 30 s: a relay
// whose gaps keep coming within that time would otherwise reconnect without end, so it is left alone
// ("gaps every N s, not resyncing") until its gaps have stopped for a minute.

#include <cstdint>

#include "core/feed_health.hpp"

namespace depthwarden::relay {

class ResyncPolicy {
 public:
  static constexpr std::int64_t k_min_interval_us = 30'000'000;
  static constexpr std::int64_t k_quiet_us = feed::k_gap_storm_quiet_us;

  // A gap at `now_us` (steady microseconds): true when the client resyncs now.
  bool on_gap(std::int64_t now_us);
  // A resync asked for by hand: it goes whatever the gaps did, and counts as the latest resync.
  void on_manual(std::int64_t now_us) {
    last_resync_us_ = now_us;
    any_resync_ = true;
  }

  // The seconds between the last two gaps while the gaps keep coming (at least 1), else 0.
  std::uint32_t storm_every_s() const { return storm_every_s_; }

 private:
  std::int64_t last_resync_us_ = 0;
  std::int64_t last_gap_us_ = 0;
  bool any_resync_ = false;
  bool any_gap_ = false;
  std::uint32_t storm_every_s_ = 0;
};

}  // namespace depthwarden::relay
