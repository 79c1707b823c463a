#pragma once
// What a QUIC connection received for its reader, in the order it arrived: the relay's datagrams
// (copied out of the packets into a ring of reusable buffers) and the relay-opened streams. A relay
// sends its documents in sequence order, whichever way each goes, so a snapshot sent by stream must
// not be overtaken by the datagrams that came after it: a stream is handed out once the datagrams that
// arrived before its first bytes have been.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace depthwarden::quic_client {

// Datagrams held while the reader is busy; more are dropped (datagrams may be lost anyway).
constexpr std::size_t k_datagram_queue = 16384;

// A ring of reusable buffers: no allocation per datagram once warm. It starts small and doubles only
// when full, so a reader that keeps up cycles through a few buffers, not k_datagram_queue of them.
class DatagramQueue {
 public:
  DatagramQueue() : slots_(64) {}
  bool empty() const { return count_ == 0; }
  // Datagrams ever taken in and ever handed out: their difference is what waits.
  std::uint64_t pushed() const { return pushed_; }
  std::uint64_t popped() const { return pushed_ - count_; }
  void push(const std::uint8_t* data, std::size_t size);
  // Valid until the next pop, or the next push after the slot is reused.
  std::string_view pop();

 private:
  bool grow();

  std::vector<std::string> slots_;
  std::vector<std::string> retired_;  // the slots before the last growth: the last pop's datagram
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t pushed_ = 0;
};

class ArrivalOrder {
 public:
  struct Next {
    enum class Kind : std::uint8_t { Nothing, Datagram, Stream };
    Kind kind = Kind::Nothing;
    std::string_view datagram;  // valid as DatagramQueue::pop says
    std::int64_t stream_id = -1;
  };

  void datagram(const std::uint8_t* data, std::size_t size) { datagrams_.push(data, size); }
  // A relay-opened stream whose first news (its opening or its first bytes) just came.
  void stream(std::int64_t id) { streams_.push_back({id, datagrams_.pushed()}); }
  // The oldest thing that arrived and was not handed out yet.
  Next take();

 private:
  // A stream not handed out yet, with the number of datagrams that had arrived before it.
  struct NewStream {
    std::int64_t id = -1;
    std::uint64_t after_datagrams = 0;
  };
  DatagramQueue datagrams_;
  std::deque<NewStream> streams_;
};

}  // namespace depthwarden::quic_client
