#pragma once
// The steps both relay clients share: the sequence-gap check and the dispatch of a decoded message into
// the feed channels. Each client passes its own gap-warning text and logger.

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/feed.hpp"
#include "core/l2_types.hpp"

namespace depthwarden::relay {

// The gap warnings of the two clients; each takes (missed, last_seq, seq).
inline constexpr std::string_view k_ws_gap_warning = "L2 seq gap: {} messages missed (last={}, got={})";
inline constexpr std::string_view k_quic_gap_warning =
    "L2 QUIC seq gap: {} messages missed (last={}, got={})";

// Reports a gap between last_seq and seq at WARN with gap_format (missed, last, got), then sets
// last_seq to seq in every case. A last_seq of 0 (fresh connection, or a document numbered 0) never
// reports; a repeated or older number is accepted silently.
void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, std::string_view gap_format,
                    spdlog::logger& logger);

// Turns decoded messages into records for the feed channels. Depth updates (and snapshot rows) are
// gathered and handed on with one channel operation per batch: the client calls flush() whenever its
// next read would wait for the network, so nothing is held back while the feed is quiet. Every other
// kind first flushes what was gathered, so records keep their arrival order across channels too.
class Dispatcher {
 public:
  explicit Dispatcher(feed::FeedSenders& senders);

  // Dispatches one message, moving its strings out. True when the consuming end is gone: a failed
  // send of a depth (when its batch goes out), trade or rt_volume record. A failed snapshot send stops
  // the snapshot and returns false; failed company or status sends are ignored.
  boost::asio::awaitable<bool> dispatch(l2_types::L2Message& message);

  // The hot path without a coroutine: a depth update joins the batch when the batch has room. False
  // when the message needs dispatch() (another kind, or the batch is full and must go out).
  bool gather(l2_types::L2Message& message);

  // Sends the gathered depth updates (waiting while the channel is full). True when the consumer of
  // depth is gone.
  boost::asio::awaitable<bool> flush();
  bool has_pending() const { return !pending_.empty(); }

 private:
  feed::FeedSenders& senders_;
  std::vector<book::DepthUpdate> pending_;
};

// One message dispatched and flushed at once.
boost::asio::awaitable<bool> dispatch_l2_message(l2_types::L2Message message, feed::FeedSenders& senders);

}  // namespace depthwarden::relay
