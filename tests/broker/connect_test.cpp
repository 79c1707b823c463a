// ibkr::connect against the simulator's TWS endpoint and against plain sockets: the client-id retry,
// its log lines, and the failures that are returned at once.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <thread>

#include "broker/ibkr.hpp"
#include "broker_fixture.hpp"

namespace depthwarden::ibkr {
namespace {

using testing::LogLines;
using testing::Runtime;
using testing::TwsSim;

// Builds the host and port text as it appears in the log lines and errors expected below.
std::string address(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

TEST(IbkrConnect, FreeIdConnectsAtOnce) {
  // Installed before the connect, so that its first line is caught as well.
  auto log = LogLines::install();
  TwsSim sim({});
  Runtime runtime;
  auto handle = runtime.run(connect(runtime.executor(), "127.0.0.1", sim.port, 1100));
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->server_version(), 187);
  // The whole list is compared: a connect that succeeds at the first try logs two lines, with no
  // retry count and no warning.
  EXPECT_EQ(log->lines_of("depthwarden::ibkr"),
            (std::vector<std::string>{"info Connecting to IBKR at " + address(sim.port) + " (client_id=1100)",
                                      "info Connected to IBKR at " + address(sim.port)}));
}

TEST(IbkrConnect, TakenIdMovesToTheNext) {
  auto log = LogLines::install();
  TwsSim sim({"--tws-ids-in-use", "1100"});
  Runtime runtime;
  auto handle = runtime.run(connect(runtime.executor(), "127.0.0.1", sim.port, 1100));
  ASSERT_TRUE(handle);
  const auto a = address(sim.port);
  // The retry number counts attempts, the first included, so the second attempt reads 2/10. After
  // a change of id, the closing warning takes the place of the plain "Connected" line.
  EXPECT_EQ(
      log->lines_of("depthwarden::ibkr"),
      (std::vector<std::string>{"info Connecting to IBKR at " + a + " (client_id=1100)",
                                "warn Client ID 1100 in use, trying 1101",
                                "info Connecting to IBKR at " + a + " (client_id=1101, retry 2/10)",
                                "warn Connected with alternate client_id=1101 (original 1100 was in use)"}));
  // The id is held while the handle lives: a second run moves on again.
  auto second = runtime.run(connect(runtime.executor(), "127.0.0.1", sim.port, 1100));
  // 1100 is taken by the simulator's option and 1101 by the first handle, so the second run ends
  // at 1102. If the first handle were dropped earlier, 1101 could be free again.
  EXPECT_TRUE(log->wait_for("warn Connected with alternate client_id=1102 (original 1100 was in use)"));
}

// The error names the ids tried; the last attempt's TWS error is nested in it as the cause.
TEST(IbkrConnect, AllTenIdsTakenNamesTheRangeTried) {
  auto log = LogLines::install();
  // Exactly the ten ids that a start at 7 goes through: 7 + 9 = 16. With one fewer, the last
  // attempt would succeed.
  TwsSim sim({"--tws-ids-in-use", "7,8,9,10,11,12,13,14,15,16"});
  Runtime runtime;
  std::string text, cause;
  try {
    runtime.run(connect(runtime.executor(), "127.0.0.1", sim.port, 7));
    FAIL() << "connected";
  } catch (const std::runtime_error& error) {
    text = error.what();
    try {
      // Rethrows only if the error carries a nested one. Without it, cause stays empty and the
      // comparison below fails.
      std::rethrow_if_nested(error);
    } catch (const std::exception& nested) {
      cause = nested.what();
    }
  }
  EXPECT_EQ(text, "client ids 7–16 are in use");
  EXPECT_EQ(
      cause,
      "TWS error 326: Unable to connect as the client id is already in use. Retry with a unique client id.");
  const auto lines = log->lines_of("depthwarden::ibkr");
  // Ten "Connecting" lines plus nine warnings between them. The tenth refusal logs no warning
  // since no id follows, which is why the last line is a "Connecting" one.
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines.back(), "info Connecting to IBKR at " + address(sim.port) + " (client_id=16, retry 10/10)");
  EXPECT_EQ(lines[lines.size() - 2], "warn Client ID 15 in use, trying 16");
}

// A peer that accepts and closes at once, as TWS does with some refused clients.
TEST(IbkrConnect, EarlyEofCountsAsIdInUse) {
  auto log = LogLines::install();
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor is listening before the thread starts,
  // so the first attempt cannot come too early.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::thread closer([&] {
    // One accept for each of the ten attempts. The join below returns only once all ten
    // connections have come in.
    for (int i = 0; i < 10; ++i) {
      boost::asio::ip::tcp::socket socket(io);
      acceptor.accept(socket);
      socket.close();
    }
  });
  Runtime runtime;
  std::string error, cause;
  try {
    runtime.run(connect(runtime.executor(), "127.0.0.1", port, 1));
  } catch (const std::runtime_error& e) {
    error = e.what();
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& nested) {
      cause = nested.what();
    }
  }
  closer.join();
  // All ten ids count as taken; the last attempt's error says why.
  EXPECT_EQ(error, "client ids 1–10 are in use");
  EXPECT_NE(cause.find("early eof"), std::string::npos) << cause;
  // No TWS error was received here, so the cause must not show code 326: the closed connection
  // alone moved the client to the next id.
  EXPECT_EQ(cause.find("326"), std::string::npos);
  EXPECT_EQ(log->lines_of("depthwarden::ibkr").size(), 19u);
}

TEST(IbkrConnect, RefusedAndVersionErrorsAreNotRetried) {
  auto log = LogLines::install();
  Runtime runtime;
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The acceptor is closed at the end of this block, which leaves a port number that nobody
    // listens on. Connecting while it was still open would succeed instead of being refused.
    closed_port = acceptor.local_endpoint().port();
  }
  try {
    runtime.run(connect(runtime.executor(), "127.0.0.1", closed_port, 1100));
    FAIL() << "connected";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot connect to " + address(closed_port) + ": Connection refused");
  }
  // Only the "Connecting" line of the single attempt. A retry would add a warning and a second
  // attempt.
  EXPECT_EQ(log->lines_of("depthwarden::ibkr").size(), 1u);

  TwsSim old_tws({"--tws-server-version", "175"});
  try {
    runtime.run(connect(runtime.executor(), "127.0.0.1", old_tws.port, 1100));
    FAIL() << "connected";
  } catch (const std::runtime_error& error) {
    // The same range that decode_server_hello enforces. Another client id could not help, so the
    // error comes back after one attempt.
    EXPECT_EQ(std::string(error.what()), "TWS server version 175 is not supported (176..187)");
  }
  // The log is shared by both halves of the test: one line from the refused port and one from this
  // attempt.
  EXPECT_EQ(log->lines_of("depthwarden::ibkr").size(), 2u);
}

TEST(IbkrConnect, AnIpv6AddressIsWrittenInBrackets) {
  auto log = LogLines::install();
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("::1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  Runtime runtime;
  // The host is passed to connect without brackets and gets them only in text, where the port's
  // colon would otherwise run into those of the address. This local string hides the address()
  // helper, which adds none.
  const std::string address = "[::1]:" + std::to_string(closed_port);
  try {
    runtime.run(connect(runtime.executor(), "::1", closed_port, 1100));
    FAIL() << "connected";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot connect to " + address + ": Connection refused");
  }
  EXPECT_EQ(log->lines_of("depthwarden::ibkr"),
            (std::vector<std::string>{"info Connecting to IBKR at " + address + " (client_id=1100)"}));
}

TEST(IbkrConnect, ServerVersion176IsAccepted) {
  TwsSim sim({"--tws-server-version", "176"});
  Runtime runtime;
  auto handle = runtime.run(connect(runtime.executor(), "127.0.0.1", sim.port, 1100));
  EXPECT_EQ(handle->server_version(), 176);
  // The contract lookup reads the shorter layout of that version.
  auto info = runtime.run(fetch_company_info(handle, "AAPL"));
  ASSERT_TRUE(info);
  // At 176 the contract record lacks both optional fields, so a name read with the layout of 187
  // would come from the wrong place.
  EXPECT_FALSE(info->long_name.empty());
}

}  // namespace
}  // namespace depthwarden::ibkr
