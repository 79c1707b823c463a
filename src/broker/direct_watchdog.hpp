#pragma once
// The direct feed with the watchdog on (--direct-reconnect): the screen starts whether or not TWS can
// be reached, and a connection that cannot be made or is lost is made again after the delay, with the
// same client-id rule, its streams asked for again on a new book. It runs on the reconnecting-feed loop
// the relay clients run on.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <string>

#include "async/watch.hpp"
#include "broker/ibkr_client.hpp"
#include "core/feed.hpp"

namespace depthwarden::direct_watchdog {

// Starts the feed's task and returns at once; the task ends when `shutdown` turns true (or its sender
// goes away), and ending closes the channels. The feed says it retries: the screen adds "(retrying)"
// to why it is not connected.
feed::FeedStart start(boost::asio::any_io_executor executor, std::string symbol,
                      ibkr_client::Settings settings, std::chrono::steady_clock::duration delay,
                      async::WatchReceiver<bool> shutdown);

}  // namespace depthwarden::direct_watchdog
