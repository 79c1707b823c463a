#include "feeds/relay.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace depthwarden::relay {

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

// Sends every entry, bids first; stops at the first failed send (the consumer is gone).
boost::asio::awaitable<void> send_snapshot(l2_types::Snapshot& snapshot, feed::FeedSenders& senders) {
  for (auto* side : {&snapshot.bids, &snapshot.asks}) {
    for (auto& entry : *side) {
      if (!co_await senders.depth.send(update_of(entry))) co_return;
    }
  }
}

}  // namespace

boost::asio::awaitable<bool> dispatch_l2_message(l2_types::L2Message message, feed::FeedSenders& senders) {
  if (auto* depth = std::get_if<l2_types::Depth>(&message)) {
    book::DepthUpdate update{
        std::move(depth->exchange),    depth->price, depth->size, depth->position, side_of(depth->side),
        operation_of(depth->operation)};
    co_return !co_await senders.depth.send(std::move(update));
  }
  if (auto* trade = std::get_if<l2_types::Trade>(&message)) {
    feed::TradeUpdate record{std::move(trade->time), std::move(trade->exchange), trade->price, trade->size};
    co_return !co_await senders.trades.send(std::move(record));
  }
  if (auto* volume = std::get_if<l2_types::RtVolume>(&message)) {
    feed::RtVolumeUpdate record{volume->total_volume, volume->vwap};
    co_return !co_await senders.rt_volume.send(record);
  }
  if (auto* info = std::get_if<l2_types::ContractInfo>(&message)) {
    // A consumer that is gone is not worth ending the feed for here.
    std::optional<feed::CompanyInfo> company(
        feed::CompanyInfo{std::move(info->long_name), std::move(info->industry), std::move(info->category)});
    co_await senders.company.send(std::move(company));
    co_return false;
  }
  if (auto* snapshot = std::get_if<l2_types::Snapshot>(&message)) {
    co_await send_snapshot(*snapshot, senders);
    co_return false;
  }
  if (auto* status = std::get_if<l2_types::DepthStatus>(&message)) {
    co_await senders.status.send(std::move(status->message));
    co_return false;
  }
  co_return false;
}

}  // namespace depthwarden::relay
