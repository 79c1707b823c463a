#include "feeds/quic_connection.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "feeds/quic_url.hpp"

namespace depthwarden::quic_client {

// ngtcp2 0.12 never closes a stream the peer opened for sending only: its close test waits for our
// own sending side to be acknowledged, and such a stream has none. Each of the relay's one-document
// streams would keep about 200 bytes of library state until the connection ends (hundreds of MB over
// a trading day). Later releases close such a stream once its end has been read; here the library's
// own close routine is called for it at that point. Both functions are internal to the library (not
// exported by its shared object), which is why the program links ngtcp2's static archive: the build
// pins the exact code they come from.
#if NGTCP2_VERSION_NUM < 0x000d00
extern "C" {
struct ngtcp2_strm;
ngtcp2_strm* ngtcp2_conn_find_stream(ngtcp2_conn* conn, int64_t stream_id);
int ngtcp2_conn_close_stream(ngtcp2_conn* conn, ngtcp2_strm* strm);
}
#endif

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t k_datagram_queue = 16384;  // datagrams held while the reader is busy
constexpr std::size_t k_receive_batch = 64;      // packets taken by one recvmmsg
constexpr std::size_t k_receive_slot = 65536;    // the largest UDP payload
// Packets handled per socket wake-up before the writes (acknowledgements) and the reader get a turn.
constexpr std::size_t k_wake_packet_limit = 4 * k_receive_batch;
// The pause after a wake-up that drained the socket. A relay's congestion control sees it as ACK
// delay (at most the 25 ms a receiver may take): a longer pause held a 25 000 documents/s relay below
// its rate, a shorter one costs wake-ups (CPU at 5 000 documents/s). Datagrams that wait take
// the socket's receive buffer per packet (about 400 KiB in all at Linux's default limit), so a relay
// that sends many small packets gets a shorter pause: at most a quarter of the buffer, counting
// k_packet_cost bytes a packet, is left to fill.
constexpr auto k_gather_pause = std::chrono::milliseconds(15);
constexpr auto k_shortest_pause = std::chrono::milliseconds(1);
constexpr auto k_prompt_reading = std::chrono::seconds(1);
constexpr std::size_t k_packet_cost = 2048;
constexpr std::uint64_t k_stream_window = 2 * 1024 * 1024;  // above the largest document + its length
constexpr std::uint64_t k_connection_window = 32 * 1024 * 1024;
// TLS 1.3 only, with the AEADs QUIC can use; QUIC has no middlebox compatibility mode.
constexpr const char* k_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_st* c) const { gnutls_certificate_free_credentials(c); }
};
struct SessionDeleter {
  void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
};
struct ConnDeleter {
  void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
};

// A ring of reusable buffers: no allocation per datagram once warm. It starts small and doubles only
// when full, so a reader that keeps up cycles through a few buffers, not k_datagram_queue of them.
class DatagramQueue {
 public:
  DatagramQueue() : slots_(64) {}
  bool empty() const { return count_ == 0; }
  // Datagrams ever taken in and ever handed out: their difference is what waits.
  std::uint64_t pushed() const { return pushed_; }
  std::uint64_t popped() const { return pushed_ - count_; }
  void push(const std::uint8_t* data, std::size_t size) {
    if (count_ == slots_.size() && !grow()) return;  // the reader fell too far behind: dropped
    slots_[(head_ + count_) % slots_.size()].assign(reinterpret_cast<const char*>(data), size);
    ++count_;
    ++pushed_;
  }
  // Valid until the next pop, or the next push after the slot is reused.
  std::string_view pop() {
    retired_ = {};
    std::string_view front = slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return front;
  }

 private:
  bool grow() {
    if (slots_.size() >= k_datagram_queue) return false;
    std::vector<std::string> larger(slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) larger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    retired_ = std::move(slots_);  // still holds the datagram the last pop handed out
    slots_ = std::move(larger);
    head_ = 0;
    return true;
  }

  std::vector<std::string> slots_;
  std::vector<std::string> retired_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t pushed_ = 0;
};

// A relay-opened stream that has not been handed to the reader yet, with the number of datagrams
// that had arrived before its first bytes: the reader gets them first, then the stream.
struct NewStream {
  std::int64_t id = -1;
  std::uint64_t after_datagrams = 0;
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

// Receive buffers for recvmmsg, with each packet's arrival time as the kernel stamped it (the socket
// asks for SO_TIMESTAMPNS). Allocated without being written, so only the pages that packets touch are
// ever resident.
class ReceiveBatch {
 public:
  ReceiveBatch() : buffer_(new std::uint8_t[k_receive_batch * k_receive_slot]) {}

  // Packets read (0 when none waits), or -1 with errno set.
  int receive(int fd) {
    for (std::size_t i = 0; i < k_receive_batch; ++i) {
      iov_[i] = {buffer_.get() + i * k_receive_slot, k_receive_slot};
      headers_[i] = {};
      headers_[i].msg_hdr.msg_iov = &iov_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
      headers_[i].msg_hdr.msg_control = control_[i].data();
      headers_[i].msg_hdr.msg_controllen = control_[i].size();
    }
    return ::recvmmsg(fd, headers_.data(), k_receive_batch, MSG_DONTWAIT, nullptr);
  }
  const std::uint8_t* data(std::size_t i) const { return buffer_.get() + i * k_receive_slot; }
  std::size_t size(std::size_t i) const { return headers_[i].msg_len; }
  // The packet's arrival on CLOCK_REALTIME in nanoseconds, or 0 when the kernel gave none.
  std::uint64_t arrival_ns(std::size_t i) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&headers_[i].msg_hdr); c; c = CMSG_NXTHDR(&headers_[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec at{};
        std::memcpy(&at, CMSG_DATA(c), sizeof at);
        return static_cast<std::uint64_t>(at.tv_sec) * 1'000'000'000u +
               static_cast<std::uint64_t>(at.tv_nsec);
      }
    }
    return 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::array<iovec, k_receive_batch> iov_{};
  std::array<mmsghdr, k_receive_batch> headers_{};
  std::array<std::array<char, CMSG_SPACE(sizeof(timespec))>, k_receive_batch> control_{};
};

std::uint64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The connected UDP socket, kept out of Asio's reactor: Asio registers a socket for edge-triggered
// readiness when it opens it, so every arriving packet would wake the thread, even during a pause
// that means to let packets gather. Readiness is asked for only while the relay is quiet, through
// a duplicate descriptor that exists for that one wait.
class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() { close(); }

  // Binds the wildcard of the relay's own family (so IPv6 relays are reachable too) and connects.
  std::optional<std::string> open(const udp::endpoint& to, udp::endpoint& local) {
    fd_ = ::socket(to.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return errno_text(errno);
    const udp::endpoint wildcard(to.protocol(), 0);
    if (::bind(fd_, wildcard.data(), static_cast<socklen_t>(wildcard.size())) != 0 ||
        ::connect(fd_, to.data(), static_cast<socklen_t>(to.size())) != 0) {
      return errno_text(errno);
    }
    const int buffer = 8 * 1024 * 1024;  // best effort: the system's limit caps it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const int on = 1;  // arrival times: packets wait in the buffer while a paced relay's gather
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    socklen_t length = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd_, local.data(), &length) != 0) return errno_text(errno);
    local.resize(length);
    return std::nullopt;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd() const { return fd_; }

  // How many packets may wait in the receive buffer without filling it.
  std::size_t packets_that_fit() const {
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0 || size <= 0) return 0;
    return static_cast<std::size_t>(size) / 4 / k_packet_cost;
  }

  // 0, or the errno of a failed send; a full socket buffer counts as sent (QUIC sends it again).
  int send(const std::uint8_t* data, std::size_t size) const {
    if (::send(fd_, data, size, MSG_NOSIGNAL) >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return errno;
  }

 private:
  int fd_ = -1;
};

ngtcp2_tstamp to_ts(std::chrono::milliseconds duration) {
  return static_cast<ngtcp2_tstamp>(duration.count()) * NGTCP2_MILLISECONDS;
}

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  explicit Impl(const asio::any_io_executor& ex) : executor(ex), expiry(ex), wake(ex), gather(ex) {}

  asio::any_io_executor executor;
  UdpSocket socket;
  std::optional<asio::posix::stream_descriptor> readable;  // the wait of a quiet relay
  asio::steady_timer expiry;
  asio::steady_timer wake;    // cancelled whenever something a reader may wait for happens
  asio::steady_timer gather;  // the pause between wake-ups of a paced relay
  std::size_t gather_budget = 0;  // packets a pause may let wait in the socket
  Liveness liveness;
  ngtcp2_tstamp last_receive = 0;    // when the relay was last heard from
  ngtcp2_tstamp latest_arrival = 0;  // when the last packet read arrived (the kernel's stamp)
  udp::endpoint local, remote;
  ngtcp2_path path{};
  ngtcp2_crypto_conn_ref conn_ref{};
  std::string server_name;  // GnuTLS keeps a pointer to it for the verification
  std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter> credentials;
  std::unique_ptr<gnutls_session_int, SessionDeleter> session;
  std::unique_ptr<ngtcp2_conn, ConnDeleter> conn;  // declared last: deleted before the session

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
  std::deque<NewStream> new_streams;
  DatagramQueue datagrams;

  ReceiveBatch rx;
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2> tx{};

  void notify() { wake.cancel(); }

  // The time for the library: now, and never earlier than a time it was given before.
  ngtcp2_tstamp clock() { return last_ts = std::max(last_ts, now_ts()); }
  // A packet's arrival, from the kernel's stamp when there is one: the library's ACK delays and so
  // the relay's RTT samples then include the time the packet waited in the socket.
  ngtcp2_tstamp arrival_ts(std::uint64_t arrival_ns, ngtcp2_tstamp now, std::uint64_t realtime_now) {
    if (arrival_ns != 0 && arrival_ns <= realtime_now && realtime_now - arrival_ns < now) {
      return last_ts = std::max(last_ts, now - (realtime_now - arrival_ns));
    }
    return last_ts = std::max(last_ts, now);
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
    boost::system::error_code ignored;
    if (readable) readable->close(ignored);
    socket.close();
    expiry.cancel();
    gather.cancel();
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

  std::string tls_failure_text() {
    const unsigned status = gnutls_session_get_verify_cert_status(session.get());
    if (status != 0) {
      gnutls_datum_t out{};
      std::string text = "certificate verification failed";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        text += fmt::format(": {}", std::string_view(reinterpret_cast<const char*>(out.data), out.size));
        gnutls_free(out.data);
      }
      return text;
    }
    if (const auto alert = ngtcp2_conn_get_tls_alert(conn.get()); alert != 0) {
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      return fmt::format("TLS handshake failed: {}", name ? name : "alert");
    }
    return "TLS handshake failed";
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
    std::string text = rv == NGTCP2_ERR_CRYPTO ? tls_failure_text() : std::string(ngtcp2_strerror(rv));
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

  // Reads what the socket holds (up to k_wake_packet_limit packets), feeding every packet to the
  // library; returns how many it read.
  std::size_t receive_all() {
    std::size_t packets = 0;
    while (packets < k_wake_packet_limit && !closed) {
      const int n = rx.receive(socket.fd());
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        // A closed port comes back as "Connection refused" on the connected socket.
        fail(errno_text(errno));
        break;
      }
      if (n == 0) break;
      const ngtcp2_tstamp now = now_ts();
      const std::uint64_t realtime_now = realtime_ns();
      last_receive = now;
      for (int i = 0; i < n && !closed; ++i) {
        ngtcp2_pkt_info info{};
        const auto at = static_cast<std::size_t>(i);
        const ngtcp2_tstamp arrived = arrival_ts(rx.arrival_ns(at), now, realtime_now);
        latest_arrival = arrived;
        if (const int rv = ngtcp2_conn_read_pkt(conn.get(), &path, &info, rx.data(at), rx.size(at), arrived);
            rv != 0) {
          handle_error(rv);
          break;
        }
      }
      packets += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < k_receive_batch) break;  // drained
    }
    release_ended_streams();
    return packets;
  }

  // Waits until the socket is readable (or has an error to report).
  asio::awaitable<void> wait_readable() {
    const int copy = ::dup(socket.fd());
    if (copy < 0) {
      fail(errno_text(errno));
      co_return;
    }
    readable.emplace(executor, copy);
    co_await readable->async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::as_tuple(asio::use_awaitable));
    readable.reset();  // closing the duplicate takes the socket out of the reactor again
  }

  // The receive loop. After a wake-up that found nothing, the next waits for the socket; after one
  // that drained a paced relay's packets, the next comes after a pause; a busy socket (a full batch,
  // or streams, whose relay waits for the slots that reading them hands back) is read again at once.
  // The pause that lets about gather_budget packets gather at the rate `packets` came in over `since`.
  std::chrono::steady_clock::duration gather_pause(std::size_t packets,
                                                   std::chrono::steady_clock::duration since) const {
    std::chrono::steady_clock::duration pause = k_gather_pause;
    const auto expected =
        static_cast<double>(packets) * std::chrono::duration<double>(pause) /
        std::chrono::duration<double>(std::max(since, std::chrono::steady_clock::duration(1)));
    if (expected > static_cast<double>(gather_budget)) {
      pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          pause * (static_cast<double>(gather_budget) / expected));
    }
    return std::max<std::chrono::steady_clock::duration>(pause, k_shortest_pause);
  }

  // A relay that sends as fast as its congestion window allows waits for the acknowledgements a pause
  // holds back: its packets came in a burst early in the pause, then nothing. Such a relay is read as
  // its packets come, for a second at a time.
  static asio::awaitable<void> pump(std::shared_ptr<Impl> self) {
    std::size_t packets = 0;
    bool busy = false;
    std::chrono::steady_clock::duration paused{};  // the pause before this read, if there was one
    auto last_read = std::chrono::steady_clock::now();
    auto since_read = std::chrono::steady_clock::duration::zero();
    auto prompt_until = last_read;
    while (!self->closed) {
      paused = {};
      if (busy) {
        co_await asio::post(self->executor, asio::use_awaitable);
      } else if (packets == 0 || !self->handshake_done || last_read < prompt_until) {
        co_await self->wait_readable();
      } else {
        paused = self->gather_pause(packets, since_read);
        self->gather.expires_after(paused);
        co_await self->gather.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      const auto now = std::chrono::steady_clock::now();
      since_read = now - last_read;
      last_read = now;
      if (self->closed) break;
      const std::uint64_t streams_before = self->relay_streams_opened;
      packets = self->receive_all();
      self->write_all();
      self->notify();
      const auto quiet_for = std::chrono::nanoseconds(now_ts() - std::min(now_ts(), self->latest_arrival));
      if (paused.count() > 0 && packets > 0 && quiet_for > paused / 2) {
        prompt_until = now + k_prompt_reading;
      }
      busy = packets >= k_wake_packet_limit || self->relay_streams_opened != streams_before;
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
#if NGTCP2_VERSION_NUM < 0x000d00
    if (ngtcp2_strm* strm = ngtcp2_conn_find_stream(conn.get(), id)) {
      if (const int rv = ngtcp2_conn_close_stream(conn.get(), strm); rv != 0) {
        handle_error(rv);
        return;
      }
    }
#endif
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

  static Impl& self_of(void* user_data) {
    return *static_cast<Impl*>(user_data);
  }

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
      self.new_streams.push_back({id, self.datagrams.pushed()});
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
      if (relay_uni) self.new_streams.push_back({id, self.datagrams.pushed()});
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
    self_of(user_data).datagrams.push(data, length);
    return 0;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Impl*>(ref->user_data)->conn.get();
  }

  std::optional<std::string> set_up_tls(const Target& target) {
    gnutls_certificate_credentials_t raw_credentials = nullptr;
    if (gnutls_certificate_allocate_credentials(&raw_credentials) != 0) return "TLS credentials failed";
    credentials.reset(raw_credentials);
    if (int rv = gnutls_certificate_set_x509_system_trust(credentials.get()); rv < 0)
      return fmt::format("system trust store: {}", gnutls_strerror(rv));
    // GnuTLS does not look at SSL_CERT_FILE by itself; OpenSSL-based clients do, so we honour it too.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
      if (int rv = gnutls_certificate_set_x509_trust_file(credentials.get(), file, GNUTLS_X509_FMT_PEM);
          rv < 0)
        return fmt::format("SSL_CERT_FILE {}: {}", file, gnutls_strerror(rv));
    }
    gnutls_session_t raw_session = nullptr;
    if (gnutls_init(&raw_session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
      return "TLS session failed";
    session.reset(raw_session);
    if (int rv = gnutls_priority_set_direct(session.get(), k_priority, nullptr); rv != 0)
      return fmt::format("TLS priority: {}", gnutls_strerror(rv));
    if (ngtcp2_crypto_gnutls_configure_client_session(session.get()) != 0) return "QUIC TLS set-up failed";
    conn_ref.get_conn = get_conn;
    conn_ref.user_data = this;
    gnutls_session_set_ptr(session.get(), &conn_ref);
    if (int rv = gnutls_credentials_set(session.get(), GNUTLS_CRD_CERTIFICATE, credentials.get()); rv != 0)
      return fmt::format("TLS credentials: {}", gnutls_strerror(rv));
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(k_alpn.data())),
                        static_cast<unsigned>(k_alpn.size())};
    gnutls_alpn_set_protocols(session.get(), &alpn, 1, GNUTLS_ALPN_MANDATORY);
    server_name = target.server_name;
    if (!target.server_name_is_ip) {
      gnutls_server_name_set(session.get(), GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    }
    // The certificate must carry the server name (an IP text is matched against the IP entries).
    gnutls_session_set_verify_cert(session.get(), server_name.c_str(), 0);
    return std::nullopt;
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
    ngtcp2_conn_set_tls_native_handle(conn.get(), session.get());
    return std::nullopt;
  }

  std::optional<std::string> open_socket(const udp::endpoint& to) {
    if (auto error = socket.open(to, local)) return error;
    gather_budget = socket.packets_that_fit();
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
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(impl->session.get(), &selected) != 0 ||
      std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != k_alpn) {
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
  if (!impl.new_streams.empty() && impl.new_streams.front().after_datagrams <= impl.datagrams.popped()) {
    incoming.kind = Incoming::Kind::Stream;
    incoming.stream_id = impl.new_streams.front().id;
    impl.new_streams.pop_front();
    return true;
  }
  if (!impl.datagrams.empty()) {
    incoming.kind = Incoming::Kind::Datagram;
    incoming.data = impl.datagrams.pop();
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
