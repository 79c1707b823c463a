#pragma once
// What the feed-health line shows about the running feed: counters the feed bumps per document or per
// event, and short texts it sets when the far end says something the user must know. Written by the feed,
// read by the UI once per frame; plain atomics and locked texts, each value standing alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/feed.hpp"

namespace depthwarden::feed {

struct FeedHealth {
  // Documents (relay) or messages (direct) received since the run started.
  std::atomic<std::uint64_t> documents{0};
  // Steady-clock microseconds of the latest depth update or trade tick; 0 before the first.
  std::atomic<std::int64_t> last_data_steady_us{0};
  std::atomic<std::uint64_t> gaps{0};        // sequence gaps seen since the run started
  std::atomic<std::uint64_t> gap_missed{0};  // documents those gaps skipped
  std::atomic<std::uint64_t> reconnections{0};
  std::atomic<std::uint64_t> resyncs{0};
  // The transport and endpoint in use: "quic 127.0.0.1:4433", "direct 127.0.0.1:7497 #1101".
  Locked<std::string> endpoint;
  // The broker lost its own link upstream while our socket stays open: the broker's text; empty otherwise.
  Locked<std::string> link_notice;
  // Which data farms are broken now, empty while all are fine.
  Locked<std::string> farm_warning;
  // The latest refusal or reset that matters to the user, in plain words beside the far end's text.
  Locked<std::string> notice;
  // Set by the UI when the user asks for a fresh book; the running feed takes it (exchange(false)).
  std::atomic<bool> resync_requested{false};
  // A relay whose gaps keep coming is not resynced: the seconds between its last two gaps while so (0
  // otherwise), and the steady-clock microseconds of its latest gap; the state lasts until its gaps have
  // stopped for feed::k_gap_storm_quiet.
  std::atomic<std::uint32_t> gap_storm_every_s{0};
  std::atomic<std::int64_t> last_gap_steady_us{0};
};

// How long a relay's gaps must stop before it is resynced again after a storm of them.
inline constexpr std::int64_t k_gap_storm_quiet_us = 60'000'000;

// Steady-clock microseconds, the clock of the cell's times.
inline std::int64_t steady_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One more document, from the cell's only writer: no locked read-modify-write on the hot path.
inline void count_document(FeedHealth& health) {
  health.documents.store(health.documents.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace depthwarden::feed
