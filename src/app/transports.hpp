#pragma once
// Each transport's row of the table in config/transport.hpp, bound to what the application does with
// it: how its feed starts and how the log names the mode. A new transport is one row there, one here,
// and its own folder.

#include <spdlog/logger.h>

#include <boost/asio/any_io_executor.hpp>
#include <string>

#include "async/watch.hpp"
#include "config/args.hpp"
#include "config/transport.hpp"
#include "core/feed.hpp"

namespace depthwarden::transports {

struct Binding {
  config::Transport transport;
  // Starts the transport's feed for the symbol, connecting where the options say. The feed stops when
  // `shutdown` turns true (or its sender goes away) and closes its channels when it ends. Throwing ends
  // the run before the UI starts.
  feed::FeedStart (*start)(boost::asio::any_io_executor executor, const std::string& symbol,
                           const config::Args& args, async::WatchReceiver<bool> shutdown);
  // The start's log line naming the mode and where it connects.
  void (*log_mode)(spdlog::logger& logger, const config::Args& args);
};

const Binding& binding(config::Transport transport);

}  // namespace depthwarden::transports
