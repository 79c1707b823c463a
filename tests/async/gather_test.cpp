#include "async/gather.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <string>

namespace depthwarden::async {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connected loopback pair: `reader` gathers, `peer` writes.
struct SocketPair {
  asio::io_context io;
  tcp::socket reader{io};
  tcp::socket peer{io};
  asio::steady_timer timer{io};
  bool ended = false;

  SocketPair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
  }

  void start_pause(std::chrono::steady_clock::duration pause) {
    asio::co_spawn(
        io,
        [this, pause]() -> asio::awaitable<void> {
          co_await gather_pause(reader, timer, pause);
          ended = true;
        },
        asio::detached);
    io.poll();
  }

  // Runs the context until the pause ends; false when it has not ended after `limit`.
  bool wait_for_end(std::chrono::steady_clock::duration limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
    return ended;
  }

  // True when the pause left no wait behind: the wait that lost the race was cancelled and has completed.
  bool nothing_pending() {
    io.poll();
    return io.stopped();
  }

  void write(std::size_t bytes) { asio::write(peer, asio::buffer(std::string(bytes, 'x'))); }

  int low_water() {
    asio::socket_base::receive_low_watermark option;
    reader.get_option(option);
    return option.value();
  }
};

TEST(GatherPause, SinglePacketsWaitAndTheMarksWorthEndsItWithNothingLost) {
  SocketPair pair;
  pair.start_pause(1h);
  EXPECT_EQ(pair.low_water(), k_gather_low_water);
  pair.write(100);
  pair.write(200);
  pair.io.run_for(50ms);
  EXPECT_FALSE(pair.ended) << "a small packet ended the pause";

  pair.write(k_gather_low_water);
  ASSERT_TRUE(pair.wait_for_end());
  EXPECT_TRUE(pair.nothing_pending()) << "the timer's wait outlived the pause";
  // Reads wait on one byte again, and everything written is there for the next read.
  EXPECT_EQ(pair.low_water(), 1);
  EXPECT_EQ(pair.reader.available(), 300u + k_gather_low_water);
}

// Every way a pause ends other than by data: its time, a close cancelling the timer, a closed socket.
TEST(GatherPause, EndsByTimeCancelOrClose) {
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration pause;
    std::function<void(SocketPair&)> end;
  };
  const Case cases[] = {
      {"its time", 20ms, [](SocketPair&) {}},
      {"the timer cancelled", 1h, [](SocketPair& pair) { pair.timer.cancel(); }},
      {"the socket closed", 1h, [](SocketPair& pair) { pair.reader.close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    pair.start_pause(c.pause);
    EXPECT_FALSE(pair.ended);
    c.end(pair);
    ASSERT_TRUE(pair.wait_for_end());
    EXPECT_TRUE(pair.nothing_pending()) << "the socket's wait outlived the pause";
    if (pair.reader.is_open()) {
      EXPECT_EQ(pair.low_water(), 1);
    }
  }
}

}  // namespace
}  // namespace depthwarden::async
