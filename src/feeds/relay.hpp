#pragma once
// What both relay clients share beside the dispatch step (core/dispatch.hpp): the subscription, the pong
// and the sequence-gap check. Each client passes its own gap-warning text and logger.

#include <spdlog/logger.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/dispatch.hpp"

namespace depthwarden::relay {

// The subscription a relay (and the LULD endpoint) expects right after connecting:
// {"action":"subscribe","symbol":...}, compact, keys in that order. Built by the JSON encoder, so no
// symbol text can change its shape; invalid UTF-8 is replaced.
std::string subscribe_message(std::string_view symbol);

// The answer to a text message of type "Ping".
inline constexpr std::string_view k_pong_message = R"({"action":"pong"})";

// What a relay text message is: not a JSON document (ignored), a keep-alive to answer with the pong,
// a status note, an error reply ({"type":"error","message":...}: the relay refused the subscription),
// or a document of any other kind.
enum class TextMessage { Undecodable, Ping, Status, Error, Other };
TextMessage read_text_message(std::string_view text);

// The reason an error reply gives: its "message" text, else the whole reply as it came.
std::string error_reason(std::string_view text);

// The feed line's text for a refused subscription: "relay refused {symbol}: {reason}", with every
// control character of the outside texts (C0, DEL and C1) left out, so that neither can move the
// cursor or end the line.
std::string refusal_text(std::string_view symbol, std::string_view reason);

// The ERROR line of a refused subscription (symbol, reason), the broker's refused depth request's.
inline constexpr std::string_view k_refused_log = "Failed to subscribe to market depth for {}: {}";

// The gap warnings of the two clients; each takes (missed, last_seq, seq).
inline constexpr std::string_view k_ws_gap_warning = "L2 seq gap: {} messages missed (last={}, got={})";
inline constexpr std::string_view k_quic_gap_warning =
    "L2 QUIC seq gap: {} messages missed (last={}, got={})";
// The INFO line of a client that connects again for a fresh book after a gap (transport, last, got).
inline constexpr std::string_view k_resync_info = "L2 {} resync after gap (last={}, got={})";

// Reports a gap between last_seq and seq at WARN with gap_format (missed, last, got), then sets
// last_seq to seq in every case. A last_seq of 0 (fresh connection, or a document numbered 0) never
// reports; a repeated or older number is accepted silently. Returns how many documents the gap missed
// (0: no gap).
std::uint64_t track_sequence(std::uint64_t seq, std::uint64_t& last_seq, std::string_view gap_format,
                             spdlog::logger& logger);

}  // namespace depthwarden::relay
