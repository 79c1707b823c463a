#pragma once
// How long a paced feed leaves its socket alone after a read that drained it, shared by the stream
// feeds (async/gather.hpp) and the QUIC receiver. One wake-up costs about as much as a hundred
// documents, and the screen is drawn every 100 ms, so a pause far below that cannot be seen but
// takes many packets per wake-up. A feed that keeps the socket full never pauses.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace depthwarden::async {

inline constexpr auto k_gather_pause = std::chrono::milliseconds(20);
inline constexpr auto k_shortest_gather_pause = std::chrono::milliseconds(1);

// The pause after a read that found `arrived` units (packets, bytes) `since` the read before, so that
// about `budget` units gather at that rate, at most k_gather_pause: what waits must fit in the socket's
// receive buffer.
inline std::chrono::steady_clock::duration paced_gather_pause(std::size_t arrived,
                                                              std::chrono::steady_clock::duration since,
                                                              std::size_t budget) {
  using Duration = std::chrono::steady_clock::duration;
  Duration pause = k_gather_pause;
  const double expected = static_cast<double>(arrived) * std::chrono::duration<double>(pause) /
                          std::chrono::duration<double>(std::max(since, Duration(1)));
  if (expected > static_cast<double>(budget)) {
    pause = std::chrono::duration_cast<Duration>(pause * (static_cast<double>(budget) / expected));
  }
  return std::max<Duration>(pause, k_shortest_gather_pause);
}

}  // namespace depthwarden::async
