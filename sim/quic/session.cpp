/*
 * Runs one QUIC connection from the client's first packet to its end. accept() sets up TLS and the
 * ngtcp2 connection, then start() spawns three coroutines: the library's timer, the writer of the
 * outbox, and the script or live dialogue. Packets come in through on_packet(), where callbacks
 * store what arrived and wake the waiting coroutines. Outgoing documents are queued as datagrams
 * or streams under one shared order number, and write_all() turns the queues into packets. Once
 * ended_ is set nothing more is written, and the coroutines finish while holding the session
 * alive.
 */
#include "quic/session.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <sstream>

#include "msgpack_writer.hpp"

namespace depthwarden::sim::quic {

namespace {

constexpr std::string_view k_alpn = "quorvane-l2";
// Only TLS 1.3 is offered, as QUIC requires. Compatibility mode is switched off because QUIC does
// not allow its middlebox workarounds.
constexpr const char* k_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";
// Measured without the 4-byte stream prefix: a document of 1000 bytes still goes by datagram, one
// of 1001 by stream.
constexpr std::size_t k_max_datagram_document = 1000;  // larger documents go by stream
constexpr std::size_t k_send_queue = 4096;             // documents handed to QUIC ahead of what it sent
constexpr auto k_forever = asio::steady_timer::time_point::max();
constexpr auto k_progress_wait = std::chrono::milliseconds(50);

// Nanoseconds of the steady clock. arm_expiry() turns the library's times back into time points of
// this same clock, so the two must change together.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

// A document on a stream: its 4-byte big-endian length (or the one given), then the document.
std::string framed(std::string_view document, std::optional<std::uint32_t> length = std::nullopt) {
  // A 300-byte document gets the prefix 00 00 01 2c. A given length is written as it is, even when
  // it does not match the bytes that follow.
  const std::uint32_t l = length.value_or(static_cast<std::uint32_t>(document.size()));
  std::string out{static_cast<char>(l >> 24), static_cast<char>(l >> 16), static_cast<char>(l >> 8),
                  static_cast<char>(l)};
  return out.append(document);
}

Session& session_of(void* user) {
  return *static_cast<Session*>(user);
}

}  // namespace

Session::Session(Hub& hub, SessionPlace place, int id)
    : Connection(hub, hub.executor(), id, "quic", Service::Depth, nullptr, Opening{false, false}),
      place_(std::move(place)),
      expiry_(hub.executor()),
      wake_(hub.executor()),
      progress_(hub.executor()) {}

Session::~Session() = default;

// Builds the connection from the header of the first packet alone; the packet's contents are read
// later by on_packet(). On false the session must not be started.
bool Session::accept(const std::uint8_t* packet, std::size_t size) {
  ngtcp2_pkt_hd header{};
  if (ngtcp2_accept(&header, packet, size) != 0) return false;
  local_ = place_.socket.local_endpoint();
  if (!set_up_tls()) return false;
  ngtcp2_callbacks callbacks{};
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = [](std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
  };
  callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                       void* user) {
    gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length);
    cid->datalen = length;
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    // Kept so that reset() can later send a stateless reset the client recognises, whichever
    // connection id it is using by then.
    session_of(user).remember_reset_token(token);
    return 0;
  };
  callbacks.handshake_completed = [](ngtcp2_conn*, void* user) {
    auto& self = session_of(user);
    // write_all() holds datagrams back until this is set. Like the other callbacks, this one runs
    // inside an ngtcp2 call and must not write packets itself, so it only records and notifies.
    self.handshake_done_ = true;
    self.notify();
    return 0;
  };
  callbacks.recv_stream_data = [](ngtcp2_conn*, std::uint32_t, std::int64_t stream, std::uint64_t,
                                  const std::uint8_t* data, std::size_t length, void* user, void*) {
    auto& self = session_of(user);
    // Stream 0 is the client's first bidirectional stream, the control stream. The transport
    // parameters below allow no second one.
    if (stream == 0) {
      self.control_in_.append(reinterpret_cast<const char*>(data), length);
      // The bytes count as consumed once they are copied, so both the stream's and the
      // connection's flow-control windows are moved on by the same amount. Without this the client
      // would have to stop sending when the initial credit ran out.
      ngtcp2_conn_extend_max_stream_offset(self.conn_.get(), stream, length);
      ngtcp2_conn_extend_max_offset(self.conn_.get(), length);
      self.notify();
    }
    return 0;
  };
  callbacks.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t stream, std::uint64_t, void* user,
                              void*) {
    auto& streams = session_of(user).open_streams_;
    if (auto found = streams.find(stream); found != streams.end()) {
      // Marks the stream instead of searching sendable_ for it; write_all() drops a marked stream
      // when it reaches the front of that queue.
      found->second->closed = true;
      streams.erase(found);
    }
    return 0;
  };
  callbacks.extend_max_local_streams_uni = [](ngtcp2_conn*, std::uint64_t, void* user) {
    // New stream credit: streams waiting in to_open_ can now get their ids at the next
    // write_all().
    session_of(user).notify();
    return 0;
  };
  callbacks.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t, std::uint64_t, void* user, void*) {
    session_of(user).notify();
    return 0;
  };

  ngtcp2_cid scid{};
  scid.datalen = 16;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Has to come from the same clock as the times passed to later calls, or the library's timers
  // would be wrong from the start.
  settings.initial_ts = now_ts();
  settings.cc_algo = place_.options.congestion;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 1;
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_data = 1024 * 1024;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(place_.options.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_datagram_frame_size = 65535;
  // The client compares this with the id it chose for its first packet and gives up the handshake
  // if they differ.
  params.original_dcid = header.dcid;
  params.stateless_reset_token_present = 1;
  gnutls_rnd(GNUTLS_RND_RANDOM, params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN);
  remember_reset_token(params.stateless_reset_token);
  set_path();
  ngtcp2_conn* raw = nullptr;
  // The library hands `this` back to the callbacks as a raw pointer, so the session must stay at
  // its address while conn_ exists.
  if (ngtcp2_conn_server_new(&raw, &header.scid, &scid, &path_, header.version, &callbacks, &settings,
                             &params, nullptr, this) != 0) {
    return false;
  }
  conn_.reset(raw);
  ngtcp2_conn_set_tls_native_handle(conn_.get(), tls_.get());
  return true;
}

void Session::start() {
  hub().event({{"event", "quic_connected"}, {"conn", id()}, {"peer", endpoint_text(place_.peer)}});
  // Each coroutine gets its own reference, so the session outlives its removal from the endpoint's
  // map until the last of them returns.
  auto self = std::static_pointer_cast<Session>(shared_from_this());
  asio::co_spawn(executor(), timers(self), asio::detached);
  asio::co_spawn(executor(), write_loop(self), log_exception);
  asio::co_spawn(executor(), run(self), asio::detached);
}

void Session::on_packet(const std::uint8_t* data, std::size_t size) {
  if (ended_) return;
  ngtcp2_pkt_info info{};
  const int rv = ngtcp2_conn_read_pkt(conn_.get(), &path_, &info, data, size, now_ts());
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  // Acknowledgements, handshake replies and anything the packet's new credit allows go out at
  // once, before the coroutines are woken.
  write_all();
  notify();
}

bool Session::set_up_tls() {
  gnutls_session_t raw = nullptr;
  if (gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
  // Owned from here on, so the early returns below free it.
  tls_.reset(raw);
  if (gnutls_priority_set_direct(raw, k_priority, nullptr) != 0) return false;
  if (ngtcp2_crypto_gnutls_configure_server_session(raw) != 0) return false;
  // Looks conn_ up at each call, because the connection is created only after TLS has been set up.
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return session_of(ref->user_data).conn_.get(); };
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(raw, &conn_ref_);
  if (gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, place_.credentials) != 0) return false;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(k_alpn.data())),
                      static_cast<unsigned>(k_alpn.size())};
  // Mandatory: the handshake fails for a client that does not offer this protocol.
  gnutls_alpn_set_protocols(raw, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  gnutls_certificate_server_set_request(raw, GNUTLS_CERT_IGNORE);
  return true;
}

void Session::set_path() {
  // The path holds pointers into local_ and place_.peer, so local_ must be filled in before this
  // and neither may move afterwards.
  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
  path_.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(place_.peer.data());
  path_.remote.addrlen = static_cast<ngtcp2_socklen>(place_.peer.size());
}

void Session::notify() {
  wake_.cancel();
  progress_.notify();
}

// True when notify() cut the wait short, false when the deadline passed. A notification that comes
// while nobody waits is not remembered, so callers check their condition first and then wait,
// without suspending in between.
asio::awaitable<bool> Session::wait_news(std::chrono::steady_clock::time_point deadline) {
  wake_.expires_at(deadline);
  auto [ec] = co_await wake_.async_wait(k_use);
  co_return ec == asio::error::operation_aborted;
}

asio::awaitable<void> Session::pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(executor(), duration);
  co_await timer.async_wait(k_use);
}

void Session::send(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  place_.socket.send_to(asio::buffer(data, size), place_.peer, 0, ec);  // a lost packet is sent again by QUIC
}

// Runs once. ended_ is set before anything is woken, so every coroutine that resumes sees it and
// stops; leaving the endpoint's map comes last.
void Session::close_transport() {
  if (ended_) return;
  ended_ = true;
  expiry_.cancel();
  notify();
  place_.forget();  // `this` lives on in its coroutines' references
}

void Session::end(std::string_view reason) {
  close_transport();
  shut(reason);
}

void Session::handle_error(int rv) {
  // The client closed the connection. QUIC lets a draining endpoint send nothing more, so the
  // close is only reported.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error error{};
    ngtcp2_conn_get_connection_close_error(conn_.get(), &error);
    hub().event({{"event", "quic_closed"},
                 {"conn", id()},
                 {"by", "client"},
                 {"application", error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION},
                 {"code", error.error_code},
                 {"reason", std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen)}});
    return end("closed by client");
  }
  // An idle time-out ends the connection silently on both sides. For other errors the client is
  // sent a close with the transport error that matches rv.
  if (rv != NGTCP2_ERR_IDLE_CLOSE) {
    ngtcp2_connection_close_error error{};
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
    write_close(error);
  }
  hub().event({{"event", "quic_closed"}, {"conn", id()}, {"by", "server"}, {"error", ngtcp2_strerror(rv)}});
  end(ngtcp2_strerror(rv));
}

void Session::write_close(const ngtcp2_connection_close_error& error) {
  ngtcp2_pkt_info info{};
  const auto n = ngtcp2_conn_write_connection_close(conn_.get(), &path_, &info, tx_.data(), tx_.size(),
                                                    &error, now_ts());
  if (n > 0) send(tx_.data(), static_cast<std::size_t>(n));
}

void Session::close_application(std::uint64_t code, const std::string& reason) {
  if (ended_) return;
  ngtcp2_connection_close_error error{};
  ngtcp2_connection_close_error_set_application_error(
      &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  // The error holds a pointer to the text of `reason`, not a copy, so the packet has to be written
  // while `reason` is alive. It also has to precede end(), after which the session is out of the
  // endpoint's map.
  write_close(error);
  hub().event(
      {{"event", "quic_closed"}, {"conn", id()}, {"by", "server"}, {"code", code}, {"reason", reason}});
  end(reason);
}

void Session::go_silent() {
  hub().event({{"event", "quic_silent"}, {"conn", id()}});
  // No close packet is written. Later packets from the client find no session in the endpoint and
  // get no answer, so the client has to notice the silence itself.
  end("silent");
}

void Session::remember_reset_token(const std::uint8_t* token) {
  auto& kept = reset_tokens_.emplace_back();
  std::copy_n(token, kept.size(), kept.begin());
}

// A stateless reset for every connection id the client may be using (it takes the one whose token it
// knows), then silence: QUIC's way of a peer that lost the connection's state.
void Session::reset() {
  std::array<std::uint8_t, 32> random{};
  std::array<std::uint8_t, 64> packet{};
  for (const auto& token : reset_tokens_) {
    // Fresh random bytes for each packet: a stateless reset has to look like an ordinary packet
    // apart from the token at its end.
    gnutls_rnd(GNUTLS_RND_RANDOM, random.data(), random.size());
    const auto n = ngtcp2_pkt_write_stateless_reset(packet.data(), packet.size(), token.data(), random.data(),
                                                    random.size());
    if (n > 0) send(packet.data(), static_cast<std::size_t>(n));
  }
  hub().event({{"event", "quic_closed"}, {"conn", id()}, {"by", "server"}, {"reason", "stateless reset"}});
  end("reset");
}

// Bytes that are no QUIC packet, a datagram that is no document and a stream whose length no document
// has: each is the client's to shrug off, and the connection goes on.
void Session::send_garbage() {
  static constexpr std::string_view k_junk = "\x1fgarbage: not a QUIC packet, not a relay document";
  for (int i = 0; i < 3; ++i) send(reinterpret_cast<const std::uint8_t*>(k_junk.data()), k_junk.size());
  send_datagram("\xc1\xc1 garbage");
  // The prefix announces 4294967280 bytes, but only 7 follow before the stream ends.
  send_stream(framed("garbage", 0xFFFFFFF0U), true);
  write_all();
}

asio::awaitable<void> Session::apply_fault(Fault fault) {
  switch (fault) {
    case Fault::Close:
      close_application(0, "closed by fault");
      break;
    case Fault::Reset:
      reset();
      break;
    case Fault::Stall:
      go_silent();  // the client's silence limit ends it
      break;
    case Fault::Garbage:
      send_garbage();
      break;
    default:
      break;
  }
  co_return;
}

void Session::open_pending_streams() {
  while (!to_open_.empty()) {
    std::int64_t id = -1;
    // Streams are opened in the order they were given. When the client's limit is reached the rest
    // stay queued, and the next write_all() tries again.
    if (ngtcp2_conn_open_uni_stream(conn_.get(), &id, nullptr) != 0) return;  // no stream credit yet
    auto stream = std::move(to_open_.front());
    to_open_.pop_front();
    stream->id = id;
    // This reference keeps the bytes alive after the stream has left sendable_. ngtcp2 reads them
    // again when a packet is lost, until stream_close removes the entry.
    open_streams_[id] = stream;
    sendable_.push_back(stream);
  }
}

// Whether a stream given before `order` still has bytes to send (or waits for its id): a datagram
// given later waits for it, so documents leave in the order they were numbered, as a relay sends them.
bool Session::stream_goes_before(std::uint64_t order) const {
  // Order numbers only grow, so the front of to_open_ is the oldest of the waiting streams and the
  // only one to compare.
  if (!to_open_.empty() && to_open_.front()->order < order) return true;
  for (const auto& stream : sendable_) {
    // With a datagram of order 7, a half-sent stream of order 5 holds it back, while one of order
    // 9 does not. A stream with only its FIN left does not count either.
    if (!stream->closed && stream->order < order && stream->sent < stream->data.size()) return true;
  }
  return false;
}

// Writes packets until the library has nothing more to send or may not send more now: documents in
// the order they were given (datagrams and streams alike), the control stream ahead of them.
void Session::write_all() {
  if (ended_) return;
  open_pending_streams();
  std::size_t blocked_turns = 0;
  bool control_blocked = false;
  const bool paced = place_.options.one_per_packet;
  // Without pacing the limit is SIZE_MAX, which a burst does not reach. With pacing the loop stops
  // once the quantum is used up. burst grows only when a finished packet is sent, so this break
  // leaves no half-filled one behind.
  const std::size_t quantum = paced ? ngtcp2_conn_get_send_quantum(conn_.get()) : SIZE_MAX;
  std::size_t burst = 0;  // bytes sent since the pacer last looked
  for (;;) {
    if (burst >= quantum) break;  // the pacer's expiry lets the next burst out
    ngtcp2_pkt_info info{};
    // A FIN with no bytes left also counts as waiting. Once the control stream is blocked by flow
    // control it is left out for the rest of this call, so that it cannot hold up the documents.
    const bool control_waiting =
        !control_blocked && (control_sent_ < control_out_.size() || (control_fin_ && !control_fin_sent_));
    if (!datagrams_.empty() && handshake_done_ && !control_waiting &&
        !stream_goes_before(datagrams_.front().order)) {
      int accepted = 0;
      auto& front = datagrams_.front().data;
      ngtcp2_vec data{reinterpret_cast<std::uint8_t*>(front.data()), front.size()};
      // MORE keeps the packet open for further frames, so small documents share one. With
      // one_per_packet each call finishes its packet.
      const std::uint32_t packing = paced ? NGTCP2_WRITE_DATAGRAM_FLAG_NONE : NGTCP2_WRITE_DATAGRAM_FLAG_MORE;
      const auto n = ngtcp2_conn_writev_datagram(conn_.get(), &path_, &info, tx_.data(), tx_.size(),
                                                 &accepted, packing, ++datagram_id_, &data, 1, now_ts());
      // Taken into the packet, which may still be open. If a packet was sent without it, for
      // instance because there was no room left, the datagram stays at the front for the next
      // turn.
      if (accepted) datagrams_.pop_front();
      if (n == NGTCP2_ERR_WRITE_MORE) continue;  // the packet has room for more
      if (n < 0) {
        if (n == NGTCP2_ERR_INVALID_ARGUMENT) {  // larger than the client takes: dropped
          // Only removed if it was not already popped above; otherwise the next document would be
          // lost as well.
          if (!accepted) datagrams_.pop_front();
          continue;
        }
        handle_error(static_cast<int>(n));
        return;
      }
      if (n == 0) break;  // congestion window full: the next ACK lets more out
      send(tx_.data(), static_cast<std::size_t>(n));
      burst += static_cast<std::size_t>(n);
      continue;
    }
    std::int64_t stream_id = -1;
    ngtcp2_vec data{};
    std::size_t count = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    OutStream* stream = nullptr;
    bool control = false;
    if (control_waiting) {
      control = true;
      stream_id = 0;
      data = {reinterpret_cast<std::uint8_t*>(control_out_.data()) + control_sent_,
              control_out_.size() - control_sent_};
      count = data.len ? 1 : 0;
      if (control_fin_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    } else if (!sendable_.empty() && sendable_.front()->closed) {
      sendable_.pop_front();
      // Its bytes have nowhere to go any more; the next turn looks at the following stream.
      continue;
    } else if (!sendable_.empty() && blocked_turns <= sendable_.size()) {
      // Blocked streams are moved to the back and counted. When two streams are both blocked, the
      // turns stop at the third, and the call below is made without a stream.
      stream = sendable_.front().get();
      stream_id = stream->id;
      data = {reinterpret_cast<std::uint8_t*>(stream->data.data()) + stream->sent,
              stream->data.size() - stream->sent};
      count = data.len ? 1 : 0;
      if (stream->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // With a stream the packet stays open for more data. Without one, stream_id -1 and no MORE
    // flag make the library close the packet it has begun, or write one with acknowledgements or
    // handshake data.
    if (stream_id >= 0) flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
    ngtcp2_ssize written = -1;
    const auto n = ngtcp2_conn_writev_stream(conn_.get(), &path_, &info, tx_.data(), tx_.size(), &written,
                                             flags, stream_id, count ? &data : nullptr, count, now_ts());
    // -1 means no stream data was taken. 0 is a success, as when a FIN goes out alone, so the test
    // must include it.
    if (written >= 0) {
      if (control) {
        control_sent_ += static_cast<std::size_t>(written);
        if (control_fin_ && control_sent_ == control_out_.size()) control_fin_sent_ = true;
      } else if (stream) {
        stream->sent += static_cast<std::size_t>(written);
        if (stream->sent == stream->data.size()) {
          if (stream->fin) stream->fin_sent = true;
          sendable_.pop_front();  // all out (a stream still being filled comes back when it grows)
        }
      }
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n < 0) {
      if (stream && n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        sendable_.pop_front();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
        if (control) {
          control_blocked = true;
        } else if (stream) {
          sendable_.push_back(sendable_.front());
          // To the back of the queue, so that one stream without flow-control credit does not stop
          // the others.
          sendable_.pop_front();
          ++blocked_turns;
        }
        continue;
      }
      handle_error(static_cast<int>(n));
      return;
    }
    // Nothing left to send, or the congestion window is full. An acknowledgement or the expiry
    // timer brings control back here.
    if (n == 0) break;
    send(tx_.data(), static_cast<std::size_t>(n));
    burst += static_cast<std::size_t>(n);
  }
  // Tells the pacer when this burst left; the library works out from it when the next one may go,
  // and arm_expiry() then picks that time up.
  if (paced) ngtcp2_conn_update_pkt_tx_time(conn_.get(), now_ts());
  arm_expiry();
}

void Session::arm_expiry() {
  const ngtcp2_tstamp at = ngtcp2_conn_get_expiry(conn_.get());
  // Setting the timer cancels the wait in timers(), so an unchanged time is left alone.
  if (at == armed_) return;
  armed_ = at;
  // UINT64_MAX means no timer is wanted. Converted like an ordinary time it would become -1 ns, a
  // moment in the past, and the timer would fire at once.
  expiry_.expires_at(at == UINT64_MAX ? asio::steady_timer::time_point::max()
                                      : asio::steady_timer::time_point(std::chrono::nanoseconds(at)));
}

asio::awaitable<void> Session::timers(std::shared_ptr<Session> self) {
  while (!self->ended_) {
    auto [ec] = co_await self->expiry_.async_wait(k_use);
    if (self->ended_) break;
    // The wait was cancelled because arm_expiry() set another time; wait again for that one.
    if (ec) continue;
    // The armed time has been used up. Forgetting it lets arm_expiry() set the timer again even if
    // the library names the same moment.
    self->armed_ = UINT64_MAX;
    if (const int rv = ngtcp2_conn_handle_expiry(self->conn_.get(), now_ts()); rv != 0) {
      self->handle_error(rv);
      break;
    }
    self->write_all();
    // Sending may have emptied part of the queues, so a writer waiting for room can look again.
    self->progress_.notify();
  }
}

// --- what the connection sends ---

void Session::send_control(std::string_view bytes) {
  control_out_.append(bytes);
  write_all();
}

void Session::end_control() {
  control_fin_ = true;
  write_all();
}

void Session::send_datagram(std::string document) {
  // Only queues the document; it leaves with the next write_all(). Datagrams and streams draw on
  // the same counter, which is what lets stream_goes_before() compare them.
  datagrams_.push_back({next_order_++, std::move(document)});
}

std::shared_ptr<OutStream> Session::send_stream(std::string bytes, bool fin) {
  auto stream = std::make_shared<OutStream>();
  stream->data = std::move(bytes);
  stream->fin = fin;
  stream->order = next_order_++;
  to_open_.push_back(stream);
  return stream;
}

void Session::grow_stream(const std::shared_ptr<OutStream>& stream, std::string_view bytes, bool fin) {
  // Looked at before the bytes are added. A stream without an id is still in to_open_ and becomes
  // sendable when it opens, and one with bytes left is already in sendable_; queueing either here
  // would enter it twice.
  const bool was_idle = stream->id >= 0 && stream->sent == stream->data.size();
  stream->data.append(bytes);
  stream->fin = fin;
  if (was_idle) sendable_.push_back(stream);
  write_all();
}

std::string Session::numbered(std::string document, const std::optional<std::size_t>& slot,
                              const std::optional<std::uint64_t>& sets, std::uint32_t skip) {
  OutFrame numbering{OutFrame::Kind::Document, nullptr, slot, sets};
  numbering.skip = skip;
  // The number is taken even when the document has no slot to write it into, so the sequence moves
  // on for such a document too.
  const std::uint64_t seq = number(numbering);
  if (slot) patch_uint64(document.data() + *slot, seq);
  return document;
}

std::string Session::framed_document(std::string document, const std::optional<std::size_t>& slot,
                                     const std::optional<std::uint64_t>& sets,
                                     std::optional<std::uint32_t> length) {
  return framed(numbered(std::move(document), slot, sets), length);
}

// A document of the outbox: the opening and anything too large for a datagram by stream, the rest
// by datagram, unless the firehose was asked to go by stream.
void Session::send_document(const OutFrame& frame) {
  std::string document = numbered(*frame.data, frame.seq_slot, frame.sets_seq, frame.skip);
  count_written(frame);
  const std::size_t every = place_.options.stream_every;
  // The order of the tests matters: the market counter moves only when none of the earlier reasons
  // applied. With `every` at 3, the 3rd, 6th and 9th market documents that would otherwise be
  // datagrams go by stream.
  const bool by_stream = frame.opening || document.size() > k_max_datagram_document ||
                         (hub().options().firehose && place_.options.firehose_by_stream) ||
                         (frame.market && every > 0 && ++market_documents_ % every == 0);
  if (by_stream) {
    send_stream(framed(document), true);
  } else {
    send_datagram(std::move(document));
  }
}

asio::awaitable<void> Session::write_loop([[maybe_unused]] std::shared_ptr<Session> self) {
  while (!closed()) {
    co_await wait_for_frames();
    bool took = false;
    // Stops taking frames when too much is waiting in QUIC's queues, so a slow client leaves the
    // backlog in the connection's outbox.
    while (unsent() < k_send_queue) {
      auto frame = take_frame();
      if (!frame) break;
      took = true;
      // Texts and WebSocket control frames have no QUIC form.
      if (frame->kind == OutFrame::Kind::Document) send_document(*frame);
    }
    write_all();
    if (took) written();
    // A packet, the expiry timer or the end of the session wakes this early; otherwise it looks
    // again after 50 ms.
    if (unsent() >= k_send_queue)
      co_await progress_.wait_until(std::chrono::steady_clock::now() + k_progress_wait);
  }
}

asio::awaitable<void> Session::report_firehose(std::uint64_t sent,
                                               std::chrono::steady_clock::time_point started) {
  // What is still queued goes out before the figures are printed.
  while (!ended_ && unsent() > 0) {
    write_all();
    co_await progress_.wait_until(std::chrono::steady_clock::now() + k_progress_wait);
  }
  const bool by_stream = place_.options.firehose_by_stream;
  // The time includes the flush above, so 10000 documents that took 2 s to leave the queues give
  // 5000 documents/s.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double rate = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
  spdlog::info("QUIC firehose: sent {} depth documents in {:.3f} s, {:.0f} documents/s by {}", sent, seconds,
               rate, by_stream ? "stream" : "datagram");
  hub().event({{"event", "quic_firehose_done"},
               {"conn", id()},
               {"sent", sent},
               {"seconds", seconds},
               {"rate", rate},
               {"via", by_stream ? "stream" : "datagram"}});
}

// --- the control stream ---

asio::awaitable<std::optional<std::string>> Session::line(std::size_t n,
                                                          std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::size_t start = 0;
    for (std::size_t i = 1;; ++i) {
      // Lines are counted from 1 and nothing is removed from control_in_, so a subscription that
      // arrived together with the authentication is still found later. With "a\nb\n" and n = 2,
      // the first pass moves start to 2 and the second returns "b", without its line end.
      const auto end = control_in_.find('\n', start);
      if (end == std::string::npos) break;
      if (i == n) co_return control_in_.substr(start, end - start);
      start = end + 1;
    }
    // Checked after the search, so a complete line that came in before the connection ended is
    // still returned.
    if (ended_) co_return std::nullopt;
    if (!co_await wait_news(deadline)) co_return std::nullopt;
  }
}

asio::awaitable<bool> Session::authenticate(const std::string& line) {
  std::optional<std::string> key;
  // Parsed without exceptions: text that is not JSON gives a value that is no object, and the key
  // stays unset.
  auto request = Json::parse(line, nullptr, false);
  if (request.is_object() && request.contains("api_key") && request["api_key"].is_string())
    key = request["api_key"].get<std::string>();
  const auto& required = hub().options().required_api_key;
  // Without a required key any line is accepted, even one that is not JSON. With one, a missing
  // key compares unequal and is refused.
  const bool ok = !required || key == *required;
  hub().event({{"event", "quic_auth"}, {"conn", id()}, {"line", line}, {"ok", ok}});
  if (ok) {
    send_control("{\"status\":\"ok\"}\n");
    co_return true;
  }
  send_control("{\"status\":\"error\",\"message\":\"invalid api key\"}\n");
  // Gives the refusal time to reach the client: once the connection is closed, a lost packet is no
  // longer sent again.
  co_await pause(std::chrono::milliseconds(200));
  close_application(1, "unauthorized");
  co_return false;
}

asio::awaitable<std::optional<std::string>> Session::subscription(
    std::chrono::steady_clock::time_point deadline) {
  auto text = co_await line(2, deadline);
  if (!text) co_return std::nullopt;
  auto request = Json::parse(*text, nullptr, false);
  // A line that is not a JSON object, or an object without "symbol", gives an empty name, which
  // live() puts through valid_symbol() like any other.
  std::string symbol = request.is_object() ? request.value("symbol", std::string()) : std::string();
  hub().event({{"event", "quic_subscribe"}, {"conn", id()}, {"line", *text}, {"symbol", symbol}});
  co_return symbol;
}

asio::awaitable<void> Session::run(std::shared_ptr<Session> self) {
  try {
    if (const auto& script = self->place_.options.script) {
      // Connections past the end of the script replay its last entry: with 3 entries, index 5
      // plays entry 2.
      co_await play_quic_script(self, (*script)[std::min(self->index(), script->size() - 1)]);
    } else {
      co_await self->live();
    }
  } catch (const std::exception& error) {
    spdlog::warn("QUIC connection {}: {}", self->id(), error.what());
  }
}

// Authentication, subscription, then the symbol's market (or recording) as on every endpoint.
asio::awaitable<void> Session::live() {
  auto auth = co_await line(1, k_forever);
  if (!auth || !co_await authenticate(*auth)) co_return;
  auto symbol = co_await subscription(k_forever);
  // The connection may have ended after the line arrived, and then there is nobody left to
  // subscribe.
  if (!symbol || ended_) co_return;
  if (!valid_symbol(*symbol)) {
    // The refusal goes out on the control stream, then the connection ends, as a refused key does.
    spdlog::info("QUIC connection {}: refusing a subscription without a valid symbol", id());
    send_control(std::string(k_refused_subscription) + "\n");
    co_await pause(std::chrono::milliseconds(200));
    close_application(1, "subscribe needs a symbol");
    co_return;
  }
  // From here on the documents come through the outbox, which write_loop() empties, so this
  // coroutine is finished.
  subscribe(std::move(*symbol));
}

}  // namespace depthwarden::sim::quic
