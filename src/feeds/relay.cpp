#include "feeds/relay.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "core/symbol.hpp"
#include "log/log.hpp"

namespace depthwarden::relay {

std::string subscribe_message(std::string_view symbol) {
  nlohmann::ordered_json message{{"action", "subscribe"}, {"symbol", symbol}};
  return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, std::string_view gap_format,
                    spdlog::logger& logger) {
  // Unsigned arithmetic throughout: last_seq + 1 cannot wrap when seq is greater than it.
  if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) {
    logger.warn(fmt::runtime(gap_format), seq - last_seq - 1, last_seq, seq);
  }
  last_seq = seq;
}

namespace {

book::Side side_of(std::string_view side) {
  return side == "bid" ? book::Side::Bid : book::Side::Ask;
}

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

book::DepthUpdate update_of(l2_types::SnapshotEntry& entry) {
  return book::DepthUpdate{
      std::move(entry.exchange),   entry.price, entry.size, entry.position, side_of(entry.side),
      book::DepthOperation::Insert};
}

book::DepthUpdate update_of(l2_types::Depth& depth) {
  return book::DepthUpdate{
      std::move(depth.exchange),    depth.price, depth.size, depth.position, side_of(depth.side),
      operation_of(depth.operation)};
}

feed::TradeUpdate record_of(l2_types::Trade& trade) {
  return feed::TradeUpdate{std::move(trade.time), std::move(trade.exchange), trade.price, trade.size};
}

feed::RtVolumeUpdate record_of(const l2_types::RtVolume& volume) {
  return feed::RtVolumeUpdate{volume.total_volume, volume.vwap};
}

}  // namespace

Dispatcher::Dispatcher(feed::FeedSenders& senders, std::string run_symbol, spdlog::logger* logger)
    : senders_(senders), run_symbol_(std::move(run_symbol)), logger_(logger) {
  pending_.reserve(feed::k_depth_capacity);
}

Dispatcher::~Dispatcher() {
  if (ignored_ > 0 && logger_) {
    logger_->debug("Ignored {} documents for other symbols on the {} feed", ignored_,
                   log::escape(run_symbol_));
  }
}

void Dispatcher::start_new_book() {
  new_book_ = true;
}

bool Dispatcher::for_this_symbol(const l2_types::L2Message& message) {
  if (!run_symbol_.empty() && !symbol_matches(message)) return false;
  if (new_book_) {
    // The connection's first document: the old rows go before anything of it is applied.
    new_book_ = false;
    book::DepthUpdate clear;
    clear.operation = book::DepthOperation::Clear;
    pending_.push_back(std::move(clear));
  }
  return true;
}

bool Dispatcher::symbol_matches(const l2_types::L2Message& message) {
  const std::string_view symbol =
      std::visit([](const auto& m) -> std::string_view { return m.symbol; }, message);
  if (symbol == run_symbol_ || symbol::to_upper(symbol) == run_symbol_) return true;
  if (ignored_++ == 0 && logger_) {
    logger_->warn("Ignoring documents for {} on the {} feed", log::escape(symbol), log::escape(run_symbol_));
  }
  return false;
}

boost::asio::awaitable<bool> Dispatcher::flush() {
  if (pending_.empty()) co_return false;
  co_return !co_await senders_.depth.send_batch(pending_);
}

bool Dispatcher::gather(l2_types::L2Message& message) {
  if (auto* depth = std::get_if<l2_types::Depth>(&message)) {
    if (pending_.size() + 1 >= feed::k_depth_capacity) return false;
    if (!for_this_symbol(message)) return true;
    pending_.push_back(update_of(*depth));
    return true;
  }
  auto* trade = std::get_if<l2_types::Trade>(&message);
  auto* volume = std::get_if<l2_types::RtVolume>(&message);
  if (trade == nullptr && volume == nullptr) return false;
  if (!for_this_symbol(message)) return true;
  // The depth gathered before the record goes first; what has to wait for room waits in dispatch().
  if (!pending_.empty() && senders_.depth.try_send_batch(pending_) != async::TrySend::Sent) return false;
  if (volume != nullptr) {
    feed::RtVolumeUpdate record = record_of(*volume);
    return senders_.rt_volume.try_send(record) == async::TrySend::Sent;
  }
  feed::TradeUpdate record = record_of(*trade);
  if (senders_.trades.try_send(record) == async::TrySend::Sent) return true;
  trade->time = std::move(record.time);  // left as it came for dispatch()
  trade->exchange = std::move(record.exchange);
  return false;
}

boost::asio::awaitable<bool> Dispatcher::dispatch(l2_types::L2Message& message) {
  if (!for_this_symbol(message)) co_return false;
  if (auto* depth = std::get_if<l2_types::Depth>(&message)) {
    pending_.push_back(update_of(*depth));
    // A full batch goes out at once: the channel's back-pressure reaches the reader.
    if (pending_.size() >= feed::k_depth_capacity) co_return co_await flush();
    co_return false;
  }
  if (co_await flush()) co_return true;
  if (auto* trade = std::get_if<l2_types::Trade>(&message)) {
    feed::TradeUpdate record = record_of(*trade);
    co_return !co_await senders_.trades.send(std::move(record));
  }
  if (auto* volume = std::get_if<l2_types::RtVolume>(&message)) {
    const feed::RtVolumeUpdate record = record_of(*volume);
    co_return !co_await senders_.rt_volume.send(record);
  }
  if (auto* info = std::get_if<l2_types::ContractInfo>(&message)) {
    // A consumer that is gone is not worth ending the feed for here.
    std::optional<feed::CompanyInfo> company(
        feed::CompanyInfo{std::move(info->long_name), std::move(info->industry), std::move(info->category)});
    co_await senders_.company.send(std::move(company));
    co_return false;
  }
  if (auto* snapshot = std::get_if<l2_types::Snapshot>(&message)) {
    // Bids first, every row an insert; a consumer that is gone stops the snapshot.
    for (auto* side : {&snapshot->bids, &snapshot->asks}) {
      for (auto& entry : *side) pending_.push_back(update_of(entry));
    }
    co_await flush();
    co_return false;
  }
  if (auto* status = std::get_if<l2_types::DepthStatus>(&message)) {
    co_await senders_.status.send(std::move(status->message));
    co_return false;
  }
  co_return false;
}

boost::asio::awaitable<bool> dispatch_l2_message(l2_types::L2Message message, feed::FeedSenders& senders) {
  Dispatcher dispatcher(senders);
  const bool gone = co_await dispatcher.dispatch(message);
  const bool flush_gone = co_await dispatcher.flush();
  co_return gone || flush_gone;
}

}  // namespace depthwarden::relay
