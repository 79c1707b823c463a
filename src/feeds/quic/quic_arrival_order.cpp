/*
 * Merges datagrams and streams by counting: a stream carries the number of datagrams pushed before
 * it, and take holds it back until that many were popped.
 */
#include "feeds/quic/quic_arrival_order.hpp"

#include <utility>

namespace depthwarden::quic_client {

void DatagramQueue::push(const std::uint8_t* data, std::size_t size) {
  // A dropped datagram is not counted in pushed_, so no stream waits for it.
  if (count_ == slots_.size() && !grow()) return;  // the reader fell too far behind: dropped
  slots_[(head_ + count_) % slots_.size()].assign(reinterpret_cast<const char*>(data), size);
  ++count_;
  ++pushed_;
}

// The queue must not be empty; take checks this first.
std::string_view DatagramQueue::pop() {
  retired_ = {};
  std::string_view front = slots_[head_];
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return front;
}

bool DatagramQueue::grow() {
  if (slots_.size() >= k_datagram_queue) return false;
  std::vector<std::string> larger(slots_.size() * 2);
  // Unwraps the ring: with head_ at 3 of 64, slot 3 moves to 0 and slot 2 to 63.
  for (std::size_t i = 0; i < count_; ++i) larger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
  retired_ = std::move(slots_);  // still holds the datagram the last pop handed out
  slots_ = std::move(larger);
  head_ = 0;
  return true;
}

ArrivalOrder::Next ArrivalOrder::take() {
  if (!streams_.empty() && streams_.front().after_datagrams <= datagrams_.popped()) {
    const std::int64_t id = streams_.front().id;
    streams_.pop_front();
    return {Next::Kind::Stream, {}, id};
  }
  if (!datagrams_.empty()) return {Next::Kind::Datagram, datagrams_.pop(), -1};
  return {};
}

}  // namespace depthwarden::quic_client
