#pragma once
// One QUIC connection of the simulator: the ngtcp2 server connection on one of the endpoint's UDP
// sockets, its control stream, and its sending side (datagrams, and unidirectional streams that
// may be filled bit by bit), as a relay connection: the writer empties the connection's outbox,
// documents of the opening and those too large for a datagram going by stream.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "quic/endpoint.hpp"

namespace depthwarden::sim::quic {

using udp = asio::ip::udp;

// A unidirectional stream the connection sends.
struct OutStream {
  std::int64_t id = -1;
  std::uint64_t order = 0;  // its place among everything the connection was given to send
  std::string data;  // kept until the stream closes: the library may send it again
  std::size_t sent = 0;
  bool fin = false;  // no more data will be added
  bool fin_sent = false;
  bool closed = false;  // the library forgot the stream (done, or reset after the client's STOP_SENDING)
};

// What a connection is given by its endpoint.
struct SessionPlace {
  udp::socket& socket;
  udp::endpoint peer;
  gnutls_certificate_credentials_st* credentials;
  const Options& options;
  std::size_t index;               // among the connections the endpoint accepted, from 0
  std::function<void()> forget;    // the endpoint drops the connection from its table
};

class Session : public Connection {
 public:
  Session(Hub& hub, SessionPlace place, int id);
  ~Session() override;

  // Sets up TLS and QUIC for the client's first packet; false when it is not a usable Initial.
  bool accept(const std::uint8_t* packet, std::size_t size);
  // Starts the timers, the writer and the live or scripted conversation.
  void start();
  void on_packet(const std::uint8_t* data, std::size_t size);

  // --- for the scripted conversation ---
  // The n-th line of the control stream (1: authentication, 2: subscription), waiting for it.
  asio::awaitable<std::optional<std::string>> line(std::size_t n, std::chrono::steady_clock::time_point deadline);
  // The subscription line, announced as an event; its symbol.
  asio::awaitable<std::optional<std::string>> subscription(std::chrono::steady_clock::time_point deadline);
  void send_control(std::string_view bytes);
  void end_control();
  // A document with the connection's numbering applied as the step says.
  std::string numbered(std::string document, const std::optional<std::size_t>& slot,
                       const std::optional<std::uint64_t>& sets, std::uint32_t skip = 0);
  // The same, after its 4-byte length (or `length` whatever follows), for a stream.
  std::string framed_document(std::string document, const std::optional<std::size_t>& slot,
                              const std::optional<std::uint64_t>& sets, std::optional<std::uint32_t> length);
  void send_datagram(std::string document);
  std::shared_ptr<OutStream> send_stream(std::string bytes, bool fin);
  void grow_stream(const std::shared_ptr<OutStream>& stream, std::string_view bytes, bool fin);
  void write_all();
  void close_application(std::uint64_t code, const std::string& reason);
  // From now on the client is ignored and nothing is sent.
  void go_silent();
  bool ended() const { return ended_; }
  asio::awaitable<void> pause(std::chrono::milliseconds duration);
  std::size_t index() const { return place_.index; }

 private:
  bool set_up_tls();
  void set_path();
  void notify();
  asio::awaitable<bool> wait_news(std::chrono::steady_clock::time_point deadline);
  void send(const std::uint8_t* data, std::size_t size);
  void end(std::string_view reason);
  void handle_error(int rv);
  void write_close(const ngtcp2_connection_close_error& error);
  void open_pending_streams();
  bool stream_goes_before(std::uint64_t order) const;
  void arm_expiry();
  static asio::awaitable<void> timers(std::shared_ptr<Session> self);
  static asio::awaitable<void> run(std::shared_ptr<Session> self);
  asio::awaitable<void> live();
  asio::awaitable<bool> authenticate(const std::string& line);
  asio::awaitable<void> write_loop(std::shared_ptr<Session> self);
  void send_document(const OutFrame& frame);
  std::size_t unsent() const { return datagrams_.size() + to_open_.size() + sendable_.size(); }

  void remember_reset_token(const std::uint8_t* token);
  void reset();
  void send_garbage();
  asio::awaitable<void> apply_fault(Fault fault) override;

  void close_transport() override;
  void announce_end(std::string_view) override {}  // the closing events say it
  asio::awaitable<void> report_firehose(std::uint64_t sent, std::chrono::steady_clock::time_point started) override;

  struct TlsDeleter {
    void operator()(gnutls_session_int* session) const { gnutls_deinit(session); }
  };
  struct ConnDeleter {
    void operator()(ngtcp2_conn* conn) const { ngtcp2_conn_del(conn); }
  };

  SessionPlace place_;
  udp::endpoint local_;
  asio::steady_timer expiry_;
  asio::steady_timer wake_;  // news for the control-line reader
  Notifier progress_;        // news for the writer: packets in, timers fired
  ngtcp2_path path_{};
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::unique_ptr<gnutls_session_int, TlsDeleter> tls_;
  std::unique_ptr<ngtcp2_conn, ConnDeleter> conn_;  // deleted before the TLS session
  bool handshake_done_ = false;
  bool ended_ = false;
  ngtcp2_tstamp armed_ = UINT64_MAX;
  std::string control_in_;
  std::string control_out_;
  std::size_t control_sent_ = 0;
  bool control_fin_ = false;
  bool control_fin_sent_ = false;
  struct OutDatagram {
    std::uint64_t order = 0;
    std::string data;
  };
  std::deque<OutDatagram> datagrams_;
  std::uint64_t datagram_id_ = 0;
  std::uint64_t next_order_ = 0;
  std::deque<std::shared_ptr<OutStream>> to_open_;
  std::map<std::int64_t, std::shared_ptr<OutStream>> open_streams_;
  std::deque<std::shared_ptr<OutStream>> sendable_;
  std::array<std::uint8_t, 1500> tx_{};
  std::vector<std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN>> reset_tokens_;  // every id's
  std::uint64_t market_documents_ = 0;
};

// Plays the connection's entry of the QUIC script, then leaves the connection open.
asio::awaitable<void> play_quic_script(std::shared_ptr<Session> session, QuicConnectionScript steps);

}  // namespace depthwarden::sim::quic
