#include "broker/ibkr_client.hpp"

#include <spdlog/logger.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "async/channel.hpp"
#include "async/wait.hpp"
#include "broker/ibkr.hpp"
#include "broker/link.hpp"
#include "log/log.hpp"

namespace depthwarden::ibkr_client {

namespace asio = boost::asio;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::logger("depthwarden::ibkr_client");
  return instance;
}

asio::awaitable<void> company_task(ibkr::Handle handle, std::string symbol,
                                   async::Sender<std::optional<feed::CompanyInfo>> sender) {
  std::optional<feed::CompanyInfo> info = co_await ibkr::fetch_company_info(std::move(handle), symbol);
  co_await sender.send(std::move(info));
}

// A detached task's end: a failure it could not contain is logged, not lost.
auto log_failure(const char* what) {
  return [what](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logger().error("{} task failed: {}", what, e.what());
    }
  };
}

asio::awaitable<void> release_task(async::WatchReceiver<bool> shutdown,
                                   std::shared_ptr<std::atomic<bool>> connected, ibkr::Handle handle,
                                   std::string symbol) {
  while (!async::stop_requested(shutdown)) co_await shutdown.changed();
  *connected = false;
  handle.reset();
  logger().info("IBKR direct connection released for {}", symbol);
}

// Completes once the run stops; the other side of a race.
asio::awaitable<void> until_stop(async::WatchReceiver<bool> shutdown) {
  while (!async::stop_requested(shutdown)) co_await shutdown.changed();
}

// The company lookup of one connection; what it finds (or not) goes to the run's channel.
asio::awaitable<void> lookup_company(ibkr::Handle handle, Reconnecting& feed) {
  std::optional<feed::CompanyInfo> info = co_await ibkr::fetch_company_info(std::move(handle), feed.symbol);
  co_await feed.senders.company.send(std::move(info));
}

// One depth request: logs its subscribing line at once.
asio::awaitable<void> request_depth(ibkr::Handle handle, Reconnecting& feed,
                                    std::shared_ptr<ibkr::Link> link) {
  const bool new_book = feed.depth_requested;
  feed.depth_requested = true;
  return ibkr::depth_stream(std::move(handle), feed.symbol, feed.rows, feed.senders.depth, feed.shutdown,
                            std::move(link), new_book);
}

// Completes when the user asks for a resync (never once the link is gone).
asio::awaitable<void> resync_asked(async::WatchReceiver<std::uint64_t>& resyncs) {
  const bool changed = co_await resyncs.changed();
  if (changed) co_return;
  co_await async::wait_forever();
}

// The retry delay, cut short by the run's stop or by a resync (counted: it asks for depth at once).
asio::awaitable<void> wait_to_retry(Reconnecting& feed, ibkr::Link& link) {
  using namespace asio::experimental::awaitable_operators;
  async::WatchReceiver<bool> shutdown = feed.shutdown;
  async::WatchReceiver<std::uint64_t> resyncs = link.resyncs();
  const auto woken =
      co_await (async::sleep_unless_changed(shutdown, feed.depth_retry_delay) || resync_asked(resyncs));
  if (woken.index() == 1) link.health().resyncs.fetch_add(1, std::memory_order_relaxed);
}

// The first depth request, then a new one whenever TWS ended the last while the connection lasts.
asio::awaitable<void> keep_depth(ibkr::Handle handle, Reconnecting& feed, std::shared_ptr<ibkr::Link> link,
                                 asio::awaitable<void> first) {
  co_await std::move(first);
  async::WatchReceiver<bool> shutdown = feed.shutdown;
  while (!async::stop_requested(shutdown) && handle->is_open()) {
    logger().info("Market depth for {} ended, requesting it again in {}s...", feed.symbol,
                  log::seconds_text(feed.depth_retry_delay));
    co_await wait_to_retry(feed, *link);
    if (async::stop_requested(shutdown) || !handle->is_open()) break;
    co_await request_depth(handle, feed, link);
  }
}

}  // namespace

asio::awaitable<void> stream_connection(ibkr::Handle handle, Reconnecting& feed) {
  using namespace asio::experimental::awaitable_operators;
  // Connected, as the run's only connection is from its start: until depth ends or TWS loses its link.
  auto link = std::make_shared<ibkr::Link>(feed.connected, feed.failure, feed.health);
  // Asked for in the order the run's only connection asks for them, each line logged as it is.
  auto depth = keep_depth(handle, feed, link, request_depth(handle, feed, link));
  auto trades =
      ibkr::trades_stream(handle, feed.symbol, feed.senders.trades, feed.shutdown, link, *feed.zone);
  auto volume = ibkr::rtvolume_stream(handle, feed.symbol, feed.senders.rt_volume, feed.shutdown, link);
  co_await (std::move(depth) && std::move(trades) && std::move(volume) &&
            (until_stop(feed.shutdown) || lookup_company(handle, feed)) &&
            ibkr::watch_link(handle, link, feed.shutdown));
}

asio::awaitable<feed::FeedStart> subscribe(asio::any_io_executor executor, std::string symbol,
                                           Settings settings, async::WatchReceiver<bool> shutdown) {
  ibkr::Handle handle = co_await ibkr::connect(executor, settings.host, settings.port, settings.client_id);
  feed::FeedStart feed;
  feed.retries = false;  // the connection is the run's: a lost one is not made again
  feed.health = std::make_shared<feed::FeedHealth>();
  feed.health->endpoint.set(ibkr::endpoint_text(settings.host, settings.port, handle->client_id()));
  auto link = std::make_shared<ibkr::Link>(std::make_shared<std::atomic<bool>>(true),
                                           std::make_shared<feed::Locked<std::string>>(), feed.health);
  ibkr::DepthFeed depth = ibkr::subscribe_depth(handle, symbol, settings.rows, shutdown, link);
  feed.receivers.depth = std::move(depth.receiver);
  feed.connected = std::move(depth.connected);
  feed.failure = std::move(depth.failure);
  feed.receivers.trades = ibkr::subscribe_trades(handle, symbol, shutdown, link, *settings.zone);
  feed.receivers.rt_volume = ibkr::subscribe_rtvolume(handle, symbol, shutdown, link);
  asio::co_spawn(executor, ibkr::watch_link(handle, link, shutdown), log_failure("IBKR link"));
  auto [company_sender, company_receiver] =
      async::make_channel<std::optional<feed::CompanyInfo>>(feed::k_company_capacity);
  feed.receivers.company = std::move(company_receiver);
  asio::co_spawn(executor, company_task(handle, symbol, std::move(company_sender)), asio::detached);
  asio::co_spawn(executor,
                 release_task(std::move(shutdown), feed.connected, std::move(handle), std::move(symbol)),
                 asio::detached);
  co_return feed;
}

}  // namespace depthwarden::ibkr_client
