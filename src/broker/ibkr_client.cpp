#include "broker/ibkr_client.hpp"

#include <spdlog/logger.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <optional>
#include <utility>

#include "async/channel.hpp"
#include "async/wait.hpp"
#include "broker/ibkr.hpp"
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

asio::awaitable<void> release_task(async::WatchReceiver<bool> shutdown,
                                   std::shared_ptr<std::atomic<bool>> connected, ibkr::Handle handle,
                                   std::string symbol) {
  while (!async::stop_requested(shutdown)) co_await shutdown.changed();
  *connected = false;
  handle.reset();
  logger().info("IBKR direct connection released for {}", symbol);
}

}  // namespace

asio::awaitable<feed::FeedStart> subscribe(asio::any_io_executor executor, std::string symbol,
                                           Settings settings, async::WatchReceiver<bool> shutdown) {
  ibkr::Handle handle = co_await ibkr::connect(executor, settings.host, settings.port, settings.client_id);
  feed::FeedStart feed;
  feed.retries = false;  // the connection is the run's: a lost one is not made again
  ibkr::DepthFeed depth = ibkr::subscribe_depth(handle, symbol, settings.rows, shutdown);
  feed.receivers.depth = std::move(depth.receiver);
  feed.connected = std::move(depth.connected);
  feed.failure = std::move(depth.failure);
  feed.receivers.trades = ibkr::subscribe_trades(handle, symbol, shutdown);
  feed.receivers.rt_volume = ibkr::subscribe_rtvolume(handle, symbol, shutdown);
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
