#pragma once
// The steps both relay clients share: the sequence-gap check and the dispatch of a decoded message into
// the feed channels. Each client passes its own gap-warning text and logger.

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/feed.hpp"
#include "core/l2_types.hpp"

namespace depthwarden::relay {

// The subscription a relay (and the LULD endpoint) expects right after connecting:
// {"action":"subscribe","symbol":...}, compact, keys in that order. Built by the JSON encoder, so no
// symbol text can change its shape; invalid UTF-8 is replaced.
std::string subscribe_message(std::string_view symbol);

// The answer to a text message of type "Ping".
inline constexpr std::string_view k_pong_message = R"({"action":"pong"})";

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
//
// With a run symbol, documents for any other symbol (compared after upper-casing) are dropped: the
// first one of a connection is logged at WARN, the count of all at DEBUG when the dispatcher ends.
class Dispatcher {
 public:
  explicit Dispatcher(feed::FeedSenders& senders, std::string run_symbol = {},
                      spdlog::logger* logger = nullptr);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // A new connection after an earlier one of the same run: the old rows are void. A book Clear goes
  // into the depth channel ahead of the connection's first document (so order is kept); a connection
  // that delivers nothing leaves the book as it is.
  void start_new_book();

  // Dispatches one message, moving its strings out. True when the consuming end is gone: a failed
  // send of a depth (when its batch goes out), trade or rt_volume record. A failed snapshot send stops
  // the snapshot and returns false; failed company or status sends are ignored.
  boost::asio::awaitable<bool> dispatch(l2_types::L2Message& message);

  // The hot path without a coroutine: a depth update joins the batch when the batch has room; a trade
  // or volume record goes into its channel, after the batch, when both have room now (a document for
  // another symbol is dropped). False when the message needs dispatch(): another kind, a full batch or
  // channel, or a consumer that is gone. The message is then as it was.
  bool gather(l2_types::L2Message& message);

  // Sends the gathered depth updates (waiting while the channel is full). True when the consumer of
  // depth is gone.
  boost::asio::awaitable<bool> flush();
  bool has_pending() const { return !pending_.empty(); }

 private:
  // False (and counted) for a document of another symbol; queues the new book's Clear before the
  // connection's first document.
  bool for_this_symbol(const l2_types::L2Message& message);
  bool symbol_matches(const l2_types::L2Message& message);

  feed::FeedSenders& senders_;
  std::vector<book::DepthUpdate> pending_;
  std::string run_symbol_;  // empty: every document is taken
  spdlog::logger* logger_;
  std::uint64_t ignored_ = 0;
  bool new_book_ = false;
};

// One message dispatched and flushed at once.
boost::asio::awaitable<bool> dispatch_l2_message(l2_types::L2Message message, feed::FeedSenders& senders);

}  // namespace depthwarden::relay
