#pragma once
// The broker feed of one stock: the TWS connection with client-id retry, and one task per market-data
// stream (depth, tick-by-tick trades, RT Volume) that turns TWS messages into feed records and sends
// them over a bounded channel. Each task stops when the run's shutdown signal turns true, gives up its
// request (cancelled at TWS) and its connection handle, and closes its channel. The same streams also
// run one request at a time into channels their caller keeps (a feed that connects again).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/channel.hpp"
#include "async/watch.hpp"
#include "broker/conversions.hpp"
#include "broker/link.hpp"
#include "broker/tws/connection.hpp"
#include "core/book.hpp"
#include "core/feed.hpp"
#include "core/time_zone.hpp"

namespace depthwarden::ibkr {

using Handle = std::shared_ptr<tws::Connection>;

inline constexpr int k_max_connect_attempts = 10;

// Connects as client_id, or as the next ids while TWS reports the id in use (at most ten attempts).
// Throws std::runtime_error with the TWS client's error text of the attempt that failed; when every id
// tried was in use, the error names them ("client ids 1100–1109 are in use") and nests that text as its
// cause.
boost::asio::awaitable<Handle> connect(boost::asio::any_io_executor executor, std::string host,
                                       std::uint16_t port, std::int32_t client_id);

// Whether a connect error text means "this client id is taken".
bool is_client_id_in_use(const std::string& error_text);

struct DepthFeed {
  async::Receiver<book::DepthUpdate> receiver;
  // True until the depth stream fails, ends or stops, and while TWS has its link to IB.
  std::shared_ptr<std::atomic<bool>> connected;
  // Why the depth stream failed or ended (TWS's error, or why the connection ended), or that TWS lost
  // its link, set before `connected` turns false; stays empty when the run's stop ended it.
  std::shared_ptr<feed::Locked<std::string>> failure;
  // What the stream shares with the connection's notice task (and the other streams): the two cells
  // above and the health cell.
  std::shared_ptr<Link> link;
};

// Each stream counts its messages into the link's health cell and asks TWS again when the link says so
// (depth on a resync and after 1101, trades and RT Volume after 1101); without a link, each has one of
// its own. Depth on a caller's link that TWS ended waits for the link to ask for it again (its channel
// stays open until the run stops); on a link of its own it ends, closing its channel.
DepthFeed subscribe_depth(Handle handle, std::string symbol, std::int32_t rows,
                          async::WatchReceiver<bool> shutdown, std::shared_ptr<Link> link = nullptr);
// The trades' times are written in `zone`, which must outlive the stream.
async::Receiver<feed::TradeUpdate> subscribe_trades(Handle handle, std::string symbol,
                                                    async::WatchReceiver<bool> shutdown,
                                                    std::shared_ptr<Link> link = nullptr,
                                                    const tz::TimeZone& zone = tz::TimeZone::utc());
async::Receiver<feed::RtVolumeUpdate> subscribe_rtvolume(Handle handle, std::string symbol,
                                                         async::WatchReceiver<bool> shutdown,
                                                         std::shared_ptr<Link> link = nullptr);

// One request of a stream on `handle`, for a feed that keeps its channels across connections: each
// logs its subscribing line at once and runs when awaited, sending into the caller's channel end (which
// must outlive the await), until the stream ends, the receiver leaves or `shutdown` turns true. The
// depth stream tells `link` when rows flow and when it ended; with `new_book` its first row is preceded
// by a Clear, so the rows of an earlier request go. Every new request a stream makes on the link's
// asking (and depth after TWS halted it, 316) starts a new book the same way.
boost::asio::awaitable<void> depth_stream(Handle handle, std::string symbol, std::int32_t rows,
                                          async::Sender<book::DepthUpdate>& sender,
                                          async::WatchReceiver<bool> shutdown, std::shared_ptr<Link> link,
                                          bool new_book);
boost::asio::awaitable<void> trades_stream(Handle handle, std::string symbol,
                                           async::Sender<feed::TradeUpdate>& sender,
                                           async::WatchReceiver<bool> shutdown, std::shared_ptr<Link> link,
                                           const tz::TimeZone& zone = tz::TimeZone::utc());
boost::asio::awaitable<void> rtvolume_stream(Handle handle, std::string symbol,
                                             async::Sender<feed::RtVolumeUpdate>& sender,
                                             async::WatchReceiver<bool> shutdown, std::shared_ptr<Link> link);

// The first contract-details record's long name, industry and category; none (logged) when the lookup
// fails or finds nothing.
boost::asio::awaitable<std::optional<feed::CompanyInfo>> fetch_company_info(Handle handle,
                                                                            std::string symbol);

}  // namespace depthwarden::ibkr
