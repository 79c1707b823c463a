/*
 * Supplies the clock reading used to stamp records and builds the channel set that joins a feed to
 * its run. The two functions are independent and keep no state.
 */
#include "core/feed.hpp"

#include <chrono>

namespace depthwarden::feed {

std::int64_t receive_time_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::pair<FeedSenders, FeedReceivers> make_feed_channels() {
  auto [depth_tx, depth_rx] = async::make_channel<book::DepthUpdate>(k_depth_capacity);
  auto [trades_tx, trades_rx] = async::make_channel<TradeUpdate>(k_trades_capacity);
  auto [volume_tx, volume_rx] = async::make_channel<RtVolumeUpdate>(k_rt_volume_capacity);
  auto [company_tx, company_rx] = async::make_channel<std::optional<CompanyInfo>>(k_company_capacity);
  auto [status_tx, status_rx] = async::make_channel<std::string>(k_status_capacity);
  // Both sets are filled by position, in the order depth, trades, rt_volume, company, status, so
  // an added channel must take the same place here as in each struct's declaration.
  return {FeedSenders{std::move(depth_tx), std::move(trades_tx), std::move(volume_tx), std::move(company_tx),
                      std::move(status_tx)},
          FeedReceivers{std::move(depth_rx), std::move(trades_rx), std::move(volume_rx),
                        std::move(company_rx), std::move(status_rx)}};
}

}  // namespace depthwarden::feed
