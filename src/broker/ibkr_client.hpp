#pragma once
// The direct broker feed of one symbol run: the TWS connection, the three market-data streams, the
// company lookup and the release task that gives the run's connection up when the run ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "async/watch.hpp"
#include "core/feed.hpp"

namespace depthwarden::ibkr_client {

// Where and how to connect, from the program's settings.
struct Settings {
  std::string host;
  std::uint16_t port = 0;
  std::int32_t client_id = 0;
  std::int32_t rows = 10;  // depth rows to request
};

// Connects (throws the connection error), subscribes the three streams, starts the company task and the
// release task. The feed delivers depth, trades, RT Volume and company information (the status channel
// stays empty); its failure text says why depth stopped (empty until it does) and stays for the run, as
// the feed does not reconnect. Every task ends once `shutdown` turns true or its sender goes away; the
// connection closes when the last of them lets go.
boost::asio::awaitable<feed::FeedStart> subscribe(boost::asio::any_io_executor executor, std::string symbol,
                                                  Settings settings, async::WatchReceiver<bool> shutdown);

}  // namespace depthwarden::ibkr_client
