#include "feeds/quic/quic_connection.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "async/gather_policy.hpp"
#include "feeds/quic/ngtcp2_stream_close_shim.hpp"
#include "feeds/quic/quic_arrival_order.hpp"
#include "feeds/quic/quic_tls.hpp"
#include "feeds/quic/quic_udp_receiver.hpp"
#include "feeds/quic/quic_url.hpp"

namespace depthwarden::quic_client {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::uint64_t k_stream_window = 2 * 1024 * 1024;  // above the largest document + its length
constexpr std::uint64_t k_connection_window = 32 * 1024 * 1024;
// The longest our acknowledgement of a packet may wait, as the relay is told (max_ack_delay): longer
// than the receiver's pause, so that a congestion-controlled relay counts the wait as ACK delay, not
// as round-trip time (which would shrink its pacing rate) nor as loss (its probe time-out includes it).
constexpr auto k_ack_delay = async::k_gather_pause + std::chrono::milliseconds(10);

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

struct ConnDeleter {
  void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
};

struct StreamBuffer {
  std::string data;
  std::size_t taken = 0;
  bool fin = false;
  bool reset = false;
  std::uint64_t reset_code = 0;
  bool dropped = false;        // the reader is done with it; waiting for its end to release it
  bool slot_returned = false;  // the relay already got its slot back (a stream asked to stop)
};

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

ngtcp2_tstamp to_ts(std::chrono::milliseconds duration) {
  return static_cast<ngtcp2_tstamp>(duration.count()) * NGTCP2_MILLISECONDS;
}

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  explicit Impl(const asio::any_io_executor& ex) : executor(ex), socket(ex), expiry(ex), wake(ex) {}

  asio::any_io_executor executor;
  UdpReceiver socket;
  asio::steady_timer expiry;
  asio::steady_timer wake;  // cancelled whenever something a reader may wait for happens
  Liveness liveness;
  ngtcp2_tstamp last_receive = 0;  // when the relay was last heard from
  udp::endpoint local, remote;
  ngtcp2_path path{};
  ngtcp2_crypto_conn_ref conn_ref{};
  ClientTls tls;
  std::unique_ptr<ngtcp2_conn, ConnDeleter> conn;  // declared last: deleted before the TLS session

  bool handshake_done = false;
  bool closed = false;  // closed locally; nothing more is read or written
  bool interrupted = false;
  std::optional<std::string> failure;
  ngtcp2_tstamp armed_expiry = UINT64_MAX;
  ngtcp2_tstamp last_ts = 0;  // the library is never handed an earlier time than before
  std::uint64_t relay_streams_opened = 0;
  std::uint64_t relay_streams_closed = 0;
  std::vector<std::int64_t> ended_after_drop;  // dropped streams whose end arrived in a callback

  std::int64_t control_id = -1;
  std::string control_out;  // everything written to the control stream (kept until the end: tiny)
  std::size_t control_sent = 0;
  std::map<std::int64_t, StreamBuffer> streams;
  ArrivalOrder arrivals;

  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2> tx{};

  void notify() { wake.cancel(); }

  // The time for the library: now, and never earlier than a time it was given before.
  ngtcp2_tstamp clock() { return last_ts = std::max(last_ts, now_ts()); }
  // A packet's arrival for the library (never earlier than a time it was given before): the ACK
  // delays it reports then include the time the packet waited in the socket, which the relay takes out
  // of its RTT samples.
  ngtcp2_tstamp arrival_ts(std::uint64_t arrival_ns) {
    return last_ts = std::max<ngtcp2_tstamp>(last_ts, arrival_ns);
  }

  asio::awaitable<void> wait_for_news() {
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  void fail(std::string text) {
    if (!failure) failure = std::move(text);
    finish();
  }

  // Stops all I/O; readers see the failure (or the interrupt) next.
  void finish() {
    closed = true;
    socket.close();
    expiry.cancel();
    notify();
  }

  void send_packet(const std::uint8_t* data, std::size_t size) {
    if (const int error = socket.send(data, size); error != 0) fail(errno_text(error));
  }

  void close_with(const ngtcp2_connection_close_error& error) {
    if (closed || !conn) return;
    ngtcp2_pkt_info info{};
    const auto n =
        ngtcp2_conn_write_connection_close(conn.get(), &path, &info, tx.data(), tx.size(), &error, clock());
    if (n > 0) send_packet(tx.data(), static_cast<std::size_t>(n));
  }

  // A library error ends the connection, with a close packet where the protocol wants one.
  void handle_error(int rv) {
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error error{};
      ngtcp2_conn_get_connection_close_error(conn.get(), &error);
      const std::string_view reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
      const bool application = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      fail(fmt::format("closed by peer: {} error {}{}{}", application ? "application" : "transport",
                       error.error_code, reason.empty() ? "" : ": ", reason));
      return;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      fail("timed out");
      return;
    }
    std::string text =
        rv == NGTCP2_ERR_CRYPTO ? tls.failure_text(conn.get()) : std::string(ngtcp2_strerror(rv));
    ngtcp2_connection_close_error error{};
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
    close_with(error);
    fail(std::move(text));
  }

  void write_all() {
    if (closed) return;
    bool control_blocked = false;
    for (;;) {
      ngtcp2_vec data{};
      std::int64_t stream_id = -1;
      std::size_t count = 0;
      if (control_id >= 0 && control_sent < control_out.size() && !control_blocked) {
        stream_id = control_id;
        data.base = reinterpret_cast<std::uint8_t*>(control_out.data()) + control_sent;
        data.len = control_out.size() - control_sent;
        count = 1;
      }
      ngtcp2_ssize written = -1;
      ngtcp2_pkt_info info{};
      const auto n = ngtcp2_conn_writev_stream(conn.get(), &path, &info, tx.data(), tx.size(), &written,
                                               NGTCP2_WRITE_STREAM_FLAG_NONE, stream_id,
                                               count ? &data : nullptr, count, clock());
      if (n < 0) {
        if (stream_id >= 0 && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR)) {
          control_blocked = true;
          continue;
        }
        handle_error(static_cast<int>(n));
        return;
      }
      if (written > 0) control_sent += static_cast<std::size_t>(written);
      if (n == 0) break;
      send_packet(tx.data(), static_cast<std::size_t>(n));
      if (closed) return;
    }
    arm_expiry();
  }

  // When the relay counts as gone if nothing arrives before.
  ngtcp2_tstamp silence_deadline() const { return last_receive + to_ts(liveness.silence_limit); }

  // The timer is moved only to an earlier time: moving it wakes its waiting coroutine, and the
  // library's expiry moves later with nearly every packet. A timer that fires early finds nothing
  // due and is armed again.
  void arm_expiry() {
    const ngtcp2_tstamp at = std::min(ngtcp2_conn_get_expiry(conn.get()), silence_deadline());
    if (at >= armed_expiry) return;
    armed_expiry = at;
    expiry.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(at)));
  }

  // Feeds what the socket holds to the library, a turn's worth of packets.
  void receive_all() {
    const auto turn = socket.receive([this](const std::uint8_t* data, std::size_t size,
                                            std::uint64_t arrival_ns) {
      ngtcp2_pkt_info info{};
      if (const int rv = ngtcp2_conn_read_pkt(conn.get(), &path, &info, data, size, arrival_ts(arrival_ns));
          rv != 0) {
        handle_error(rv);
      }
      return !closed;
    });
    if (turn.packets > 0) last_receive = now_ts();
    // A closed port comes back as "Connection refused" on the connected socket.
    if (turn.error != 0) fail(errno_text(turn.error));
    release_ended_streams();
  }

  // The receive loop: a turn of the receiver, then the acknowledgements of everything it read go out
  // from the same wake-up, and the reader is told. A turn that opened relay streams is followed by
  // another at once: the relay waits for the slots that reading them hands back.
  static asio::awaitable<void> pump(std::shared_ptr<Impl> self) {
    while (!self->closed) {
      if (const int error = co_await self->socket.wait_turn(self->handshake_done); error != 0) {
        self->fail(errno_text(error));
        break;
      }
      if (self->closed) break;
      const std::uint64_t streams_before = self->relay_streams_opened;
      self->receive_all();
      self->write_all();
      self->notify();
      if (self->relay_streams_opened != streams_before) self->socket.read_again_at_once();
    }
  }

  static asio::awaitable<void> timers(std::shared_ptr<Impl> self) {
    while (!self->closed) {
      auto [ec] = co_await self->expiry.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->closed) break;
      if (ec) continue;  // moved earlier
      self->armed_expiry = UINT64_MAX;
      const ngtcp2_tstamp now = self->clock();
      if (now >= self->silence_deadline()) {
        self->fail("timed out");
        break;
      }
      if (const int rv = ngtcp2_conn_handle_expiry(self->conn.get(), now); rv != 0) {
        self->handle_error(rv);
        break;
      }
      self->write_all();
    }
  }

  // Frees the library's state of a relay stream that has ended and hands its slot back to the
  // relay. Never from inside a library callback: the library still uses the stream there.
  void release_stream(std::int64_t id) {
    const auto found = streams.find(id);
    if (found == streams.end()) return;  // released already (a FIN and a reset in one batch)
    const bool slot_returned = found->second.slot_returned;
    streams.erase(found);
    if (closed) return;
    if (const int rv = close_ended_relay_stream(conn.get(), id); rv != 0) {
      handle_error(rv);
      return;
    }
    if (!slot_returned) ngtcp2_conn_extend_max_streams_uni(conn.get(), 1);
  }

  void release_ended_streams() {
    for (const std::int64_t id : ended_after_drop) release_stream(id);
    ended_after_drop.clear();
  }

  // PINGs well inside the idle time-out both sides agreed on, so a quiet relay keeps the connection.
  void start_keep_alive() {
    ngtcp2_duration idle = to_ts(liveness.idle_timeout);
    if (const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn.get());
        remote && remote->max_idle_timeout != 0 && (idle == 0 || remote->max_idle_timeout < idle)) {
      idle = remote->max_idle_timeout;
    }
    ngtcp2_duration interval = to_ts(liveness.keep_alive);
    if (idle != 0) interval = std::min(interval, idle / 3);
    ngtcp2_conn_set_keep_alive_timeout(conn.get(), interval);
    write_all();
  }

  bool relay_stream(std::int64_t id) const {
    return !ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn.get(), id);
  }

  // --- library callbacks ---

  static Impl& self_of(void* user_data) { return *static_cast<Impl*>(user_data); }

  static void rand_cb(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
  }

  static int new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                  void*) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
    self_of(user_data).handshake_done = true;
    return 0;
  }

  static int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* user_data) {
    auto& self = self_of(user_data);
    if (!self.relay_stream(id)) return 0;
    ++self.relay_streams_opened;
    if (!self.streams.count(id)) {
      self.streams.emplace(id, StreamBuffer{});
      self.arrivals.stream(id);
    }
    return 0;
  }

  static int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data,
                             void*) {
    auto& self = self_of(user_data);
    if (self.relay_stream(id)) ++self.relay_streams_closed;
    return 0;
  }

  static int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t length, void* user_data, void*) {
    auto& self = self_of(user_data);
    const bool relay_uni = self.relay_stream(id);
    auto found = self.streams.find(id);
    if (found == self.streams.end()) {
      if (!relay_uni && id != self.control_id) return 0;  // not a stream we read
      found = self.streams.emplace(id, StreamBuffer{}).first;
      if (relay_uni) self.arrivals.stream(id);
    }
    auto& buffer = found->second;
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) buffer.fin = true;
    if (buffer.dropped) {
      // Bytes after the document: not read, their credit goes back at once.
      ngtcp2_conn_extend_max_stream_offset(self.conn.get(), id, length);
      ngtcp2_conn_extend_max_offset(self.conn.get(), length);
      if (buffer.fin) self.ended_after_drop.push_back(id);
      return 0;
    }
    buffer.data.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                             void* user_data, void*) {
    auto& self = self_of(user_data);
    if (auto found = self.streams.find(id); found != self.streams.end()) {
      found->second.reset = true;
      found->second.reset_code = code;
      if (found->second.dropped) self.ended_after_drop.push_back(id);
    }
    return 0;
  }

  static int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length,
                              void* user_data) {
    self_of(user_data).arrivals.datagram(data, length);
    return 0;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Impl*>(ref->user_data)->conn.get();
  }

  std::optional<std::string> set_up_tls(const Target& target) {
    conn_ref.get_conn = get_conn;
    conn_ref.user_data = this;
    return tls.set_up(target, conn_ref);
  }

  std::optional<std::string> set_up_quic() {
    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = rand_cb;
    callbacks.get_new_connection_id = new_connection_id_cb;
    callbacks.handshake_completed = handshake_completed_cb;
    callbacks.stream_open = stream_open_cb;
    callbacks.recv_stream_data = recv_stream_data_cb;
    callbacks.stream_reset = stream_reset_cb;
    callbacks.stream_close = stream_close_cb;
    callbacks.recv_datagram = recv_datagram_cb;

    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN + 2;
    scid.datalen = 16;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = clock();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_uni = k_relay_stream_limit;
    params.initial_max_stream_data_uni = k_stream_window;
    params.initial_max_stream_data_bidi_local = k_stream_window;
    params.initial_max_data = k_connection_window;
    params.max_idle_timeout = to_ts(liveness.idle_timeout);
    params.max_datagram_frame_size = 65535;
    params.max_ack_delay = to_ts(k_ack_delay);

    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data());
    path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote.data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
    ngtcp2_conn* raw = nullptr;
    if (int rv = ngtcp2_conn_client_new(&raw, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                        &params, nullptr, this);
        rv != 0) {
      return fmt::format("QUIC set-up failed: {}", ngtcp2_strerror(rv));
    }
    conn.reset(raw);
    ngtcp2_conn_set_tls_native_handle(conn.get(), tls.session());
    return std::nullopt;
  }

  std::optional<std::string> open_socket(const udp::endpoint& to) {
    if (auto error = socket.open(to, local)) return error;
    remote = to;
    return std::nullopt;
  }
};

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  if (!impl_) return;
  close(0, "");  // as a dropped connection ends: the relay need not wait for its idle time-out
  impl_->finish();
}

asio::awaitable<ConnectResult> Connection::connect(const Target& target, Liveness liveness) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex);
  impl->liveness = liveness;
  impl->last_receive = now_ts();
  std::unique_ptr<Connection> connection(new Connection(impl));
  if (auto error = impl->open_socket(target.address)) co_return ConnectResult{nullptr, *error};
  if (auto error = impl->set_up_tls(target)) co_return ConnectResult{nullptr, *error};
  if (auto error = impl->set_up_quic()) co_return ConnectResult{nullptr, *error};
  impl->write_all();
  asio::co_spawn(ex, Impl::pump(impl), asio::detached);
  asio::co_spawn(ex, Impl::timers(impl), asio::detached);
  while (!impl->handshake_done && !impl->failure) co_await impl->wait_for_news();
  if (impl->failure) co_return ConnectResult{nullptr, *impl->failure};
  if (!impl->tls.protocol_selected()) {
    connection->close(0, "alpn");
    co_return ConnectResult{nullptr, fmt::format("the relay did not select the protocol {}", k_alpn)};
  }
  impl->start_keep_alive();
  co_return ConnectResult{std::move(connection), {}};
}

void Connection::send_control(std::string_view bytes) {
  auto& impl = *impl_;
  if (impl.closed) return;
  if (impl.control_id < 0) {
    if (int rv = ngtcp2_conn_open_bidi_stream(impl.conn.get(), &impl.control_id, nullptr); rv != 0) {
      impl.fail(fmt::format("opening the control stream failed: {}", ngtcp2_strerror(rv)));
      return;
    }
    impl.streams.emplace(impl.control_id, StreamBuffer{});
  }
  impl.control_out.append(bytes);
  impl.write_all();
}

asio::awaitable<StreamChunk> Connection::read(std::int64_t stream_id) {
  auto& impl = *impl_;
  if (stream_id < 0) stream_id = impl.control_id;
  for (;;) {
    if (impl.interrupted) co_return StreamChunk{StreamChunk::Kind::Interrupted, {}, {}};
    auto found = impl.streams.find(stream_id);
    if (found == impl.streams.end()) co_return StreamChunk{StreamChunk::Kind::Failed, {}, "no such stream"};
    auto& buffer = found->second;
    if (buffer.taken < buffer.data.size()) {
      co_return StreamChunk{StreamChunk::Kind::Data, std::string_view(buffer.data).substr(buffer.taken), {}};
    }
    if (buffer.fin) co_return StreamChunk{StreamChunk::Kind::Ended, {}, {}};
    if (buffer.reset)
      co_return StreamChunk{
          StreamChunk::Kind::Failed, {}, fmt::format("stream reset by peer: error {}", buffer.reset_code)};
    if (impl.failure) co_return StreamChunk{StreamChunk::Kind::Failed, {}, *impl.failure};
    if (impl.closed) co_return StreamChunk{StreamChunk::Kind::Failed, {}, "connection closed"};
    impl.write_all();  // credit handed back while reading goes out before the wait
    co_await impl.wait_for_news();
  }
}

void Connection::consume(std::int64_t stream_id, std::size_t count) {
  auto& impl = *impl_;
  if (stream_id < 0) stream_id = impl.control_id;
  auto found = impl.streams.find(stream_id);
  if (found == impl.streams.end() || count == 0) return;
  auto& buffer = found->second;
  buffer.taken += count;
  if (buffer.taken == buffer.data.size()) {
    buffer.data.clear();
    buffer.taken = 0;
  }
  if (impl.closed) return;
  ngtcp2_conn_extend_max_stream_offset(impl.conn.get(), stream_id, count);
  ngtcp2_conn_extend_max_offset(impl.conn.get(), count);
}

void Connection::drop_stream(std::int64_t stream_id, bool complete) {
  auto& impl = *impl_;
  auto found = impl.streams.find(stream_id);
  if (found == impl.streams.end() || found->second.dropped) return;
  auto& buffer = found->second;
  if (impl.closed || !impl.relay_stream(stream_id)) {
    impl.streams.erase(found);
    return;
  }
  // What arrived but was never read still counts against the connection's window.
  ngtcp2_conn_extend_max_offset(impl.conn.get(), buffer.data.size() - buffer.taken);
  // The relay gets the slot back only when the stream is released, not when the reader is done: a
  // reader that falls behind holds the relay at the limit instead of collecting streams up to the
  // connection window. (The library does not hand slots back for streams the peer opened.)
  if (buffer.fin || buffer.reset) {
    impl.release_stream(stream_id);
    return;
  }
  buffer.dropped = true;
  buffer.data = std::string();
  buffer.taken = 0;
  // A stream cut short is asked to stop; one whose document is whole ends with the relay's FIN.
  if (complete) return;
  ngtcp2_conn_shutdown_stream_read(impl.conn.get(), stream_id, 0);
  // After STOP_SENDING the library reports a RESET_STREAM but not a FIN: a relay that ends the
  // stream with a FIN regardless never frees this one, so its slot goes back now.
  buffer.slot_returned = true;
  ngtcp2_conn_extend_max_streams_uni(impl.conn.get(), 1);
}

bool Connection::try_next(Incoming& incoming) {
  auto& impl = *impl_;
  if (impl.interrupted) {
    incoming.kind = Incoming::Kind::Interrupted;
    return true;
  }
  // In the order of arrival: a relay sends its documents in sequence order, whichever way each goes,
  // so a snapshot sent by stream must not be overtaken by the datagrams that came after it.
  if (const auto next = impl.arrivals.take(); next.kind == ArrivalOrder::Next::Kind::Stream) {
    incoming.kind = Incoming::Kind::Stream;
    incoming.stream_id = next.stream_id;
    return true;
  } else if (next.kind == ArrivalOrder::Next::Kind::Datagram) {
    incoming.kind = Incoming::Kind::Datagram;
    incoming.data = next.datagram;
    return true;
  }
  if (impl.closed) {
    incoming.kind = Incoming::Kind::Failed;
    incoming.error = impl.failure.value_or("connection closed");
    return true;
  }
  return false;
}

asio::awaitable<Incoming> Connection::next() {
  Incoming incoming;
  while (!try_next(incoming)) {
    impl_->write_all();  // credit handed back while reading goes out before the wait
    co_await impl_->wait_for_news();
  }
  co_return incoming;
}

void Connection::interrupt() {
  impl_->interrupted = true;
  impl_->notify();
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto& impl = *impl_;
  if (impl.closed || !impl.conn) return;
  ngtcp2_connection_close_error error{};
  ngtcp2_connection_close_error_set_application_error(
      &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  impl.close_with(error);
  impl.failure = "closed";
  impl.finish();
}

std::uint64_t Connection::relay_streams_held() const {
  return impl_->relay_streams_opened - impl_->relay_streams_closed;
}

}  // namespace depthwarden::quic_client
