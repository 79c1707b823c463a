#include "feeds/quic/quic_udp_receiver.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "async/gather_policy.hpp"

namespace depthwarden::quic_client {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t k_batch = 64;          // packets taken by one recvmmsg
constexpr std::size_t k_slot = 65536;        // the largest UDP payload
constexpr int k_receive_buffer = 8 << 20;    // asked for; the system's limit caps it
constexpr std::size_t k_packet_cost = 2048;  // receive buffer a small waiting packet takes (with its skb)
constexpr auto k_prompt_reading = std::chrono::seconds(1);  // how long a held-back relay is read as it sends

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

std::uint64_t clock_ns(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

// Receive buffers for recvmmsg, with each packet's arrival as the kernel stamped it (the socket asks
// for SO_TIMESTAMPNS, on CLOCK_REALTIME). Allocated without being written, so only the pages that
// packets touch are ever resident.
class UdpReceiver::Batch {
 public:
  Batch() : buffer_(new std::uint8_t[k_batch * k_slot]) {}

  // Packets read (0 when none waits), or -1 with errno set.
  int receive(int fd) {
    for (std::size_t i = 0; i < k_batch; ++i) {
      iov_[i] = {buffer_.get() + i * k_slot, k_slot};
      headers_[i] = {};
      headers_[i].msg_hdr.msg_iov = &iov_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
      headers_[i].msg_hdr.msg_control = control_[i].data();
      headers_[i].msg_hdr.msg_controllen = control_[i].size();
    }
    return ::recvmmsg(fd, headers_.data(), k_batch, MSG_DONTWAIT, nullptr);
  }
  const std::uint8_t* data(std::size_t i) const { return buffer_.get() + i * k_slot; }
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
  std::array<iovec, k_batch> iov_{};
  std::array<mmsghdr, k_batch> headers_{};
  std::array<std::array<char, CMSG_SPACE(sizeof(timespec))>, k_batch> control_{};
};

UdpReceiver::UdpReceiver(const asio::any_io_executor& executor)
    : executor_(executor), batch_(std::make_unique<Batch>()), pause_(executor) {}

UdpReceiver::~UdpReceiver() {
  close();
}

std::optional<std::string> UdpReceiver::open(const udp::endpoint& to, udp::endpoint& local) {
  fd_ = ::socket(to.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return errno_text(errno);
  const udp::endpoint wildcard(to.protocol(), 0);
  if (::bind(fd_, wildcard.data(), static_cast<socklen_t>(wildcard.size())) != 0 ||
      ::connect(fd_, to.data(), static_cast<socklen_t>(to.size())) != 0) {
    return errno_text(errno);
  }
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &k_receive_buffer, sizeof k_receive_buffer);
  const int on = 1;  // arrival times: packets wait in the buffer while a pause lasts
  ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  socklen_t length = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd_, local.data(), &length) != 0) return errno_text(errno);
  local.resize(length);
  int size = 0;
  socklen_t size_length = sizeof size;
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &size_length) == 0 && size > 0) {
    budget_ = static_cast<std::size_t>(size) / 4 / k_packet_cost;  // a quarter of the buffer may fill
  }
  return std::nullopt;
}

void UdpReceiver::close() {
  boost::system::error_code ignored;
  if (readable_) readable_->close(ignored);
  pause_.cancel();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int UdpReceiver::send(const std::uint8_t* data, std::size_t size) const {
  if (::send(fd_, data, size, MSG_NOSIGNAL) >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  return errno;
}

asio::awaitable<int> UdpReceiver::wait_readable() {
  const int copy = ::dup(fd_);
  if (copy < 0) co_return errno;
  readable_.emplace(executor_, copy);
  co_await readable_->async_wait(asio::posix::descriptor_base::wait_read,
                                 asio::as_tuple(asio::use_awaitable));
  readable_.reset();  // closing the duplicate takes the socket out of the reactor again
  co_return 0;
}

asio::awaitable<int> UdpReceiver::wait_turn(bool gathering) {
  int error = 0;
  paused_ = {};
  if (busy_) {
    co_await asio::post(executor_, asio::use_awaitable);
  } else if (last_packets_ == 0 || !gathering || std::chrono::steady_clock::now() < prompt_until_) {
    error = co_await wait_readable();
  } else {
    paused_ = std::min(async::paced_gather_pause(last_packets_, since_turn_, budget_), longest_pause_);
    pause_.expires_after(paused_);
    co_await pause_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  const auto now = std::chrono::steady_clock::now();
  since_turn_ = now - last_turn_;
  last_turn_ = now;
  co_return error;
}

// A relay whose packets came early in the pause and then stopped waits for our acknowledgements: its
// window does not cover the pause. The pauses get shorter, down to reading its packets as they come
// for a while; a sender that grows its window while it is held back (as CUBIC does) soon covers them
// again. Packets that kept coming until the end let the pauses grow back.
void UdpReceiver::adapt_pause(std::uint64_t latest_arrival_ns) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const auto now_ns = static_cast<std::uint64_t>(duration_cast<nanoseconds>(now.time_since_epoch()).count());
  const nanoseconds quiet(now_ns > latest_arrival_ns ? now_ns - latest_arrival_ns : 0);
  if (quiet > paused_ / 2) {
    longest_pause_ /= 2;
    if (longest_pause_ < async::k_shortest_gather_pause) {
      longest_pause_ = async::k_shortest_gather_pause;
      prompt_until_ = now + k_prompt_reading;
    }
  } else {
    longest_pause_ = std::min<steady_clock::duration>(longest_pause_ * 2, async::k_gather_pause);
  }
}

UdpReceiver::Turn UdpReceiver::receive(const PacketHandler& handle) {
  Turn turn;
  bool stopped = fd_ < 0;
  std::uint64_t latest_arrival = 0;
  while (turn.packets < k_turn_packet_limit && !stopped) {
    const int n = batch_->receive(fd_);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) turn.error = errno;
      break;
    }
    if (n == 0) break;
    const std::uint64_t steady_now = clock_ns(CLOCK_MONOTONIC);
    const std::uint64_t realtime_now = clock_ns(CLOCK_REALTIME);
    for (int i = 0; i < n && !stopped; ++i) {
      const auto at = static_cast<std::size_t>(i);
      const std::uint64_t stamped = batch_->arrival_ns(at);
      const std::uint64_t waited = stamped != 0 && stamped <= realtime_now ? realtime_now - stamped : 0;
      latest_arrival = waited < steady_now ? steady_now - waited : steady_now;
      stopped = !handle(batch_->data(at), batch_->size(at), latest_arrival);
    }
    turn.packets += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < k_batch) break;  // drained
  }
  last_packets_ = turn.packets;
  busy_ = turn.packets >= k_turn_packet_limit;
  if (paused_.count() > 0 && turn.packets > 0) adapt_pause(latest_arrival);
  return turn;
}

}  // namespace depthwarden::quic_client
