#include "async/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/feed.hpp"

namespace depthwarden::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs a coroutine function on the context (co_spawn keeps the function object, and so the lambda's
// captures, alive for the coroutine's life) and fails the test on an escaping exception.
template <class Executor, class Function>
void spawn(Executor& executor, Function function) {
  asio::co_spawn(executor, std::move(function), [](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "coroutine failed: " << e.what();
      }
    }
  });
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Channel, FullChannelMakesTheProducerWaitAndKeepsOrder) {
  asio::io_context io;
  auto [senders, receivers] = feed::make_feed_channels();
  int sent = 0;
  bool producer_done = false;
  spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i <= 1000; ++i) {
      feed::TradeUpdate trade{std::to_string(i), "X", 1.0, i};
      EXPECT_TRUE(co_await senders.trades.send(std::move(trade)));
      ++sent;
    }
    producer_done = true;
  });
  io.poll();
  EXPECT_EQ(sent, 1000);  // the 1001st waits for room
  EXPECT_FALSE(producer_done);
  EXPECT_EQ(receivers.trades.size(), 1001u);

  spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i <= 1000; ++i) {
      auto trade = co_await receivers.trades.receive();
      EXPECT_TRUE(trade);
      if (!trade) co_return;
      EXPECT_EQ(trade->size, i);
      if (i == 0) {
        // One receive makes room: the waiting record is already queued behind the other 999.
        EXPECT_EQ(receivers.trades.size(), 1000u);
      }
    }
  });
  io.run();
  EXPECT_TRUE(producer_done);
}

TEST(Channel, ReceiverDrainsThenSeesTheEndAfterTheSenderCloses) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(4);
  std::vector<int> got;
  bool ended = false;
  spawn(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    std::vector<int> batch;
    for (;;) {
      const std::size_t n = co_await rx.receive_batch(batch, 2);
      if (n == 0) break;
      EXPECT_LE(n, 2u);
    }
    got = batch;
    EXPECT_FALSE(co_await rx.receive());
    ended = true;
  });
  spawn(io, [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    for (int i = 0; i < 7; ++i) co_await tx.send(i);  // more than the capacity: waits on the way
  });  // the coroutine's end destroys the sender, which closes the channel
  io.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(ended);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAlsoForAWaitingSend) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::string>(1);
  std::vector<bool> results;
  spawn(io, [&]() -> asio::awaitable<void> {
    results.push_back(co_await tx.send("first"));
    results.push_back(co_await tx.send("second"));  // waits: the channel is full
    results.push_back(co_await tx.send("third"));
  });
  io.poll();
  EXPECT_EQ(results, (std::vector<bool>{true}));
  rx.release();
  io.run();
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(tx.receiver_gone());
}

TEST(Channel, BatchLargerThanTheChannelWaitsForRoomAndKeepsOrderBehindEarlierSends) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(3);
  bool batch_done = false;
  spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await tx.send(0));
    std::vector<int> batch{1, 2, 3, 4, 5, 6, 7};
    EXPECT_TRUE(co_await tx.send_batch(batch));
    EXPECT_TRUE(batch.empty());
    batch_done = true;
  });
  io.poll();
  EXPECT_FALSE(batch_done);
  EXPECT_EQ(rx.size(), 4u);  // three buffered, one waiting
  std::vector<int> got;
  spawn(io, [&]() -> asio::awaitable<void> {
    while (got.size() < 8) {
      if (co_await rx.receive_batch(got, 2) == 0) break;
    }
  });
  io.run();
  EXPECT_TRUE(batch_done);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

  // The receiver going away part-way fails the batch and drops the rest.
  std::vector<int> batch{1, 2, 3, 4, 5};
  bool result = true;
  io.restart();
  spawn(io, [&]() -> asio::awaitable<void> { result = co_await tx.send_batch(batch); });
  io.poll();
  rx.release();
  io.run();
  EXPECT_FALSE(result);
  EXPECT_TRUE(batch.empty());
}

TEST(Channel, SendsWithoutWaitingTakeOnlyWhatFitsAndNeverOvertakeAWaitingSend) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::string>(3);
  std::string value = "a";
  EXPECT_EQ(tx.try_send(value), TrySend::Sent);
  std::vector<std::string> batch{"b", "c", "d"};
  EXPECT_EQ(tx.try_send_batch(batch), TrySend::Full);
  EXPECT_EQ(batch, (std::vector<std::string>{"d"}));  // what did not fit stays, in order
  value = "x";
  EXPECT_EQ(tx.try_send(value), TrySend::Full);
  EXPECT_EQ(value, "x");  // untouched

  // A send waiting for room goes first: a later try_send is refused even once there is room.
  spawn(io, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await tx.send("d")); });
  io.poll();
  EXPECT_EQ(rx.try_receive(), "a");
  EXPECT_EQ(tx.try_send(value), TrySend::Full);
  io.run();
  std::vector<std::string> got;
  while (auto item = rx.try_receive()) got.push_back(*item);
  EXPECT_EQ(got, (std::vector<std::string>{"b", "c", "d"}));

  rx.release();
  EXPECT_EQ(tx.try_send(value), TrySend::Gone);
  EXPECT_EQ(value, "x");
  batch = {"y"};
  EXPECT_EQ(tx.try_send_batch(batch), TrySend::Gone);
  EXPECT_EQ(batch.size(), 1u);
}

TEST(Channel, CancelledReceiveLeavesTheChannelWorking) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(2);
  spawn(io, [&]() -> asio::awaitable<void> {
    // Nothing arrives: the timer wins and the receive is cancelled.
    auto first = co_await (rx.receive() || sleep_for(10ms));
    EXPECT_EQ(first.index(), 1u);
    co_await tx.send(42);
    auto second = co_await (rx.receive() || sleep_for(5s));
    EXPECT_EQ(second.index(), 0u);
    EXPECT_EQ(std::get<0>(second), 42);
    // A receive that waits again is woken by the next send.
    spawn(io, [&]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      co_await tx.send(7);
    });
    EXPECT_EQ(co_await rx.receive(), 7);
  });
  io.run();
}

TEST(Channel, CancelledSendDropsOnlyItsValue) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await tx.send(1));
    auto blocked = co_await (tx.send(2) || sleep_for(10ms));
    EXPECT_EQ(blocked.index(), 1u);
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(co_await rx.receive(), 1);
    EXPECT_TRUE(co_await tx.send(3));
    EXPECT_EQ(rx.try_receive(), 3);
    EXPECT_FALSE(rx.try_receive());
  });
  io.run();
}

// Two producers and a batching consumer on a thread pool: every item arrives once, in each producer's
// order. (Also the race test for the thread sanitizer.)
TEST(Channel, ManyThreadsKeepEveryItemAndPerProducerOrder) {
  constexpr int k_items = 20000;
  asio::thread_pool pool(3);
  auto [tx, rx] = make_channel<std::pair<int, int>>(16);
  std::promise<std::vector<int>> last_seen;
  asio::co_spawn(
      pool,
      [rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<int>> {
        std::vector<int> next(2, 0);
        std::vector<std::pair<int, int>> batch;
        while (co_await rx.receive_batch(batch, 64)) {
          for (auto [producer, value] : batch) {
            if (value != next[producer]) throw std::runtime_error("out of order");
            ++next[producer];
          }
          batch.clear();
        }
        co_return next;
      },
      [&](std::exception_ptr error, std::vector<int> next) {
        if (error) {
          last_seen.set_exception(error);
        } else {
          last_seen.set_value(next);
        }
      });
  auto shared = std::make_shared<Sender<std::pair<int, int>>>(std::move(tx));
  for (int producer = 0; producer < 2; ++producer) {
    spawn(pool, [shared, producer]() -> asio::awaitable<void> {
      for (int i = 0; i < k_items; ++i) EXPECT_TRUE(co_await shared->send({producer, i}));
    });
  }
  shared.reset();  // the last producer to finish closes the channel
  auto result = last_seen.get_future();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get(), (std::vector<int>{k_items, k_items}));
  pool.join();
}

}  // namespace
}  // namespace depthwarden::async
