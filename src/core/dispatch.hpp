#pragma once
// The dispatch step: decoded relay documents become records on a feed's channels. Both relay clients
// and the replay of a recording send through it, so a document means the same on every path.

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/book.hpp"
#include "core/feed.hpp"
#include "core/l2_types.hpp"

namespace depthwarden::feed {

// What each kind of document becomes (strings are moved out), the one mapping of every path. A depth
// operation 0 is an insert, 2 a delete, any other value an update; a side other than "bid" is the ask
// side; a snapshot row is an insert. Depth updates and trades carry `time_us`, their market time.
book::DepthUpdate depth_update_of(l2_types::Depth& depth, std::int64_t time_us = 0);
book::DepthUpdate depth_update_of(l2_types::SnapshotEntry& entry, std::int64_t time_us = 0);
TradeUpdate trade_of(l2_types::Trade& trade, std::int64_t time_us = 0);
RtVolumeUpdate rt_volume_of(const l2_types::RtVolume& volume);
CompanyInfo company_of(l2_types::ContractInfo& info);

// The dispatch step for one message, moving its strings out. Depth updates (and snapshot rows) join
// `pending`, which goes out whole when full (the channel's back-pressure reaches the reader); every other
// kind first sends what is pending, so records keep their arrival order across channels too. True when
// the consuming end is gone: a failed send of a depth (when its batch goes out), trade or rt_volume
// record. A failed snapshot send stops the snapshot and returns false; failed company or status sends
// are ignored. Depth updates and trades carry `time_us`, the market time of the message.
boost::asio::awaitable<bool> dispatch_l2_message(l2_types::L2Message& message, FeedSenders& senders,
                                                 std::vector<book::DepthUpdate>& pending,
                                                 std::int64_t time_us);

// A feed's dispatch: the dispatch step plus what a connection adds. Depth updates are gathered and
// handed on with one channel operation per batch: the feed calls flush() whenever its next read would
// wait, so nothing is held back while the feed is quiet.
//
// With a run symbol, documents for any other symbol (compared after upper-casing) are dropped: the
// first one of a connection is logged at WARN, the count of all at DEBUG when the dispatcher ends.
class Dispatcher {
 public:
  explicit Dispatcher(FeedSenders& senders, std::string run_symbol = {}, spdlog::logger* logger = nullptr);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // A new connection after an earlier one of the same run: the old rows are void. A book Clear goes
  // into the depth channel ahead of the connection's first document (so order is kept); a connection
  // that delivers nothing leaves the book as it is.
  void start_new_book();

  // The market time of the documents that follow (until the next call): their depth updates, trades
  // and a new book's Clear carry it. A feed sets it once per wake-up, not per document.
  void set_time(std::int64_t time_us) { time_us_ = time_us; }

  // dispatch_l2_message() for a document of the run's symbol. True when the consuming end is gone.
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

  FeedSenders& senders_;
  std::vector<book::DepthUpdate> pending_;
  std::string run_symbol_;  // empty: every document is taken
  spdlog::logger* logger_;
  std::uint64_t ignored_ = 0;
  std::int64_t time_us_ = 0;
  bool new_book_ = false;
};

}  // namespace depthwarden::feed
