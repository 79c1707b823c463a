#pragma once
// One client connection to the relay over QUIC: ngtcp2 with GnuTLS (TLS 1.3, ALPN "quorvane-l2",
// the relay's certificate checked against the server name with the system trust store plus the file
// named by SSL_CERT_FILE), one UDP socket bound to the wildcard address of the relay's family.
//
// The connection is driven on the executor its connect() ran on (use a strand): after every turn
// of its UDP receiver (feeds/quic/quic_udp_receiver.hpp: packets read in batches, with a pause between
// the turns of a paced relay) it calls read_pkt for each packet, then writes until the library has
// nothing left (the acknowledgements of the whole turn go out from that one wake-up), then re-arms
// one expiry timer. It runs no thread of its own. The relay is told that an acknowledgement may wait
// longer than the pause (max_ack_delay), so a congestion-controlled relay that sends one packet per
// document counts the pause as ACK delay and keeps a window that covers it. Received datagrams and
// stream bytes are buffered in the order they arrived (feeds/quic/quic_arrival_order.hpp) until the
// reader takes them; stream flow-control credit goes back as bytes are consumed.
//
// Liveness: keep-alive PINGs go out while the relay is quiet, so its idle time-out never ends a
// quiet connection, and a relay that answers nothing (not even the PINGs' acknowledgements) for
// `silence_limit` is taken for dead, as is a closed port the socket reports.
//
// Thread-safety: a Connection is used from one strand; at most one coroutine waits on it at a time.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace depthwarden::quic_client {

struct Target;
class Connection;

// Relay-opened streams that may be open at once. A stream's slot goes back to the relay when the
// reader has dropped it and it has ended, so at most this many arrived streams are ever waiting.
constexpr std::uint64_t k_relay_stream_limit = 1000;

// How a connection keeps a quiet relay and notices a dead one.
struct Liveness {
  std::chrono::milliseconds idle_timeout{30000};  // offered to the relay in the transport parameters
  // A PING after this long without a packet; never more than a third of the negotiated idle time-out.
  std::chrono::milliseconds keep_alive{2000};
  std::chrono::milliseconds silence_limit{8000};  // nothing received for this long: "timed out"
};

struct ConnectResult {
  std::unique_ptr<Connection> connection;  // null on failure
  std::string error;                       // readable failure text
};

// What the receive side sees next.
struct Incoming {
  enum class Kind : std::uint8_t {
    Datagram,     // `data` holds it, valid until the next call on the connection
    Stream,       // a new relay-opened unidirectional stream: `stream_id`
    Failed,       // the connection is over: `error`
    Interrupted,  // interrupt() was called
  };
  Kind kind = Kind::Failed;
  std::string_view data;
  std::int64_t stream_id = -1;
  std::string error;
};

// The unread bytes of one stream, or why there are none.
struct StreamChunk {
  enum class Kind : std::uint8_t { Data, Ended, Failed, Interrupted };
  Kind kind = Kind::Failed;
  std::string_view data;  // valid until the next call on the connection
  std::string error;
};

class Connection {
 public:
  // Sets up the socket, TLS and QUIC state and runs the handshake on the calling coroutine's
  // executor. Never throws except when cancelled; the result carries the failure text.
  static boost::asio::awaitable<ConnectResult> connect(const Target& target, Liveness liveness = {});

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the socket without a word to the peer (use close() first for a clean end).
  ~Connection();

  // Opens the control stream (the first client-initiated bidirectional stream) if needed and queues
  // `bytes` on it; they go out with the next writes.
  void send_control(std::string_view bytes);

  // The unread bytes of a stream (the control stream when `stream_id` is -1), waiting for some.
  boost::asio::awaitable<StreamChunk> read(std::int64_t stream_id);
  // Marks `count` bytes of the stream's unread data as taken and returns their flow-control credit.
  void consume(std::int64_t stream_id, std::size_t count);
  // Stops reading a relay-opened stream and forgets its bytes. `complete`: the reader took all it
  // wanted, so the stream's end is awaited rather than asked for (STOP_SENDING). The library's state
  // of the stream is freed once the stream has ended, and only then does the relay get its slot back.
  void drop_stream(std::int64_t stream_id, bool complete = false);

  // The next datagram or new stream without waiting; false when next() would have to wait.
  bool try_next(Incoming& incoming);
  // The next datagram or new stream in the order they arrived, waiting for one.
  boost::asio::awaitable<Incoming> next();

  // Makes a waiting (and every later) read()/next() return Interrupted.
  void interrupt();

  // Sends CONNECTION_CLOSE with this application error code and reason; the connection is over.
  void close(std::uint64_t code, std::string_view reason);

  // Relay-opened streams whose state the QUIC library still holds (opened and not yet closed).
  std::uint64_t relay_streams_held() const;

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace depthwarden::quic_client
