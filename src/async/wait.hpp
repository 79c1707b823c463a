#pragma once
// Coroutine helpers every feed task uses around the run's latest-value signals.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <variant>

#include "async/watch.hpp"

namespace depthwarden::async {

// Sleeps for `delay` unless `signal` changes first (or its sender goes away). True when the sleep was
// cut short by the signal. A duration of steady_clock::duration::max() waits for the signal only.
inline boost::asio::awaitable<bool> sleep_unless_changed(WatchReceiver<bool>& signal,
                                                         std::chrono::steady_clock::duration delay) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = delay >= asio::steady_timer::time_point::max() - now
                            ? asio::steady_timer::time_point::max()
                            : now + delay;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (signal.changed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return first.index() == 0;
}

// Suspends until cancelled (it then throws operation_aborted); the idle side of a `||` race.
inline boost::asio::awaitable<void> wait_forever() {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// A change that nobody looked at yet is old news once a new attempt starts.
inline boost::asio::awaitable<void> forget_seen_changes(WatchReceiver<bool>& signal) {
  while (signal.has_changed()) co_await signal.changed();
}

// True once the signal reads true or its sender is gone.
inline bool stop_requested(const WatchReceiver<bool>& signal) { return signal.get() || signal.is_closed(); }

}  // namespace depthwarden::async
