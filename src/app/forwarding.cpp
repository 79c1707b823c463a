#include "app/forwarding.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>
#include <vector>

namespace depthwarden::forwarding {
namespace {

namespace asio = boost::asio;

// Closes the heatmap's seconds as the market time of the applied updates moves on. The history is
// locked (after the book, whose lock the caller holds) only when an update opens a newer second than
// the last one seen, or lies before the open second (a replay's seek back set the history anew), so the
// cost per update is one or two comparisons. Updates without a time close nothing.
class HeatmapSampler {
 public:
  explicit HeatmapSampler(std::shared_ptr<feed::Locked<heatmap::History>> history)
      : history_(std::move(history)) {}

  // Before `update` is applied to `book`.
  void before(const book::DepthUpdate& update, const book::L2Book& book) {
    if (update.time_us < next_second_us_ && update.time_us >= next_second_us_ - k_second_us) return;
    history_->lock()->advance(update.time_us, book);
    next_second_us_ = (update.time_us / k_second_us + 1) * k_second_us;
  }

 private:
  static constexpr std::int64_t k_second_us = 1'000'000;
  std::shared_ptr<feed::Locked<heatmap::History>> history_;
  std::int64_t next_second_us_ = 1;  // the first time given opens its second
};

// Where the depth and the trade forwarders stand in the order the feed sent their records, so that each
// trade is classed against the book it met: the depth updates applied so far, the trades not yet
// taken, and the place of the trade the trade forwarder holds unclassed. Both forwarders run on one
// executor; a forwarder that has to let the other catch up yields a turn.
struct ArrivalOrder {
  std::atomic<std::uint64_t> applied{0};
  std::atomic<std::uint64_t> held_trade{feed::TradeUpdate::k_unordered};
  async::ChannelPeek<feed::TradeUpdate> trades;

  // How many more depth updates may be applied before a trade that came ahead of them is classed.
  std::uint64_t depth_room() const {
    std::uint64_t limit = held_trade.load();
    if (const auto next = trades.next([](const feed::TradeUpdate& t) { return t.depth_before; }))
      limit = std::min(limit, *next);
    const std::uint64_t done = applied.load();
    return limit > done ? limit - done : 0;
  }
};

asio::awaitable<void> yield_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Depth updates arrive in bursts: take what is buffered (up to one channel's worth) and apply it under
// one book lock, so the UI's frame waits for at most one batch and the lock is not taken per update; a
// trade sent between two of them splits the batch there until the trade is classed.
// When recording, the applied batch is then handed to the tap whole (it gives an empty one back).
// The batch's arrival is the health line's latest data (one clock read per batch, not per update).
asio::awaitable<void> forward_depth(async::Receiver<book::DepthUpdate> receiver,
                                    std::shared_ptr<feed::Locked<book::L2Book>> book, HeatmapSampler heatmap,
                                    std::shared_ptr<feed::FeedHealth> health,
                                    std::shared_ptr<ArrivalOrder> order, std::shared_ptr<record::Tap> tap) {
  std::vector<book::DepthUpdate> batch;
  batch.reserve(feed::k_depth_capacity);
  while (co_await receiver.receive_batch(batch, feed::k_depth_capacity) > 0) {
    for (std::size_t done = 0; done < batch.size();) {
      const auto room =
          static_cast<std::size_t>(std::min<std::uint64_t>(order->depth_room(), batch.size() - done));
      if (room == 0) {
        co_await yield_turn();
        continue;
      }
      {
        auto guard = book->lock();
        for (std::size_t i = done; i < done + room; ++i) {
          heatmap.before(batch[i], *guard);
          guard->apply_update(batch[i]);
        }
      }
      done += room;
      order->applied.fetch_add(room);
    }
    health->last_data_steady_us.store(feed::steady_now_us(), std::memory_order_relaxed);
    if (tap) co_await tap->depth(batch);
    batch.clear();
  }
}

// Applies a trade: classes it as bought or sold from the book as it stands and the tape's tick rule,
// adds it to the heatmap's history and the run's volume by price, then to the chart and the tape. The
// book is locked only to read its best prices, and let go before the history is locked.
class TradeApplier {
 public:
  explicit TradeApplier(const feed::SymbolRunState& cells)
      : book_(cells.book),
        heatmap_(cells.heatmap),
        history_(cells.price_history),
        trades_(cells.trades),
        sizes_(cells.trade_sizes),
        health_(cells.health) {}

  void operator()(feed::TradeUpdate trade) {
    health_->last_data_steady_us.store(feed::steady_now_us(), std::memory_order_relaxed);
    std::optional<double> bid, ask;
    {
      const auto book = book_->lock();
      bid = book->best_bid();
      ask = book->best_ask();
    }
    // The trade before is the chart's last price (a replay's seek sets it too).
    std::optional<double> previous;
    {
      const auto prices = history_->lock();
      if (!prices->empty()) previous = prices->back();
    }
    heatmap_->lock()->add_trade_against(trade.time_us, trade.price, trade.size, previous, bid, ask);
    sizes_->lock()->add(trade.size);
    // The price enters the chart's history before the trade enters the tape.
    feed::append_price(*history_, trade.price);
    feed::append_trade(*trades_, std::move(trade));
  }

 private:
  std::shared_ptr<feed::Locked<book::L2Book>> book_;
  std::shared_ptr<feed::Locked<heatmap::History>> heatmap_;
  std::shared_ptr<feed::Locked<std::deque<double>>> history_;
  std::shared_ptr<feed::Locked<std::deque<feed::TradeUpdate>>> trades_;
  std::shared_ptr<feed::Locked<trade_sizes::TradeSizes>> sizes_;
  std::shared_ptr<feed::FeedHealth> health_;
};

// One record for the recording; a company record without information applies nothing.
asio::awaitable<void> record_one(record::Tap& tap, const feed::TradeUpdate& r) {
  return tap.trade(r);
}
asio::awaitable<void> record_one(record::Tap& tap, const feed::RtVolumeUpdate& r) {
  return tap.rt_volume(r);
}
asio::awaitable<void> record_one(record::Tap& tap, const std::string& r) {
  return tap.status(r);
}
asio::awaitable<void> record_one(record::Tap& tap, const feed::LuldUpdate& r) {
  return tap.luld(r);
}
asio::awaitable<void> record_one(record::Tap& tap, const std::optional<feed::CompanyInfo>& r) {
  if (r) co_await tap.company(*r);
}

// Every other channel: what is buffered is taken at once (one wake-up, one channel lock), then applied
// one record at a time, one cell lock at a time.
constexpr std::size_t k_each_batch = 64;

template <class T, class Apply>
asio::awaitable<void> forward_each(async::Receiver<T> receiver, Apply apply,
                                   std::shared_ptr<record::Tap> tap = nullptr) {
  std::vector<T> records;
  records.reserve(k_each_batch);
  while (co_await receiver.receive_batch(records, k_each_batch) > 0) {
    for (auto& record : records) {
      if (tap) co_await record_one(*tap, record);
      apply(std::move(record));
    }
    records.clear();
  }
}

// The trades, each applied once the depth updates sent before it are (see ArrivalOrder).
asio::awaitable<void> forward_trades(async::Receiver<feed::TradeUpdate> receiver, TradeApplier apply,
                                     std::shared_ptr<ArrivalOrder> order, std::shared_ptr<record::Tap> tap) {
  std::vector<feed::TradeUpdate> records;
  records.reserve(k_each_batch);
  while (co_await receiver.receive_batch(records, k_each_batch) > 0) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      feed::TradeUpdate& record = records[i];
      order->held_trade.store(record.depth_before);
      if (record.depth_before != feed::TradeUpdate::k_unordered) {
        while (order->applied.load() < record.depth_before) co_await yield_turn();
      }
      if (tap) co_await record_one(*tap, record);
      apply(std::move(record));
    }
    order->held_trade.store(feed::TradeUpdate::k_unordered);
    records.clear();
  }
}

template <class Awaitable>
void spawn(asio::any_io_executor executor, Awaitable task) {
  asio::co_spawn(executor, std::move(task), asio::detached);
}

}  // namespace

void start_feed_forwarders(asio::any_io_executor executor, feed::FeedReceivers receivers,
                           const feed::SymbolRunState& cells, std::shared_ptr<record::Tap> tap) {
  auto order = std::make_shared<ArrivalOrder>();
  order->trades = receivers.trades.peek();
  spawn(executor, forward_depth(std::move(receivers.depth), cells.book, HeatmapSampler(cells.heatmap),
                                cells.health, order, tap));
  spawn(executor, forward_trades(std::move(receivers.trades), TradeApplier(cells), order, tap));
  spawn(executor, forward_each(
                      std::move(receivers.rt_volume),
                      [volume = cells.volume, vwap = cells.vwap](feed::RtVolumeUpdate update) {
                        volume->set(update.total_volume);
                        vwap->set(update.vwap);
                      },
                      tap));
  spawn(executor, forward_each(
                      std::move(receivers.company),
                      [info = cells.company_info](std::optional<feed::CompanyInfo> record) {
                        // A record without information leaves what is known in place.
                        if (record) info->set(std::move(record));
                      },
                      tap));
  spawn(executor, forward_each(
                      std::move(receivers.status),
                      [status = cells.status](std::string text) { status->set(std::move(text)); }, tap));
}

void start_luld_forwarder(asio::any_io_executor executor, async::Receiver<feed::LuldUpdate> receiver,
                          const feed::SymbolRunState& cells, std::shared_ptr<record::Tap> tap) {
  spawn(executor, forward_each(
                      std::move(receiver),
                      [upper = cells.luld_upper, lower = cells.luld_lower](feed::LuldUpdate update) {
                        upper->set(update.limit_up);
                        lower->set(update.limit_down);
                      },
                      std::move(tap)));
}

}  // namespace depthwarden::forwarding
