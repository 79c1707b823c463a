#include "quic/endpoint.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "documents.hpp"
#include "market.hpp"
#include "pacing.hpp"
#include "quic/tls.hpp"

namespace depthwarden::sim::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using Json = nlohmann::ordered_json;

namespace {

constexpr auto k_use = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view k_alpn = "quorvane-l2";
constexpr const char* k_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";
constexpr std::size_t k_max_datagram_document = 1000;  // larger live documents go by stream
constexpr std::size_t k_firehose_queue = 4096;         // documents queued ahead of the writer
constexpr std::size_t k_firehose_cycle = 4096;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::string framed(std::string_view document, std::optional<std::uint32_t> length = std::nullopt) {
  const std::uint32_t l = length.value_or(static_cast<std::uint32_t>(document.size()));
  std::string out{static_cast<char>(l >> 24), static_cast<char>(l >> 16), static_cast<char>(l >> 8),
                  static_cast<char>(l)};
  return out.append(document);
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

struct SessionDeleter {
  void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
};
struct ConnDeleter {
  void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
};

struct OutStream {
  std::int64_t id = -1;
  std::string data;  // kept until the stream closes: the library may send it again
  std::size_t sent = 0;
  bool fin = false;       // no more data will be added
  bool fin_sent = false;
  bool closed = false;    // the library forgot the stream (done, or reset after the client's STOP_SENDING)
};

class Session;

}  // namespace

struct Endpoint::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  asio::io_context io;
  std::vector<std::unique_ptr<udp::socket>> sockets;
  std::map<std::pair<std::size_t, udp::endpoint>, std::shared_ptr<Session>> sessions;
  std::optional<QuicCredentials> credentials;
  std::size_t accepted = 0;
  int connection_ids = 0;
  std::thread thread;

  void event(Json record) {
    if (!options.events) return;
    static std::mutex output;
    std::lock_guard lock(output);
    std::cout << record.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
  }

  asio::awaitable<void> receive(std::size_t index);
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Endpoint::Impl& endpoint, std::size_t socket_index, udp::endpoint peer, int id)
      : endpoint_(endpoint),
        socket_(*endpoint.sockets[socket_index]),
        key_(socket_index, peer),
        peer_(std::move(peer)),
        id_(id),
        expiry_(endpoint.io),
        wake_(endpoint.io) {}

  // Sets up TLS and QUIC for the client's first packet; false when it is not a usable Initial.
  bool accept(const std::uint8_t* packet, std::size_t size) {
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, packet, size) != 0) return false;
    local_ = socket_.local_endpoint();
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
                                         void*) {
      gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length);
      cid->datalen = length;
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    callbacks.handshake_completed = [](ngtcp2_conn*, void* user) {
      auto& self = *static_cast<Session*>(user);
      self.handshake_done_ = true;
      self.notify();
      return 0;
    };
    callbacks.recv_stream_data = [](ngtcp2_conn*, std::uint32_t, std::int64_t stream, std::uint64_t,
                                    const std::uint8_t* data, std::size_t length, void* user, void*) {
      auto& self = *static_cast<Session*>(user);
      if (stream == 0) {
        self.control_in_.append(reinterpret_cast<const char*>(data), length);
        ngtcp2_conn_extend_max_stream_offset(self.conn_.get(), stream, length);
        ngtcp2_conn_extend_max_offset(self.conn_.get(), length);
        self.notify();
      }
      return 0;
    };
    callbacks.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t stream, std::uint64_t, void* user,
                                void*) {
      auto& streams = static_cast<Session*>(user)->open_streams_;
      if (auto found = streams.find(stream); found != streams.end()) {
        found->second->closed = true;
        streams.erase(found);
      }
      return 0;
    };
    callbacks.extend_max_local_streams_uni = [](ngtcp2_conn*, std::uint64_t, void* user) {
      static_cast<Session*>(user)->notify();
      return 0;
    };
    callbacks.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t, std::uint64_t, void* user, void*) {
      static_cast<Session*>(user)->notify();
      return 0;
    };

    ngtcp2_cid scid{};
    scid.datalen = 16;
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 1;
    params.initial_max_stream_data_bidi_remote = 256 * 1024;
    params.initial_max_data = 1024 * 1024;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(endpoint_.options.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    params.max_datagram_frame_size = 65535;
    params.original_dcid = header.dcid;
    set_path();
    ngtcp2_conn* raw = nullptr;
    if (ngtcp2_conn_server_new(&raw, &header.scid, &scid, &path_, header.version, &callbacks, &settings, &params,
                               nullptr, this) != 0) {
      return false;
    }
    conn_.reset(raw);
    ngtcp2_conn_set_tls_native_handle(conn_.get(), tls_.get());
    return true;
  }

  void start() {
    endpoint_.event({{"event", "quic_connected"}, {"conn", id_}, {"peer", endpoint_text(peer_)}});
    asio::co_spawn(endpoint_.io, timers(shared_from_this()), asio::detached);
    asio::co_spawn(endpoint_.io, run(shared_from_this()), asio::detached);
  }

  void on_packet(const std::uint8_t* data, std::size_t size) {
    if (closed_) return;
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(conn_.get(), &path_, &info, data, size, now_ts());
    if (rv != 0) {
      handle_error(rv);
      return;
    }
    write_all();
    notify();
  }

 private:
  bool set_up_tls() {
    gnutls_session_t raw = nullptr;
    if (gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
    tls_.reset(raw);
    if (gnutls_priority_set_direct(raw, k_priority, nullptr) != 0) return false;
    if (ngtcp2_crypto_gnutls_configure_server_session(raw) != 0) return false;
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Session*>(ref->user_data)->conn_.get(); };
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(raw, &conn_ref_);
    if (gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, endpoint_.credentials->get()) != 0) return false;
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(k_alpn.data())),
                        static_cast<unsigned>(k_alpn.size())};
    gnutls_alpn_set_protocols(raw, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    gnutls_certificate_server_set_request(raw, GNUTLS_CERT_IGNORE);
    return true;
  }

  void set_path() {
    path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
    path_.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(peer_.data());
    path_.remote.addrlen = static_cast<ngtcp2_socklen>(peer_.size());
  }

  void notify() { wake_.cancel(); }

  // Waits until notified or `deadline`; false at the deadline.
  asio::awaitable<bool> wait_news(std::chrono::steady_clock::time_point deadline) {
    wake_.expires_at(deadline);
    auto [ec] = co_await wake_.async_wait(k_use);
    co_return ec == asio::error::operation_aborted;
  }

  asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(endpoint_.io, duration);
    co_await timer.async_wait(k_use);
  }

  void send(const std::uint8_t* data, std::size_t size) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(data, size), peer_, 0, ec);  // a lost packet is sent again by QUIC
  }

  void end() {
    if (closed_) return;
    closed_ = true;
    expiry_.cancel();
    notify();
    endpoint_.sessions.erase(key_);  // `this` lives on in its coroutines' references
  }

  void handle_error(int rv) {
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error error{};
      ngtcp2_conn_get_connection_close_error(conn_.get(), &error);
      endpoint_.event({{"event", "quic_closed"},
                       {"conn", id_},
                       {"by", "client"},
                       {"application", error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION},
                       {"code", error.error_code},
                       {"reason", std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen)}});
    } else {
      if (rv != NGTCP2_ERR_IDLE_CLOSE) {
        ngtcp2_connection_close_error error{};
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
        write_close(error);
      }
      endpoint_.event({{"event", "quic_closed"}, {"conn", id_}, {"by", "server"}, {"error", ngtcp2_strerror(rv)}});
    }
    end();
  }

  void write_close(const ngtcp2_connection_close_error& error) {
    ngtcp2_pkt_info info{};
    const auto n = ngtcp2_conn_write_connection_close(conn_.get(), &path_, &info, tx_.data(), tx_.size(), &error,
                                                      now_ts());
    if (n > 0) send(tx_.data(), static_cast<std::size_t>(n));
  }

  void close_application(std::uint64_t code, const std::string& reason) {
    if (closed_) return;
    ngtcp2_connection_close_error error{};
    ngtcp2_connection_close_error_set_application_error(&error, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());
    write_close(error);
    endpoint_.event({{"event", "quic_closed"}, {"conn", id_}, {"by", "server"}, {"code", code}, {"reason", reason}});
    end();
  }

  void open_pending_streams() {
    while (!to_open_.empty()) {
      std::int64_t id = -1;
      if (ngtcp2_conn_open_uni_stream(conn_.get(), &id, nullptr) != 0) return;  // no stream credit yet
      auto stream = std::move(to_open_.front());
      to_open_.pop_front();
      stream->id = id;
      open_streams_[id] = stream;
      sendable_.push_back(stream);
    }
  }

  void write_all() {
    if (closed_) return;
    open_pending_streams();
    std::size_t blocked_turns = 0;
    bool control_blocked = false;
    for (;;) {
      ngtcp2_pkt_info info{};
      if (!datagrams_.empty() && handshake_done_) {
        int accepted = 0;
        ngtcp2_vec data{reinterpret_cast<std::uint8_t*>(datagrams_.front().data()), datagrams_.front().size()};
        const auto n = ngtcp2_conn_writev_datagram(conn_.get(), &path_, &info, tx_.data(), tx_.size(), &accepted,
                                                   NGTCP2_WRITE_DATAGRAM_FLAG_MORE, ++datagram_id_, &data, 1, now_ts());
        if (accepted) datagrams_.pop_front();
        if (n == NGTCP2_ERR_WRITE_MORE) continue;  // the packet has room for more
        if (n < 0) {
          if (n == NGTCP2_ERR_INVALID_ARGUMENT) {  // larger than the client takes: dropped
            if (!accepted) datagrams_.pop_front();
            continue;
          }
          handle_error(static_cast<int>(n));
          return;
        }
        if (n == 0) break;  // congestion window full: the next ACK lets more out
        send(tx_.data(), static_cast<std::size_t>(n));
        continue;
      }
      std::int64_t stream_id = -1;
      ngtcp2_vec data{};
      std::size_t count = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      OutStream* stream = nullptr;
      bool control = false;
      if (!control_blocked && (control_sent_ < control_out_.size() || (control_fin_ && !control_fin_sent_))) {
        control = true;
        stream_id = 0;
        data = {reinterpret_cast<std::uint8_t*>(control_out_.data()) + control_sent_, control_out_.size() - control_sent_};
        count = data.len ? 1 : 0;
        if (control_fin_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      } else if (!sendable_.empty() && sendable_.front()->closed) {
        sendable_.pop_front();
        continue;
      } else if (!sendable_.empty() && blocked_turns <= sendable_.size()) {
        stream = sendable_.front().get();
        stream_id = stream->id;
        data = {reinterpret_cast<std::uint8_t*>(stream->data.data()) + stream->sent, stream->data.size() - stream->sent};
        count = data.len ? 1 : 0;
        if (stream->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      if (stream_id >= 0) flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
      ngtcp2_ssize written = -1;
      const auto n = ngtcp2_conn_writev_stream(conn_.get(), &path_, &info, tx_.data(), tx_.size(), &written, flags,
                                               stream_id, count ? &data : nullptr, count, now_ts());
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
            sendable_.pop_front();
            ++blocked_turns;
          }
          continue;
        }
        handle_error(static_cast<int>(n));
        return;
      }
      if (n == 0) break;
      send(tx_.data(), static_cast<std::size_t>(n));
    }
    arm_expiry();
  }

  void arm_expiry() {
    const ngtcp2_tstamp at = ngtcp2_conn_get_expiry(conn_.get());
    if (at == armed_) return;
    armed_ = at;
    expiry_.expires_at(at == UINT64_MAX ? asio::steady_timer::time_point::max()
                                        : asio::steady_timer::time_point(std::chrono::nanoseconds(at)));
  }

  static asio::awaitable<void> timers(std::shared_ptr<Session> self) {
    while (!self->closed_) {
      auto [ec] = co_await self->expiry_.async_wait(k_use);
      if (self->closed_) break;
      if (ec) continue;
      self->armed_ = UINT64_MAX;
      if (const int rv = ngtcp2_conn_handle_expiry(self->conn_.get(), now_ts()); rv != 0) {
        self->handle_error(rv);
        break;
      }
      self->write_all();
    }
  }

  // --- what the connection sends ---

  void send_control(std::string_view bytes) {
    control_out_.append(bytes);
    write_all();
  }

  void send_datagram(std::string document) {
    datagrams_.push_back(std::move(document));
  }

  std::shared_ptr<OutStream> send_stream(std::string bytes, bool fin) {
    auto stream = std::make_shared<OutStream>();
    stream->data = std::move(bytes);
    stream->fin = fin;
    to_open_.push_back(stream);
    return stream;
  }

  void grow_stream(const std::shared_ptr<OutStream>& stream, std::string_view bytes, bool fin) {
    const bool was_idle = stream->id >= 0 && stream->sent == stream->data.size();
    stream->data.append(bytes);
    stream->fin = fin;
    if (was_idle) sendable_.push_back(stream);
    write_all();
  }

  std::string stamped(std::string document, const std::optional<std::size_t>& slot,
                      const std::optional<std::uint64_t>& sets) {
    if (slot) {
      patch(document, *slot, ++seq_);
    } else if (sets) {
      seq_ = *sets;
    }
    return document;
  }

  static void patch(std::string& document, std::size_t at, std::uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8) document[at + static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
  }

  // The n-th line of the control stream (1: authentication, 2: subscription), waiting for it.
  asio::awaitable<std::optional<std::string>> line(std::size_t n, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      std::size_t start = 0;
      for (std::size_t i = 1;; ++i) {
        const auto end = control_in_.find('\n', start);
        if (end == std::string::npos) break;
        if (i == n) co_return control_in_.substr(start, end - start);
        start = end + 1;
      }
      if (closed_) co_return std::nullopt;
      if (!co_await wait_news(deadline)) co_return std::nullopt;
    }
  }

  static constexpr auto k_forever = asio::steady_timer::time_point::max();

  asio::awaitable<bool> authenticate(const std::string& line) {
    std::optional<std::string> key;
    auto request = Json::parse(line, nullptr, false);
    if (request.is_object() && request.contains("api_key") && request["api_key"].is_string())
      key = request["api_key"].get<std::string>();
    const auto& required = endpoint_.options.required_api_key;
    const bool ok = !required || key == *required;
    endpoint_.event({{"event", "quic_auth"}, {"conn", id_}, {"line", line}, {"ok", ok}});
    if (ok) {
      send_control("{\"status\":\"ok\"}\n");
      co_return true;
    }
    send_control("{\"status\":\"error\",\"message\":\"invalid api key\"}\n");
    co_await pause(std::chrono::milliseconds(200));
    close_application(1, "unauthorized");
    co_return false;
  }

  asio::awaitable<std::optional<std::string>> subscription(std::chrono::steady_clock::time_point deadline) {
    auto text = co_await line(2, deadline);
    if (!text) co_return std::nullopt;
    auto request = Json::parse(*text, nullptr, false);
    std::string symbol = request.is_object() ? request.value("symbol", std::string()) : std::string();
    endpoint_.event({{"event", "quic_subscribe"}, {"conn", id_}, {"line", *text}, {"symbol", symbol}});
    co_return symbol;
  }

  void deliver(std::string document) {
    stamp_seq(document, ++seq_);
    if (document.size() > k_max_datagram_document) {
      send_stream(framed(document), true);
    } else {
      send_datagram(std::move(document));
    }
  }

  static asio::awaitable<void> run(std::shared_ptr<Session> self) {
    try {
      if (self->endpoint_.options.script) {
        co_await self->play();
      } else {
        co_await self->live();
      }
    } catch (const std::exception& error) {
      spdlog::warn("QUIC connection {}: {}", self->id_, error.what());
    }
  }

  asio::awaitable<void> live() {
    auto auth = co_await line(1, k_forever);
    if (!auth || !co_await authenticate(*auth)) co_return;
    auto symbol = co_await subscription(k_forever);
    if (!symbol) co_return;
    Market market(*symbol, endpoint_.options.seed);
    for (auto document : {market.snapshot_document(), market.contract_info_document()}) {
      stamp_seq(document, ++seq_);
      send_stream(framed(document), true);
    }
    if (!endpoint_.options.depth_status.empty()) {
      auto document = encode_depth_status(*symbol, endpoint_.options.depth_status);
      stamp_seq(document, ++seq_);
      send_stream(framed(document), true);
    }
    write_all();
    if (endpoint_.options.firehose) {
      co_await firehose(market, *endpoint_.options.firehose);
      co_return;
    }
    if (endpoint_.options.rate <= 0) co_return;
    // Documents per second as on the WebSocket endpoint; one wake-up's documents go out in one write pass.
    Pacer pacer(endpoint_.options.rate);
    asio::steady_timer ticker(endpoint_.io);
    std::vector<std::string> documents;
    std::deque<std::string> pending;
    while (!closed_) {
      ticker.expires_after(pacer.interval());
      co_await ticker.async_wait(k_use);
      for (std::uint64_t due = pacer.take_due(); due > 0 && !closed_; --due) {
        if (pending.empty()) {
          documents.clear();
          market.step(documents);
          for (auto& document : documents) pending.push_back(std::move(document));
          if (pending.empty()) break;
        }
        deliver(std::move(pending.front()));
        pending.pop_front();
      }
      write_all();
    }
  }

  asio::awaitable<void> firehose(Market& market, std::uint64_t total) {
    const auto cycle = market.firehose_documents(static_cast<std::size_t>(std::min<std::uint64_t>(total, k_firehose_cycle)));
    const bool by_stream = endpoint_.options.firehose_by_stream;
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    while (sent < total && !closed_) {
      const std::size_t queued = by_stream ? to_open_.size() + sendable_.size() : datagrams_.size();
      if (queued >= k_firehose_queue) {
        write_all();
        co_await wait_news(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        continue;
      }
      for (std::size_t i = queued; i < k_firehose_queue && sent < total; ++i, ++sent) {
        std::string document = cycle[sent % cycle.size()];
        stamp_seq(document, ++seq_);
        if (by_stream) {
          send_stream(framed(document), true);
        } else {
          send_datagram(std::move(document));
        }
      }
      write_all();
    }
    // What is still queued goes out before the figures are printed.
    while (!closed_ && (!datagrams_.empty() || !to_open_.empty() || !sendable_.empty())) {
      write_all();
      co_await wait_news(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double rate = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
    spdlog::info("QUIC firehose: sent {} depth documents in {:.3f} s, {:.0f} documents/s by {}", sent, seconds, rate,
                 by_stream ? "stream" : "datagram");
    endpoint_.event({{"event", "quic_firehose_done"},
                     {"conn", id_},
                     {"sent", sent},
                     {"seconds", seconds},
                     {"rate", rate},
                     {"via", by_stream ? "stream" : "datagram"}});
  }

  asio::awaitable<void> play() {
    const auto& connections = *endpoint_.options.script;
    const auto index = std::min(static_cast<std::size_t>(endpoint_.accepted - 1), connections.size() - 1);
    // Copy: steps are read while the coroutine waits.
    const QuicConnectionScript steps = connections[index];
    for (const auto& step : steps) {
      if (closed_) co_return;
      switch (step.kind) {
        case QuicStep::Kind::Auth: {
          auto auth = co_await line(1, k_forever);
          if (!auth) co_return;
          endpoint_.event({{"event", "quic_auth"}, {"conn", id_}, {"line", *auth}});
          if (step.reply) send_control(step.data);
          break;
        }
        case QuicStep::Kind::AuthFin:
          control_fin_ = true;
          write_all();
          break;
        case QuicStep::Kind::WaitSubscribe:
          if (!co_await subscription(std::chrono::steady_clock::now() + step.duration)) co_return;
          break;
        case QuicStep::Kind::Datagram:
          send_datagram(stamped(step.data, step.seq_slot, step.sets_seq));
          write_all();
          break;
        case QuicStep::Kind::Stream: {
          std::string bytes = step.framed ? framed(stamped(step.data, step.seq_slot, step.sets_seq), step.length)
                                          : step.data;
          if (step.chunk == 0 || step.chunk >= bytes.size()) {
            send_stream(std::move(bytes), step.fin);
            write_all();
          } else if (step.async) {
            asio::co_spawn(endpoint_.io, trickle(shared_from_this(), std::move(bytes), step), asio::detached);
          } else {
            co_await trickle(shared_from_this(), std::move(bytes), step);
          }
          break;
        }
        case QuicStep::Kind::Wait:
          co_await pause(step.duration);
          break;
        case QuicStep::Kind::Close:
          close_application(step.code, step.data);
          co_return;
        case QuicStep::Kind::Silent:
          endpoint_.event({{"event", "quic_silent"}, {"conn", id_}});
          end();
          co_return;
      }
    }
  }

  // A stream sent in chunks with pauses between them.
  static asio::awaitable<void> trickle(std::shared_ptr<Session> self, std::string bytes, QuicStep step) {
    auto stream = self->send_stream(bytes.substr(0, step.chunk), false);
    self->write_all();
    for (std::size_t at = step.chunk; at < bytes.size() && !self->closed_; at += step.chunk) {
      co_await self->pause(step.chunk_pause);
      const bool last = at + step.chunk >= bytes.size();
      self->grow_stream(stream, std::string_view(bytes).substr(at, step.chunk), last && step.fin);
    }
  }

  Endpoint::Impl& endpoint_;
  udp::socket& socket_;
  std::pair<std::size_t, udp::endpoint> key_;
  udp::endpoint peer_;
  udp::endpoint local_;
  int id_;
  asio::steady_timer expiry_;
  asio::steady_timer wake_;
  ngtcp2_path path_{};
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::unique_ptr<gnutls_session_int, SessionDeleter> tls_;
  std::unique_ptr<ngtcp2_conn, ConnDeleter> conn_;  // last: deleted before the TLS session
  bool handshake_done_ = false;
  bool closed_ = false;
  ngtcp2_tstamp armed_ = UINT64_MAX;
  std::string control_in_;
  std::string control_out_;
  std::size_t control_sent_ = 0;
  bool control_fin_ = false;
  bool control_fin_sent_ = false;
  std::deque<std::string> datagrams_;
  std::uint64_t datagram_id_ = 0;
  std::deque<std::shared_ptr<OutStream>> to_open_;
  std::map<std::int64_t, std::shared_ptr<OutStream>> open_streams_;
  std::deque<std::shared_ptr<OutStream>> sendable_;
  std::uint64_t seq_ = 0;
  std::array<std::uint8_t, 1500> tx_{};
};

}  // namespace

asio::awaitable<void> Endpoint::Impl::receive(std::size_t index) {
  auto& socket = *sockets[index];
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    udp::endpoint peer;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), peer, k_use);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // e.g. an ICMP error for a client that went away
    const auto key = std::pair(index, peer);
    auto found = sessions.find(key);
    if (found == sessions.end()) {
      auto session = std::make_shared<Session>(*this, index, peer, ++connection_ids);
      if (!session->accept(buffer.data(), n)) continue;
      ++accepted;
      found = sessions.emplace(key, session).first;
      session->start();
    }
    auto session = found->second;  // the packet may end the session
    session->on_packet(buffer.data(), n);
  }
}

Endpoint::Endpoint(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& impl = *impl_;
  const auto& o = impl.options;
  impl.credentials = o.tls_certificate.empty() ? QuicCredentials::generate(o.certificate_names, o.ca_file)
                                               : QuicCredentials::from_files(o.tls_certificate, o.tls_private_key);
  auto v4 = std::make_unique<udp::socket>(impl.io, udp::endpoint(asio::ip::address_v4::loopback(), o.port));
  const auto port = v4->local_endpoint().port();
  v4->set_option(asio::socket_base::send_buffer_size(8 * 1024 * 1024));
  impl.sockets.push_back(std::move(v4));
  std::string also;
  try {
    auto v6 = std::make_unique<udp::socket>(impl.io, udp::v6());
    v6->set_option(asio::ip::v6_only(true));
    v6->bind(udp::endpoint(asio::ip::address_v6::loopback(), port));
    impl.sockets.push_back(std::move(v6));
    also = fmt::format(" and [::1]:{}", port);
  } catch (const std::exception&) {
    // No IPv6 here: IPv4 only.
  }
  for (std::size_t i = 0; i < impl.sockets.size(); ++i) {
    asio::co_spawn(impl.io, impl.receive(i), asio::detached);
  }
  std::cout << "depthwarden-sim QUIC listening on udp 127.0.0.1:" << port << also << std::endl;
  impl.thread = std::thread([&impl] { impl.io.run(); });
}

Endpoint::~Endpoint() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void declare_options(CLI::App& app, CommandLine& line) {
  app.add_option("--quic-port", line.port, "QUIC relay endpoint on udp 127.0.0.1 (and ::1) at this port (0: any free port)");
  app.add_option("--quic-script", line.script_path, "QUIC scripted mode: JSON file of connections and steps")
      ->check(CLI::ExistingFile);
  app.add_option("--via", line.via, "QUIC firehose: send documents by datagram or by stream")
      ->check(CLI::IsMember({"datagram", "stream"}))
      ->capture_default_str();
  app.add_option("--quic-ca-out", line.options.ca_file,
                 "Write the CA of the generated QUIC certificate to this PEM file (to trust it with SSL_CERT_FILE)");
  app.add_option("--quic-cert-names", line.options.certificate_names,
                 "Names and addresses of the generated QUIC certificate")
      ->delimiter(',')
      ->capture_default_str();
  app.add_option("--quic-idle-timeout", line.idle_timeout_seconds, "QUIC idle time-out in seconds")
      ->check(CLI::Range(0.001, 3600.0))
      ->capture_default_str();
}

std::unique_ptr<Endpoint> start_if_asked(CommandLine& line, const ServerOptions& common) {
  if (!line.port) return nullptr;
  auto options = line.options;
  options.port = *line.port;
  options.tls_certificate = common.tls_certificate;
  options.tls_private_key = common.tls_private_key;
  options.required_api_key = common.required_api_key;
  options.rate = common.rate;
  options.firehose = common.firehose;
  options.firehose_by_stream = line.via == "stream";
  options.depth_status = common.depth_status;
  options.events = common.events;
  options.seed = common.seed;
  options.idle_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(line.idle_timeout_seconds * 1000));
  if (!line.script_path.empty()) {
    try {
      options.script = load_quic_script(line.script_path);
    } catch (const QuicScriptError& error) {
      throw std::runtime_error("script " + line.script_path + ": " + error.what());
    }
  }
  return std::make_unique<Endpoint>(std::move(options));
}

}  // namespace depthwarden::sim::quic
