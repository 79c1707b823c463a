#pragma once
// The direct broker feed of one symbol run: the TWS connection, the three market-data streams, the
// company lookup and the release task that gives the run's connection up when the run ends. Or, for a
// feed that connects again when TWS goes away, one connection's streams and lookup at a time, into
// channels that last for the run.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "async/watch.hpp"
#include "broker/ibkr.hpp"
#include "core/feed.hpp"
#include "core/feed_health.hpp"
#include "core/time_zone.hpp"

namespace depthwarden::ibkr_client {

// Where and how to connect, from the program's settings.
struct Settings {
  std::string host;
  std::uint16_t port = 0;
  std::int32_t client_id = 0;
  std::int32_t rows = 10;                           // depth rows to request
  const tz::TimeZone* zone = &tz::TimeZone::utc();  // of the trades' times; lives for the program
};

// Connects (throws the connection error), subscribes the three streams, starts the company task, the
// task that reads TWS's notices about its link (and takes the user's resync) and the release task. The
// feed delivers depth, trades, RT Volume and company information (the status channel stays empty); its
// failure text says why depth stopped or that TWS lost its link to IB (empty while neither holds); a
// connection TWS closed is not made again. Its health cell names the endpoint and counts messages. Every task
// ends once `shutdown` turns true or its sender goes away; the connection closes when the last of them lets
// go.
boost::asio::awaitable<feed::FeedStart> subscribe(boost::asio::any_io_executor executor, std::string symbol,
                                                  Settings settings, async::WatchReceiver<bool> shutdown);

// What a direct feed that connects again keeps across its connections.
struct Reconnecting {
  std::string symbol;
  std::int32_t rows = 10;
  const tz::TimeZone* zone = &tz::TimeZone::utc();  // of the trades' times
  // How long after TWS refused or ended depth on a live connection it is asked for again.
  std::chrono::steady_clock::duration depth_retry_delay{};
  feed::FeedSenders senders;  // the run's channels: closed when the feed ends
  async::WatchReceiver<bool> shutdown;
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<feed::Locked<std::string>> failure = std::make_shared<feed::Locked<std::string>>();
  std::shared_ptr<feed::FeedHealth> health = std::make_shared<feed::FeedHealth>();
  bool depth_requested = false;  // an earlier request's rows are in the book: the next starts a new one
};

// Streams one connection: the three streams, the company lookup and the task that reads TWS's notices
// about its link, sending into `feed`'s channels, until the connection has ended or the run stops. Depth
// that TWS refuses or ends while the connection lasts is asked for again every depth_retry_delay (at
// once on a resync); every request after the run's first starts a new book. Throws only what a task cannot
// contain (TWS's failures are logged and shown, not thrown).
boost::asio::awaitable<void> stream_connection(ibkr::Handle handle, Reconnecting& feed);

}  // namespace depthwarden::ibkr_client
