#pragma once
// Read gathering for stream sockets. A paced feed sends a few documents every millisecond; read as they
// come, every packet wakes the thread, and the wake-ups, not the documents, are most of such a feed's
// CPU cost: after a sleep the caches are cold. After a read that drained the socket, a feed pauses
// before its next read (up to k_gather_pause of async/gather_policy.hpp, or until k_gather_low_water
// bytes wait), so one wake-up takes what arrived meanwhile.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "async/gather_policy.hpp"

namespace depthwarden::async {

// A busy paced feed (25 000 documents/s, about 2.7 MB/s) fills less than this in one pause, so the timer,
// not the mark, ends it. Kept within the default receive buffer (128 KiB): a mark whose window needs more
// makes the kernel grow the buffer and clamp the receive window to the mark.
inline constexpr int k_gather_low_water = 64 * 1024;

namespace detail {

// Completes when the timer expires or the socket is readable, whichever comes first; the other wait is
// cancelled, and has completed too before the handler runs, so neither outlives the call. Two plain
// waits and one small shared state: the pause runs on every wake-up of a paced feed, where a parallel
// group of two coroutines would cost more than the documents it gathers.
template <typename CompletionToken>
auto async_wait_first(boost::asio::ip::tcp::socket& socket, boost::asio::steady_timer& timer,
                      CompletionToken&& token) {
  namespace asio = boost::asio;
  return asio::async_initiate<CompletionToken, void()>(
      [&socket, &timer](auto handler) {
        using Handler = decltype(handler);
        struct Race {
          explicit Race(Handler h) : handler(std::move(h)) {}
          Handler handler;
          asio::cancellation_signal cancel_socket_wait;
          int waiting = 2;
        };
        auto race = std::make_shared<Race>(std::move(handler));
        const auto finish = [](const std::shared_ptr<Race>& state) {
          if (--state->waiting > 0) return;
          auto executor = asio::get_associated_executor(state->handler);
          asio::dispatch(executor, std::move(state->handler));
        };
        timer.async_wait([race, finish](boost::system::error_code) {
          if (race->waiting == 2) race->cancel_socket_wait.emit(asio::cancellation_type::terminal);
          finish(race);
        });
        socket.async_wait(asio::ip::tcp::socket::wait_read,
                          asio::bind_cancellation_slot(race->cancel_socket_wait.slot(),
                                                       [race, finish, &timer](boost::system::error_code) {
                                                         if (race->waiting == 2) timer.cancel();
                                                         finish(race);
                                                       }));
      },
      token);
}

}  // namespace detail

// The pause (k_gather_pause unless told): the raised low-water mark keeps single packets from waking the
// thread meanwhile, and is back at one byte before this returns, so no read ever waits on it. `timer` is the
// caller's, so that a close can end the pause by cancelling it; a closed socket ends it too.
inline boost::asio::awaitable<void> gather_pause(boost::asio::ip::tcp::socket& socket,
                                                 boost::asio::steady_timer& timer,
                                                 std::chrono::steady_clock::duration pause = k_gather_pause) {
  namespace asio = boost::asio;
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_low_watermark(k_gather_low_water), ignored);
  timer.expires_after(pause);
  co_await detail::async_wait_first(socket, timer, asio::use_awaitable);
  socket.set_option(asio::socket_base::receive_low_watermark(1), ignored);
}

}  // namespace depthwarden::async
