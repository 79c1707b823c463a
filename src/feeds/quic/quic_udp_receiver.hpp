#pragma once
// The QUIC connection's UDP socket, read in batches and paced. A relay sends a few packets every
// millisecond; read as they come, every packet wakes the thread, and the wake-ups, not the packets,
// are the cost. So after a turn that read packets the socket is left alone for a pause (the policy of
// async/gather_policy.hpp, shortened so that what waits fits in the receive buffer), and one turn then
// takes what arrived meanwhile, whether the relay packs many documents into a packet or sends each in
// its own, paced by its congestion controller. Such a relay waits for acknowledgements: the connection
// tells it that they may wait longer than a pause (max_ack_delay), and a relay whose window still does
// not cover the pause (its packets come early in the pause, then stop) gets shorter pauses, down to
// reading as it sends for a second: a relay that waits for every acknowledgement (a firehose) keeps its
// rate, and one that grows its window while held back (CUBIC) soon covers the full pause again. A
// socket that stays full is read again at once; a quiet one is waited for.
//
// The socket is kept out of Asio's reactor: Asio registers a socket for edge-triggered readiness when
// it opens it, so every arriving packet would wake the thread, even during a pause. Readiness is asked
// for only after a turn that found nothing, through a duplicate descriptor that exists for that wait.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/gather_policy.hpp"

namespace depthwarden::quic_client {

// Packets handled per turn before the writes (acknowledgements) and the reader get theirs.
constexpr std::size_t k_turn_packet_limit = 256;

class UdpReceiver {
 public:
  explicit UdpReceiver(const boost::asio::any_io_executor& executor);
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;
  ~UdpReceiver();

  // Binds the wildcard of the relay's own family (so IPv6 relays are reachable too) and connects;
  // the readable failure, or nullopt. `local` gets the bound address.
  std::optional<std::string> open(const boost::asio::ip::udp::endpoint& to,
                                  boost::asio::ip::udp::endpoint& local);
  // Closes the socket; a waiting turn ends.
  void close();

  // 0, or the errno of a failed send; a full socket buffer counts as sent (QUIC sends it again).
  int send(const std::uint8_t* data, std::size_t size) const;

  // Waits for the next turn: at once after a busy one, a pause after one that read packets (while
  // `gathering`: not during the handshake, whose round trips a pause would only lengthen), otherwise
  // until the socket is readable or reports an error. 0, or the errno of a wait that failed.
  boost::asio::awaitable<int> wait_turn(bool gathering);

  // A packet as read, with its arrival on the steady clock in nanoseconds (the kernel's stamp: the
  // time it waited in the socket is part of the acknowledgement's delay).
  using PacketHandler =
      std::function<bool(const std::uint8_t* data, std::size_t size, std::uint64_t arrival_ns)>;
  struct Turn {
    std::size_t packets = 0;
    int error = 0;  // errno of a failed read (a closed port: ECONNREFUSED)
  };
  // Reads what the socket holds, up to k_turn_packet_limit packets, handing each to `handle` until it
  // returns false.
  Turn receive(const PacketHandler& handle);
  // The next turn comes at once (the caller's reader has news the relay waits for).
  void read_again_at_once() { busy_ = true; }

 private:
  class Batch;
  boost::asio::awaitable<int> wait_readable();
  void adapt_pause(std::uint64_t latest_arrival_ns);

  boost::asio::any_io_executor executor_;
  int fd_ = -1;
  std::unique_ptr<Batch> batch_;
  std::optional<boost::asio::posix::stream_descriptor> readable_;
  boost::asio::steady_timer pause_;
  std::size_t budget_ = 0;  // packets a pause may let wait in the socket
  std::size_t last_packets_ = 0;
  bool busy_ = false;
  std::chrono::steady_clock::time_point last_turn_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration since_turn_{};
  std::chrono::steady_clock::duration paused_{};  // the pause before this turn (0: none)
  std::chrono::steady_clock::duration longest_pause_ = async::k_gather_pause;  // held-back relays shorten it
  std::chrono::steady_clock::time_point prompt_until_{};  // read as packets come until then
};

}  // namespace depthwarden::quic_client
