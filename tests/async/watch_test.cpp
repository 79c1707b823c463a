#include "async/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace depthwarden::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs a coroutine function to its end (co_spawn keeps the function object alive meanwhile).
template <class Function>
auto run(asio::io_context& io, Function function) {
  auto result = asio::co_spawn(io, std::move(function), asio::use_future);
  io.run();
  return result.get();
}

TEST(Watch, ChangedSeesANewValueAtOnceAndEachValueOnce) {
  asio::io_context io;
  auto [tx, rx] = make_watch(false);
  EXPECT_FALSE(rx.has_changed());
  tx.set(true);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.get());
  const bool changed = run(io, [&] { return rx.changed(); });
  EXPECT_TRUE(changed);
  EXPECT_FALSE(rx.has_changed());
  // A copy keeps its own view.
  WatchReceiver<bool> copy = rx;
  EXPECT_FALSE(copy.has_changed());
  EXPECT_FALSE(tx.subscribe().has_changed());
}

// The number of receivers parked on the signal, read the way set() reads it.
std::size_t parked(detail::WatchState<int>& state) {
  std::lock_guard lock(state.mutex);
  return state.parked.size();
}

TEST(Watch, SetFromAnotherThreadWakesEveryWaiter) {
  asio::thread_pool pool(2);
  auto state = std::make_shared<detail::WatchState<int>>(0);
  WatchSender<int> tx(state);
  WatchReceiver<int> rx(state, 0);
  auto first = asio::co_spawn(
      pool, [&] { return rx.changed(); }, asio::use_future);
  WatchReceiver<int> other = rx;
  auto second = asio::co_spawn(
      pool, [&] { return other.changed(); }, asio::use_future);
  // Both waits must be parked, not about to look at the version, for the wake-up to be tested.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (parked(*state) < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(parked(*state), 2u);
  tx.set(5);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(rx.get(), 5);
  pool.join();
}

TEST(Watch, SenderGoneEndsTheWaitAfterTheLastValue) {
  asio::io_context io;
  auto [tx, rx] = make_watch(1);
  tx.set(2);
  { auto gone = std::move(tx); }
  const auto [first, second] = run(io, [&]() -> asio::awaitable<std::pair<bool, bool>> {
    const bool a = co_await rx.changed();
    const bool b = co_await rx.changed();
    co_return std::pair{a, b};
  });
  EXPECT_TRUE(first);  // the value set before the end is still seen
  EXPECT_FALSE(second);
  EXPECT_EQ(rx.get(), 2);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Watch, RacedAgainstASleepTheLoserLeavesTheSignalWorking) {
  asio::io_context io;
  auto [tx, rx] = make_watch(false);
  auto sender = std::make_shared<WatchSender<bool>>(std::move(tx));
  const auto outcome = run(io, [&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    auto quiet = co_await (rx.changed() || sleep_for(10ms));
    asio::co_spawn(
        io,
        [sender]() -> asio::awaitable<void> {
          co_await sleep_for(10ms);
          sender->set(true);
        },
        asio::detached);
    auto signalled = co_await (rx.changed() || sleep_for(10s));
    co_return std::pair{quiet.index(), signalled.index()};
  });
  EXPECT_EQ(outcome.first, 1u);   // nothing set: the sleep won
  EXPECT_EQ(outcome.second, 0u);  // the set won over the long sleep
  EXPECT_TRUE(rx.get());
}

}  // namespace
}  // namespace depthwarden::async
