/*
 * Supplies the reconnecting-feed loop with what one connection attempt does and how it ended.
 * start() builds the channels and the shared status, hands the screen its ends and moves the rest
 * into a Watchdog, which the spawned loop owns. Each attempt races the connect against shutdown,
 * streams until the connection ends, and reports Stop for a shutdown or Lost for anything that
 * calls for another try. The senders stay in the feed across attempts, so the screen keeps the
 * same channels through a reconnection.
 */
#include "broker/direct_watchdog.hpp"

#include <spdlog/logger.h>

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "async/reconnecting_feed.hpp"
#include "async/wait.hpp"
#include "broker/ibkr.hpp"
#include "broker/link.hpp"
#include "log/log.hpp"

namespace depthwarden::direct_watchdog {

namespace asio = boost::asio;
using reconnecting_feed::AttemptEnd;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::logger("depthwarden::direct_watchdog");
  return instance;
}

// A connect attempt's outcome; never thrown, so it can race the shutdown signal.
struct Connected {
  ibkr::Handle handle;
  std::string error;  // why there is no handle
};

// The settings are borrowed across the suspension, so they must outlive the awaited call;
// attempt() passes the Watchdog's own member. A failed connect comes back as an empty handle with
// the exception's text.
asio::awaitable<Connected> try_connect(const ibkr_client::Settings& settings) {
  Connected result;
  try {
    const auto executor = co_await asio::this_coro::executor;
    result.handle = co_await ibkr::connect(executor, settings.host, settings.port, settings.client_id);
  } catch (const std::exception& error) {
    result.error = error.what();
  }
  co_return result;
}

// The reconnecting feed: one attempt connects and streams one connection.
class Watchdog {
 public:
  Watchdog(ibkr_client::Settings settings, std::chrono::steady_clock::duration delay,
           ibkr_client::Reconnecting feed)
      : settings_(std::move(settings)), delay_(delay), feed_(std::move(feed)) {}

  async::WatchReceiver<bool>& shutdown() { return feed_.shutdown; }
  std::atomic<bool>& connected() { return *feed_.connected; }
  std::chrono::steady_clock::duration reconnect_delay() const { return delay_; }

  asio::awaitable<AttemptEnd> attempt() {
    // An empty result means that shutdown came first; a failed connect is a result too, with no
    // handle in it.
    auto connecting = co_await reconnecting_feed::unless_changed(feed_.shutdown, try_connect(settings_));
    if (!connecting) {
      logger().info("IBKR task: shutdown during connect for {}", log::escape(feed_.symbol));
      co_return AttemptEnd::Stop;
    }
    if (!connecting->handle) {
      // The screen's text first: whoever reads the log line finds the failure already set.
      feed_.failure->set(connecting->error);
      logger().warn("IBKR connect failed ({}): {}", log::host_port(settings_.host, settings_.port),
                    log::escape(connecting->error));
      co_return AttemptEnd::Lost;
    }
    // The client id is read from the handle, since connect() may have moved on to a higher one
    // when the configured id was in use. This has to happen before the handle is moved into
    // stream_connection.
    feed_.health->endpoint.set(
        ibkr::endpoint_text(settings_.host, settings_.port, connecting->handle->client_id()));
    // Only successful connections count: if attempts 1 and 3 connect and attempt 2 fails, the
    // count is 1.
    if (connected_before_) feed_.health->reconnections.fetch_add(1, std::memory_order_relaxed);
    connected_before_ = true;
    co_await ibkr_client::stream_connection(std::move(connecting->handle), feed_);
    // stream_connection returns no reason, so the shutdown signal tells a requested stop from a
    // lost connection.
    if (!async::stop_requested(feed_.shutdown)) co_return AttemptEnd::Lost;
    logger().info("IBKR direct connection released for {}", log::escape(feed_.symbol));
    co_return AttemptEnd::Stop;
  }

  void log_stop_before_connect() {
    logger().info("IBKR task: shutdown before connect for {}", log::escape(feed_.symbol));
  }
  void log_disconnect() {
    logger().info("IBKR disconnected for {}, reconnecting in {}s...", log::escape(feed_.symbol),
                  log::seconds_text(delay_));
  }
  void log_task_failure(const std::exception& error) {
    logger().error("IBKR task failed: {}", log::escape(error.what()));
  }

 private:
  ibkr_client::Settings settings_;
  std::chrono::steady_clock::duration delay_;
  ibkr_client::Reconnecting feed_;
  bool connected_before_ = false;  // a connection made from now on is a reconnection
};

}  // namespace

feed::FeedStart start(asio::any_io_executor executor, std::string symbol, ibkr_client::Settings settings,
                      std::chrono::steady_clock::duration delay, async::WatchReceiver<bool> shutdown) {
  auto [senders, receivers] = feed::make_feed_channels();
  ibkr_client::Reconnecting feed;
  feed.symbol = std::move(symbol);
  // Read from the settings here because they are moved into the Watchdog at the end.
  feed.rows = settings.rows;
  feed.zone = settings.zone;
  feed.depth_retry_delay = delay;
  feed.senders = std::move(senders);
  feed.shutdown = std::move(shutdown);
  feed::FeedStart started;
  started.receivers = std::move(receivers);
  // The screen's side gets the same connected flag, failure and health objects the task writes to;
  // they are taken before the feed is moved away.
  started.connected = feed.connected;
  started.failure = feed.failure;
  started.retries = true;
  started.health = feed.health;
  // The endpoint tried until one is made (then with the client id TWS took).
  feed.health->endpoint.set(ibkr::endpoint_text(settings.host, settings.port, settings.client_id));
  // Comes last: the settings and the feed are moved from here on, and the endpoint is already set
  // when the task starts.
  reconnecting_feed::spawn(executor, Watchdog(std::move(settings), delay, std::move(feed)));
  return started;
}

}  // namespace depthwarden::direct_watchdog
