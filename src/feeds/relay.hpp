#pragma once
// The steps both relay clients share: the sequence-gap check and the dispatch of a decoded message into
// the feed channels. Each client passes its own gap-warning text and logger.

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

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

// Turns the message into records and sends them (waiting while a channel is full). True when the
// consuming end is gone: a failed send of a depth, trade or rt_volume record. A failed snapshot send
// stops the snapshot and returns false; failed company or status sends are ignored.
boost::asio::awaitable<bool> dispatch_l2_message(l2_types::L2Message message, feed::FeedSenders& senders);

}  // namespace depthwarden::relay
