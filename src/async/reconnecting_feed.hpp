#pragma once
// The reconnecting-feed skeleton every network feed runs on. A feed task loops: forget signal changes
// nobody looked at, end when the run's shutdown signal says so, make one connection attempt, clear
// `connected`, and after a lost connection log its disconnect line and wait the reconnect delay (cut
// short by the signal). The read side of one connection is a watcher beside a guarded read loop: the
// watcher wakes on the shutdown signal (and every poll period, for feeds with a switch) and starts the
// close, so the pending read ends; the read loop hands each wake-up to the feed's read step.
//
// What differs between feeds is theirs: how to connect and subscribe (the attempt), how to read (the
// read step), the log texts and the delays.
//
// Thread-safety: a task and everything it owns live on one strand (spawn() makes it).

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <concepts>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "async/strand.hpp"
#include "async/wait.hpp"
#include "async/watch.hpp"

namespace depthwarden::reconnecting_feed {

// How one connection attempt (or its stream) ended.
enum class AttemptEnd {
  Lost,   // the connection is over or never came up: the disconnect line, then the reconnect wait
  Retry,  // back to the top of the loop at once (the attempt has waited or logged what it needed)
  Stop,   // the task ends
};

// A feed task: owns its settings, its senders and its `connected` flag.
template <class F>
concept Feed = requires(F& feed, const std::exception& error) {
  { feed.shutdown() } -> std::same_as<async::WatchReceiver<bool>&>;
  { feed.connected() } -> std::same_as<std::atomic<bool>&>;
  { feed.reconnect_delay() } -> std::convertible_to<std::chrono::steady_clock::duration>;
  { feed.attempt() } -> std::same_as<boost::asio::awaitable<AttemptEnd>>;
  feed.log_stop_before_connect();
  feed.log_disconnect();
  feed.log_task_failure(error);
};

template <Feed F>
boost::asio::awaitable<void> run_loop(F& feed) {
  for (;;) {
    co_await async::forget_seen_changes(feed.shutdown());
    if (async::stop_requested(feed.shutdown())) {
      feed.log_stop_before_connect();
      co_return;
    }
    const AttemptEnd end = co_await feed.attempt();
    feed.connected().store(false);
    if (end == AttemptEnd::Stop || async::stop_requested(feed.shutdown())) co_return;
    if (end == AttemptEnd::Retry) continue;
    feed.log_disconnect();
    const bool cut_short = co_await async::sleep_unless_changed(feed.shutdown(), feed.reconnect_delay());
    if (cut_short && async::stop_requested(feed.shutdown())) co_return;
  }
}

// The task owns the feed: returning destroys it, which drops its senders and so closes its channels.
// Nothing escapes: a failure is logged and ends the task.
template <Feed F>
boost::asio::awaitable<void> run(F feed) {
  try {
    co_await run_loop(feed);
  } catch (const std::exception& error) {
    feed.log_task_failure(error);
  }
  feed.connected().store(false);
}

// Starts the task on the executor when it is a strand (the symbol run's, shared with its forwarders),
// otherwise on a strand of its own; the handle is not kept.
template <Feed F>
void spawn(boost::asio::any_io_executor executor, F feed) {
  boost::asio::co_spawn(async::strand_of(executor), run(std::move(feed)), boost::asio::detached);
}

// Runs `operation` unless `signal` changes first (the signal is looked at first when both are ready).
// nullopt when the signal changed; the operation is then cancelled.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_changed(async::WatchReceiver<bool>& signal,
                                                         boost::asio::awaitable<T> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = co_await (signal.changed() || std::move(operation));
  if (first.index() == 0) co_return std::nullopt;
  co_return std::get<1>(std::move(first));
}

// Why the read side of one connection was asked to stop; shared by its watcher and its read loop.
class StopState {
 public:
  bool requested() const { return reason_.has_value(); }
  std::optional<AttemptEnd> reason() const { return reason_; }
  // True the first time; later requests keep the first reason.
  bool request(AttemptEnd reason) {
    if (reason_) return false;
    reason_ = reason;
    return true;
  }

 private:
  std::optional<AttemptEnd> reason_;
};

// The read side of one connection.
template <class S>
concept Session = requires(S& session, StopState& stop, const StopState& done, const std::exception& error) {
  // Whether the run wants this connection ended (shutdown, a switch turned off): looked at before
  // every read step and whenever the watcher wakes.
  { session.stop_wanted() } -> std::same_as<std::optional<AttemptEnd>>;
  // Called once, for the first stop request from stop_wanted(): log it and start closing, so a
  // pending read ends.
  session.begin_stop(AttemptEnd{});
  // One wake-up: waits for input, handles it and whatever is already buffered. An end when the
  // connection is over; the step may also request a stop itself (the run's consumer is gone).
  { session.read_step(stop) } -> std::same_as<boost::asio::awaitable<std::optional<AttemptEnd>>>;
  // After the read loop: hand on what was gathered, and close when a stop was requested.
  { session.finish(done) } -> std::same_as<boost::asio::awaitable<void>>;
  session.log_read_failure(error);
};

template <Session S>
void request_stop(S& session, StopState& stop, AttemptEnd reason) {
  if (stop.request(reason)) session.begin_stop(reason);
}

template <Session S>
boost::asio::awaitable<AttemptEnd> read_loop(S& session, StopState& stop) {
  std::optional<AttemptEnd> end;
  while (!end) {
    if (auto wanted = session.stop_wanted()) request_stop(session, stop, *wanted);
    if (stop.requested()) break;
    auto step = co_await session.read_step(stop);
    if (stop.requested()) break;  // a requested stop wins over what the read saw
    end = step;
  }
  co_await session.finish(stop);
  co_return stop.requested() ? *stop.reason() : *end;
}

// The read loop must not throw: `||` waits for a successful side, and the watcher never ends.
template <Session S>
boost::asio::awaitable<AttemptEnd> read_loop_guarded(S& session, StopState& stop) {
  try {
    co_return co_await read_loop(session, stop);
  } catch (const std::exception& error) {
    session.log_read_failure(error);
  }
  co_return stop.reason().value_or(AttemptEnd::Lost);
}

template <Session S>
boost::asio::awaitable<void> watch(S& session, StopState& stop, async::WatchReceiver<bool>& shutdown,
                                   std::chrono::steady_clock::duration poll_period) {
  for (;;) {
    co_await async::sleep_unless_changed(shutdown, poll_period);
    if (auto wanted = session.stop_wanted()) {
      request_stop(session, stop, *wanted);
      break;
    }
  }
  co_await async::wait_forever();
}

// Streams one connection until it is lost or a stop is requested. `poll_period` is how often the
// watcher looks at stop_wanted() without a signal change (never, by default).
template <Session S>
boost::asio::awaitable<AttemptEnd> stream(S& session, async::WatchReceiver<bool>& shutdown,
                                          std::chrono::steady_clock::duration poll_period =
                                              std::chrono::steady_clock::duration::max()) {
  using namespace boost::asio::experimental::awaitable_operators;
  StopState stop;
  auto ended = co_await (watch(session, stop, shutdown, poll_period) || read_loop_guarded(session, stop));
  co_return ended.index() == 1 ? std::get<1>(ended) : AttemptEnd::Stop;
}

}  // namespace depthwarden::reconnecting_feed
