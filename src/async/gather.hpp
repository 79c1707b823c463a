#pragma once
// Read gathering for stream sockets. A paced feed sends a few documents every millisecond; read as they
// come, every packet wakes the thread, and the wake-ups, not the documents, are most of such a feed's
// CPU cost. After a read that drained the socket, a feed pauses before its next read (up to
// k_gather_pause, or until k_gather_low_water bytes wait), so one wake-up takes what arrived
// meanwhile. The screen is drawn every 100 ms, so the delay cannot be seen, and a feed that keeps the
// socket full never pauses.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace depthwarden::async {

inline constexpr auto k_gather_pause = std::chrono::milliseconds(10);
// Well under the socket's receive buffer: a larger mark makes the kernel clamp the receive window to it.
inline constexpr int k_gather_low_water = 32 * 1024;

// The pause (k_gather_pause unless told): the raised low-water mark keeps single packets from waking the
// thread meanwhile, and is back at one byte before this returns, so no read ever waits on it. `timer` is the
// caller's, so that a close can end the pause by cancelling it; a closed socket ends it too.
inline boost::asio::awaitable<void> gather_pause(boost::asio::ip::tcp::socket& socket,
                                                 boost::asio::steady_timer& timer,
                                                 std::chrono::steady_clock::duration pause = k_gather_pause) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_low_watermark(k_gather_low_water), ignored);
  timer.expires_after(pause);
  co_await (timer.async_wait(use_tuple) || socket.async_wait(asio::ip::tcp::socket::wait_read, use_tuple));
  socket.set_option(asio::socket_base::receive_low_watermark(1), ignored);
}

}  // namespace depthwarden::async
