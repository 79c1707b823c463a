#include "feeds/resync_policy.hpp"

#include <algorithm>

namespace depthwarden::relay {

bool ResyncPolicy::on_gap(std::int64_t now_us) {
  // The first gap after a resync by hand is measured from that resync.
  const std::int64_t since_gap = now_us - (any_gap_ ? last_gap_us_ : last_resync_us_);
  const bool quiet = !any_gap_ || since_gap >= k_quiet_us;
  last_gap_us_ = now_us;
  any_gap_ = true;
  if (quiet) storm_every_s_ = 0;
  if (storm_every_s_ == 0 && (!any_resync_ || now_us - last_resync_us_ >= k_min_interval_us)) {
    last_resync_us_ = now_us;
    any_resync_ = true;
    return true;
  }
  // Too soon after a resync, or a storm that goes on: the interval rounded up, at least a second.
  const std::int64_t seconds = (since_gap + 999'999) / 1'000'000;
  storm_every_s_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(seconds, 1, 86'400));
  return false;
}

}  // namespace depthwarden::relay
