/*
 * Drives the dispatcher that turns decoded feed messages into records on separate channels, and
 * reads them back at the receiving ends. Messages enter by dispatch(), a coroutine, or by
 * gather(), a plain call that returns false when the message has to go through dispatch() instead.
 * Gathered depth can stay pending inside the dispatcher, and it must leave before a later trade or
 * volume record. The dispatcher also keeps state between messages: the symbol it accepts, a Clear
 * owed for a new book, and the current market time.
 */
#include "core/dispatch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <vector>

#include "ws_test_server.hpp"

namespace depthwarden::feed {
namespace {

namespace asio = boost::asio;
using book::DepthOperation;
using book::Side;

// Runs one coroutine to its end on a fresh io_context.
template <class Make>
bool run_coroutine(Make make) {
  // run() must come before get(), since nothing else drives this context. `make` is held by value
  // until the run ends, because a coroutine lambda reads its captures from the lambda object.
  // get() rethrows what the coroutine threw.
  asio::io_context io;
  auto result = asio::co_spawn(io, make(), asio::use_future);
  io.run();
  return result.get();
}

// One message dispatched and flushed at once; returns the consumer-gone flag.
bool dispatch(l2_types::L2Message message, FeedSenders& senders) {
  // A new dispatcher for each call, so no time, owed Clear or pending row carries over. The flush
  // is awaited before the two flags are combined, so it runs even when the dispatch already
  // reported a missing consumer.
  return run_coroutine([&]() -> asio::awaitable<bool> {
    Dispatcher dispatcher(senders);
    const bool gone = co_await dispatcher.dispatch(message);
    const bool flush_gone = co_await dispatcher.flush();
    co_return gone || flush_gone;
  });
}

TEST(DispatchL2Message, EachKindBecomesItsRecords) {
  auto [senders, receivers] = make_feed_channels();

  // The two numbers after the symbol are position and operation: 0 is an insert, 2 a delete.
  EXPECT_FALSE(dispatch(l2_types::Depth{"A", 4, 0, "bid", 10.5, 100, "ARCA"}, senders));
  EXPECT_FALSE(dispatch(l2_types::Depth{"A", 5, 2, "Bid", 10.4, 0, ""}, senders));
  EXPECT_FALSE(dispatch(l2_types::Depth{"A", 6, 7, "BID", 10.3, 1, ""}, senders));
  auto first = receivers.depth.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->market_maker, "ARCA");
  EXPECT_EQ(first->position, 4);
  EXPECT_EQ(first->price, 10.5);
  EXPECT_EQ(first->size, 100);
  EXPECT_EQ(first->side, Side::Bid);
  EXPECT_EQ(first->operation, DepthOperation::Insert);
  auto second = receivers.depth.try_receive();
  // The side is compared exactly: just the lower-case "bid" gives Bid, so "Bid" and "BID" come out
  // as Ask.
  EXPECT_EQ(second->side, Side::Ask);
  EXPECT_EQ(second->operation, DepthOperation::Delete);
  auto third = receivers.depth.try_receive();
  EXPECT_EQ(third->side, Side::Ask);
  EXPECT_EQ(third->operation, DepthOperation::Update);  // any other operation value

  EXPECT_FALSE(dispatch(l2_types::Trade{"A", "14:30:00.123456", 10.5, 7, "NSDQ"}, senders));
  auto trade = receivers.trades.try_receive();
  ASSERT_TRUE(trade);
  EXPECT_EQ(trade->time, "14:30:00.123456");
  EXPECT_EQ(trade->exchange, "NSDQ");
  EXPECT_EQ(trade->price, 10.5);
  EXPECT_EQ(trade->size, 7);

  EXPECT_FALSE(dispatch(l2_types::RtVolume{"A", 0.0, 12.5}, senders));
  auto volume = receivers.rt_volume.try_receive();
  ASSERT_TRUE(volume);
  // A zero volume is passed on as a value, not treated as missing.
  EXPECT_EQ(volume->total_volume, 0.0);
  EXPECT_EQ(volume->vwap, 12.5);

  EXPECT_FALSE(dispatch(l2_types::ContractInfo{"A", "Apple", "Tech", "Computers"}, senders));
  auto company = receivers.company.try_receive();
  // Two layers: the outer optional says that a record arrived, the inner one that it holds company
  // details.
  ASSERT_TRUE(company && *company);
  EXPECT_EQ(**company, (CompanyInfo{"Apple", "Tech", "Computers"}));

  EXPECT_FALSE(dispatch(l2_types::DepthStatus{"A", "halted"}, senders));
  EXPECT_EQ(receivers.status.try_receive(), "halted");
}

TEST(DispatchL2Message, SnapshotSendsBidsThenAsksAsInsertsByTheEntrySide) {
  auto [senders, receivers] = make_feed_channels();
  // The second entry in the ask list is marked "bid" and must come out as Bid: the entry's own
  // text decides, not the list it stands in.
  l2_types::Snapshot snapshot{"A",
                              {{0, "bid", 10.0, 1, "B0"}, {1, "bid", 9.9, 2, "B1"}, {2, "bid", 9.8, 3, ""}},
                              {{0, "ask", 10.1, 4, "A0"}, {1, "bid", 10.2, 5, "A1"}}};
  EXPECT_FALSE(dispatch(snapshot, senders));
  std::vector<std::pair<std::string, Side>> got;
  while (auto update = receivers.depth.try_receive()) {
    EXPECT_EQ(update->operation, DepthOperation::Insert);
    got.emplace_back(update->market_maker, update->side);
  }
  EXPECT_EQ(
      got, (std::vector<std::pair<std::string, Side>>{
               {"B0", Side::Bid}, {"B1", Side::Bid}, {"", Side::Bid}, {"A0", Side::Ask}, {"A1", Side::Bid}}));
}

TEST(DispatchL2Message, ConsumerGoneResultPerKind) {
  struct Case {
    l2_types::L2Message message;
    bool gone;
  };
  // With the receivers gone, just the depth, trade and volume messages report it. For a snapshot,
  // company details or a status, false therefore does not prove that someone is still listening.
  const Case cases[] = {
      {l2_types::Depth{"A", 0, 0, "bid", 1, 1, ""}, true},
      {l2_types::Trade{"A", "t", 1, 1, ""}, true},
      {l2_types::RtVolume{"A", 1, 1}, true},
      {l2_types::Snapshot{"A", {{0, "bid", 1, 1, ""}}, {{0, "ask", 2, 1, ""}}}, false},
      {l2_types::ContractInfo{"A", "L", "I", "C"}, false},
      {l2_types::DepthStatus{"A", "m"}, false},
  };
  for (const auto& c : cases) {
    auto [senders, receivers] = make_feed_channels();
    // Replacing the receivers destroys the old ends and so closes the channels; each case makes
    // new ones, so no closed channel carries over.
    receivers = FeedReceivers{};  // every consuming end gone
    EXPECT_EQ(dispatch(c.message, senders), c.gone) << c.message.index();
  }
}

// Each line the logger wrote, as "level text".
std::vector<std::string> lines_of(testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    out.push_back(fmt::format("{} {}", spdlog::level::to_string_view(line.level), line.text));
  }
  return out;
}

TEST(Dispatcher, DropsOtherSymbolsWithOneWarningAndCountsThemAtDebug) {
  auto capture = std::make_shared<testing::LogCapture>();
  spdlog::logger logger("depthwarden::ws_client", capture);
  // A logger starts at info level, which would drop the debug line expected below.
  logger.set_level(spdlog::level::trace);
  auto [senders, receivers] = make_feed_channels();
  {
    // The inner scope ends the dispatcher before the log is read, as the total of ignored
    // documents is not final until then.
    Dispatcher dispatcher(senders, "ABAT", &logger);
    l2_types::L2Message msft_trade = l2_types::Trade{"MSFT", "t", 1, 1, ""};
    l2_types::L2Message msft_info = l2_types::ContractInfo{"MSFT", "Microsoft", "", ""};
    l2_types::L2Message msft_depth = l2_types::Depth{"MSFT", 0, 0, "bid", 1, 1, ""};
    l2_types::L2Message own_depth = l2_types::Depth{"abat", 1, 0, "bid", 2, 1, ""};  // upper-cased first
    l2_types::L2Message own_trade = l2_types::Trade{"ABAT", "t", 3, 1, ""};
    EXPECT_FALSE(run_coroutine([&] { return dispatcher.dispatch(msft_trade); }));
    EXPECT_FALSE(run_coroutine([&] { return dispatcher.dispatch(msft_info); }));
    EXPECT_TRUE(dispatcher.gather(msft_depth));  // handled: dropped
    EXPECT_TRUE(dispatcher.gather(own_depth));
    EXPECT_FALSE(run_coroutine([&] { return dispatcher.dispatch(own_trade); }));
  }
  EXPECT_EQ(receivers.depth.try_receive()->price, 2);
  EXPECT_FALSE(receivers.depth.try_receive());
  EXPECT_EQ(receivers.trades.try_receive()->price, 3);
  EXPECT_FALSE(receivers.trades.try_receive());
  EXPECT_FALSE(receivers.company.try_receive());
  // Three documents were dropped, through both dispatch() and gather(), but the warning comes
  // once.
  EXPECT_EQ(lines_of(*capture),
            (std::vector<std::string>{"warning Ignoring documents for MSFT on the ABAT feed",
                                      "debug Ignored 3 documents for other symbols on the ABAT feed"}));
}

TEST(Dispatcher, ANewBookClearsBeforeTheConnectionsFirstRows) {
  auto [senders, receivers] = make_feed_channels();
  Dispatcher dispatcher(senders, "A");
  dispatcher.start_new_book();
  l2_types::L2Message snapshot = l2_types::Snapshot{"A", {{0, "bid", 10.0, 1, "B0"}}, {}};
  EXPECT_FALSE(run_coroutine([&] { return dispatcher.dispatch(snapshot); }));
  // The Clear travels in the same channel as the rows, so a consumer empties its book before it
  // applies the new ones.
  EXPECT_EQ(receivers.depth.try_receive()->operation, DepthOperation::Clear);
  EXPECT_EQ(receivers.depth.try_receive()->market_maker, "B0");
  EXPECT_FALSE(receivers.depth.try_receive());
}

// Trades and volume take the coroutine-free path when there is room, behind the depth gathered
// before them; otherwise the message is left as it came for dispatch().
TEST(Dispatcher, GathersTradesAndVolumeBehindTheDepthBeforeThemWhenThereIsRoom) {
  auto [senders, receivers] = make_feed_channels();
  Dispatcher dispatcher(senders, "A");
  l2_types::L2Message depth = l2_types::Depth{"A", 0, 0, "bid", 10, 1, "ARCA"};
  l2_types::L2Message trade = l2_types::Trade{"A", "09:30:00", 10, 5, "NSDQ"};
  l2_types::L2Message volume = l2_types::RtVolume{"A", 100, 10};
  EXPECT_TRUE(dispatcher.gather(depth));
  EXPECT_TRUE(dispatcher.gather(trade));
  EXPECT_FALSE(dispatcher.has_pending());  // the depth went out first
  EXPECT_EQ(receivers.depth.try_receive()->market_maker, "ARCA");
  EXPECT_EQ(receivers.trades.try_receive()->time, "09:30:00");
  EXPECT_TRUE(dispatcher.gather(volume));
  EXPECT_EQ(receivers.rt_volume.try_receive()->vwap, 10);

  // A full trades channel: the trade is left whole for dispatch(), the depth before it still goes.
  for (std::size_t i = 0; i < k_trades_capacity; ++i) {
    TradeUpdate filler{"t", "", 1, 1};
    ASSERT_EQ(senders.trades.try_send(filler), async::TrySend::Sent);
  }
  depth = l2_types::Depth{"A", 1, 0, "bid", 9, 1, "EDGX"};
  trade = l2_types::Trade{"A", "09:30:01", 10, 5, "NSDQ"};
  EXPECT_TRUE(dispatcher.gather(depth));
  EXPECT_FALSE(dispatcher.gather(trade));
  // The refused attempt must not have moved the strings out, because the caller hands this same
  // message to dispatch().
  EXPECT_EQ(std::get<l2_types::Trade>(trade), (l2_types::Trade{"A", "09:30:01", 10, 5, "NSDQ"}));
  EXPECT_EQ(receivers.depth.try_receive()->market_maker, "EDGX");

  // A full depth channel: the trade must not overtake the depth, so both wait for dispatch().
  for (std::size_t i = 0; i < k_depth_capacity; ++i) {
    book::DepthUpdate filler;
    ASSERT_EQ(senders.depth.try_send(filler), async::TrySend::Sent);
  }
  depth = l2_types::Depth{"A", 3, 0, "bid", 7, 1, "LAST"};
  // Still accepted with the channel full, since the row waits inside the dispatcher.
  EXPECT_TRUE(dispatcher.gather(depth));
  // Empties the trades channel, so that the refusal below can come only from the depth that is
  // still waiting.
  while (receivers.trades.try_receive()) {
  }
  EXPECT_FALSE(dispatcher.gather(trade));
  EXPECT_TRUE(dispatcher.has_pending());
  // The trade stayed behind too: had it gone ahead, a consumer would see it before the depth that
  // came first.
  EXPECT_FALSE(receivers.trades.try_receive());

  // A consumer that is gone: left for dispatch(), which reports it.
  receivers.rt_volume = async::Receiver<RtVolumeUpdate>{};
  EXPECT_FALSE(dispatcher.gather(volume));
}

// Every record of a document carries the market time set before it: gathered or dispatched, a
// snapshot's rows and a new book's Clear too.
TEST(Dispatcher, StampsEachRecordWithTheTimeSetBeforeIt) {
  auto [senders, receivers] = make_feed_channels();
  Dispatcher dispatcher(senders, "A");
  // Called before a time is set, yet the Clear is expected to carry 1'000: its stamp is the time
  // of the first document after it, not of this call.
  dispatcher.start_new_book();
  dispatcher.set_time(1'000);
  l2_types::L2Message depth = l2_types::Depth{"A", 0, 0, "bid", 10, 1, "ARCA"};
  l2_types::L2Message trade = l2_types::Trade{"A", "09:30:00", 10, 5, "NSDQ"};
  EXPECT_TRUE(dispatcher.gather(depth));
  EXPECT_TRUE(dispatcher.gather(trade));
  // From here on records carry the new time; the two sent before keep theirs.
  dispatcher.set_time(2'000);
  l2_types::L2Message snapshot =
      l2_types::Snapshot{"A", {{0, "bid", 10.0, 1, "B0"}}, {{0, "ask", 10.1, 1, "A0"}}};
  trade = l2_types::Trade{"A", "09:30:01", 10, 6, "NSDQ"};
  EXPECT_FALSE(run_coroutine([&] { return dispatcher.dispatch(snapshot); }));
  EXPECT_FALSE(run_coroutine([&] { return dispatcher.dispatch(trade); }));

  // Read in channel order, so this checks the order of the four records as well as their stamps.
  std::vector<std::int64_t> depth_times;
  while (auto update = receivers.depth.try_receive()) depth_times.push_back(update->time_us);
  EXPECT_EQ(depth_times, (std::vector<std::int64_t>{1'000, 1'000, 2'000, 2'000}));  // clear, row, snapshot
  EXPECT_EQ(receivers.trades.try_receive()->time_us, 1'000);
  EXPECT_EQ(receivers.trades.try_receive()->time_us, 2'000);
}

}  // namespace
}  // namespace depthwarden::feed
