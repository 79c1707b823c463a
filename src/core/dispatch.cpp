/*
 * Turns decoded relay messages into channel records in their arrival order. Depth rows collect in
 * a pending batch, and a message of another kind sends that batch ahead of its own record.
 * Dispatcher adds the symbol filter and the Clear of a new connection. A feed can try gather()
 * first, which never waits; when it returns false, the same message goes to dispatch(), which may
 * wait. Rows left in the batch need a later message or flush() to go out.
 */
#include "core/dispatch.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "core/symbol.hpp"
#include "log/log.hpp"

namespace depthwarden::feed {

namespace {

book::Side side_of(std::string_view side) {
  return side == "bid" ? book::Side::Bid : book::Side::Ask;
}

// A received 3 becomes an Update, not a Clear, so no document can empty the book through its
// operation number; the Clear comes from for_this_symbol() alone.
book::DepthOperation operation_of(std::int32_t operation) {
  switch (operation) {
    case 0:
      return book::DepthOperation::Insert;
    case 2:
      return book::DepthOperation::Delete;
    default:
      return book::DepthOperation::Update;
  }
}

// Sends `pending` whole (waiting while the channel is full). True when the consumer of depth is gone.
boost::asio::awaitable<bool> send_pending(FeedSenders& senders, std::vector<book::DepthUpdate>& pending) {
  // An empty batch returns false without asking the channel, so a consumer that is gone goes
  // unnoticed here until there are rows to send.
  if (pending.empty()) co_return false;
  co_return !co_await senders.depth.send_batch(pending);
}

}  // namespace

// Moves the exchange name out, so a message can be converted only once; call it when the update is
// sure to be kept.
book::DepthUpdate depth_update_of(l2_types::Depth& depth, std::int64_t time_us) {
  return book::DepthUpdate{
      std::move(depth.exchange),     depth.price, depth.size, depth.position, side_of(depth.side),
      operation_of(depth.operation), time_us};
}

book::DepthUpdate depth_update_of(l2_types::SnapshotEntry& entry, std::int64_t time_us) {
  return book::DepthUpdate{
      std::move(entry.exchange),    entry.price, entry.size, entry.position, side_of(entry.side),
      book::DepthOperation::Insert, time_us};
}

TradeUpdate trade_of(l2_types::Trade& trade, std::int64_t time_us) {
  return TradeUpdate{std::move(trade.time), std::move(trade.exchange), trade.price, trade.size, time_us};
}

RtVolumeUpdate rt_volume_of(const l2_types::RtVolume& volume) {
  return RtVolumeUpdate{volume.total_volume, volume.vwap};
}

CompanyInfo company_of(l2_types::ContractInfo& info) {
  return CompanyInfo{std::move(info.long_name), std::move(info.industry), std::move(info.category)};
}

boost::asio::awaitable<bool> dispatch_l2_message(l2_types::L2Message& message, FeedSenders& senders,
                                                 std::vector<book::DepthUpdate>& pending,
                                                 std::int64_t time_us) {
  if (auto* depth = std::get_if<l2_types::Depth>(&message)) {
    pending.push_back(depth_update_of(*depth, time_us));
    // The row that makes the batch 1000 long sends it; with fewer, the row stays in pending and
    // false only means that the feed goes on.
    if (pending.size() >= k_depth_capacity) co_return co_await send_pending(senders, pending);
    co_return false;
  }
  // When the depth consumer is gone, this returns before anything is moved out of the message.
  if (co_await send_pending(senders, pending)) co_return true;
  if (auto* trade = std::get_if<l2_types::Trade>(&message)) {
    // A named record: g++ 12 destroys aggregate temporaries inside co_await twice.
    TradeUpdate record = trade_of(*trade, time_us);
    // Read after the pending rows went out, so they count as before the trade: 40 accepted earlier
    // plus a batch of 3 gives 43. Read any sooner, the trade would be classed against an older
    // book.
    record.depth_before = senders.depth.accepted();
    co_return !co_await senders.trades.send(std::move(record));
  }
  if (auto* volume = std::get_if<l2_types::RtVolume>(&message)) {
    const RtVolumeUpdate record = rt_volume_of(*volume);
    co_return !co_await senders.rt_volume.send(record);
  }
  if (auto* info = std::get_if<l2_types::ContractInfo>(&message)) {
    // A consumer that is gone is not worth ending the feed for here.
    std::optional<CompanyInfo> company(company_of(*info));
    co_await senders.company.send(std::move(company));
    co_return false;
  }
  if (auto* snapshot = std::get_if<l2_types::Snapshot>(&message)) {
    // Bids first, every row an insert; a consumer that is gone stops the snapshot.
    for (auto* side : {&snapshot->bids, &snapshot->asks}) {
      // No size check is made while gathering, so 600 bids and 600 asks go out in one call and the
      // vector grows past 1000.
      for (auto& entry : *side) pending.push_back(depth_update_of(entry, time_us));
    }
    co_await send_pending(senders, pending);
    co_return false;
  }
  if (auto* status = std::get_if<l2_types::DepthStatus>(&message)) {
    co_await senders.status.send(std::move(status->message));
    co_return false;
  }
  co_return false;
}

// The senders and the logger are not owned and must outlive the dispatcher, whose destructor may
// still log. Only a document's symbol is upper-cased for the comparison, so run_symbol has to
// arrive in upper case.
Dispatcher::Dispatcher(FeedSenders& senders, std::string run_symbol, spdlog::logger* logger)
    : senders_(senders), run_symbol_(std::move(run_symbol)), logger_(logger) {
  pending_.reserve(k_depth_capacity);
}

Dispatcher::~Dispatcher() {
  if (ignored_ > 0 && logger_) {
    logger_->debug("Ignored {} documents for other symbols on the {} feed", ignored_,
                   log::escape(run_symbol_));
  }
}

// Only raises a flag, so several calls before the next accepted document still queue a single
// Clear.
void Dispatcher::start_new_book() {
  new_book_ = true;
}

bool Dispatcher::for_this_symbol(const l2_types::L2Message& message) {
  // Tested before the flag, so a document for another symbol neither empties the book nor uses up
  // the pending Clear.
  if (!run_symbol_.empty() && !symbol_matches(message)) return false;
  if (new_book_) {
    // The connection's first document: the old rows go before anything of it is applied.
    new_book_ = false;
    book::DepthUpdate clear;
    clear.operation = book::DepthOperation::Clear;
    clear.time_us = time_us_;
    // The Clear travels in the depth batch, so even when the first document is a trade it goes out
    // ahead of that trade and counts in its depth_before.
    pending_.push_back(std::move(clear));
  }
  return true;
}

bool Dispatcher::symbol_matches(const l2_types::L2Message& message) {
  const std::string_view symbol =
      std::visit([](const auto& m) -> std::string_view { return m.symbol; }, message);
  // The exact comparison comes first and spares the usual case the upper-casing.
  if (symbol == run_symbol_ || symbol::to_upper(symbol) == run_symbol_) return true;
  // The increment stands before the logger test, so every dropped document is counted while only
  // the first is logged.
  if (ignored_++ == 0 && logger_) {
    logger_->warn("Ignoring documents for {} on the {} feed", log::escape(symbol), log::escape(run_symbol_));
  }
  return false;
}

boost::asio::awaitable<bool> Dispatcher::flush() {
  return send_pending(senders_, pending_);
}

bool Dispatcher::gather(l2_types::L2Message& message) {
  if (auto* depth = std::get_if<l2_types::Depth>(&message)) {
    // One place is kept free because for_this_symbol() may add a Clear: from 998 rows, Clear and
    // update make exactly 1000. At 999 the message goes to dispatch(), which fills the batch and
    // sends it. Checking before the symbol test keeps a foreign document from being counted twice.
    if (pending_.size() + 1 >= k_depth_capacity) return false;
    if (!for_this_symbol(message)) return true;
    pending_.push_back(depth_update_of(*depth, time_us_));
    return true;
  }
  auto* trade = std::get_if<l2_types::Trade>(&message);
  auto* volume = std::get_if<l2_types::RtVolume>(&message);
  if (trade == nullptr && volume == nullptr) return false;
  // A later false return makes dispatch() repeat this check, which does no harm: the flag is
  // already down, so no second Clear is queued.
  if (!for_this_symbol(message)) return true;
  // The depth gathered before the record goes first; what has to wait for room waits in dispatch().
  if (!pending_.empty() && senders_.depth.try_send_batch(pending_) != async::TrySend::Sent) return false;
  // A record is made only when its channel has room now, so a message left for dispatch() is whole.
  if (volume != nullptr) {
    return senders_.rt_volume.try_send_made([volume] { return rt_volume_of(*volume); }) ==
           async::TrySend::Sent;
  }
  // Taken once the batch is in the channel, so it includes those rows. If the trade finds no room,
  // dispatch() reads the count afresh.
  const std::uint64_t depth_before = senders_.depth.accepted();
  return senders_.trades.try_send_made([this, trade, depth_before] {
    TradeUpdate record = trade_of(*trade, time_us_);
    record.depth_before = depth_before;
    return record;
  }) == async::TrySend::Sent;
}

boost::asio::awaitable<bool> Dispatcher::dispatch(l2_types::L2Message& message) {
  // A dropped document returns false, as a delivered one does, so the feed carries on.
  if (!for_this_symbol(message)) co_return false;
  co_return co_await dispatch_l2_message(message, senders_, pending_, time_us_);
}

}  // namespace depthwarden::feed
