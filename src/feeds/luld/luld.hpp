#pragma once
// The LULD band feed: one task per symbol run subscribes to the LULD WebSocket endpoint while the
// user keeps LULD switched on, turns band messages into feed::LuldUpdate records and reconnects 5 seconds
// after a lost connection. `luld_connected` tells the UI whether the feed is subscribed.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "async/channel.hpp"
#include "async/watch.hpp"
#include "core/feed.hpp"
#include "feeds/luld/messages.hpp"
#include "feeds/ws/websocket.hpp"

namespace depthwarden::luld {

inline constexpr std::size_t k_channel_capacity = feed::k_luld_capacity;

struct Timing {
  std::chrono::steady_clock::duration reconnect_delay = std::chrono::seconds(5);
  // How often the switch is looked at while idle or while a subscribed line is quiet.
  std::chrono::steady_clock::duration switch_poll = std::chrono::seconds(1);
  // A subscribed endpoint that stays silent this long (pinged on the way) is taken as lost.
  websocket::Liveness liveness{};
};

// Creates the channel (capacity 50), starts the task on a strand of `ex` and returns the receiving
// end at once; it never fails and never waits for the network. The API key, when given, is appended
// to the URL as the "api_key" query parameter (percent-encoded).
//
// `luld_failure` gets why the last attempt failed or the subscribed connection ended (the key masked),
// for the screen; it is emptied when the feed subscribes and while LULD is switched off.
//
// The task ends when it cannot deliver an update (the receiver is gone) or when `shutdown` turns
// true (or its sender goes away): a finished run publishes true there, and the task then closes its
// connection with a close frame and ends, which closes the channel. `timing` exists for tests.
async::Receiver<feed::LuldUpdate> subscribe(boost::asio::any_io_executor ex, std::string url, std::string symbol,
                                      std::shared_ptr<std::atomic<bool>> luld_connected,
                                      std::shared_ptr<std::atomic<bool>> luld_enabled,
                                      std::shared_ptr<feed::Locked<std::string>> luld_failure,
                                      std::optional<std::string> api_key, async::WatchReceiver<bool> shutdown,
                                      Timing timing = {});

}  // namespace depthwarden::luld
