#pragma once
// The records a market-data feed delivers to its symbol run, the bounded channel set that carries them,
// the mutex-guarded cell type that the run shares between its tasks and the UI, and what every feed
// hands its run when it starts.

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "async/channel.hpp"
#include "core/book.hpp"

namespace depthwarden::feed {

// The LULD price bands of the symbol.
struct LuldUpdate {
  double limit_up = 0;    // 0.0 when the message carried no usable number
  double limit_down = 0;  // 0.0 when the message carried no usable number
  friend bool operator==(const LuldUpdate&, const LuldUpdate&) = default;
};

// One trade print. `time` is display text, delivered as the source wrote it; `time_us` is the market
// time, as on book::DepthUpdate.
struct TradeUpdate {
  // A trade whose place among the depth updates the feed does not know.
  static constexpr std::uint64_t k_unordered = std::numeric_limits<std::uint64_t>::max();

  std::string time;
  std::string exchange;
  double price = 0;
  std::int64_t size = 0;
  std::int64_t time_us = 0;
  // How many depth updates the feed had sent into the depth channel before this trade: the trade is
  // classed against the book once exactly those are applied (k_unordered: as the book stands).
  std::uint64_t depth_before = k_unordered;
};

// Whether a trade is one a market can print: a finite price above 0 and a size above 0. Every feed
// refuses the others where it decodes them, so that no tape, chart or heatmap ever shows one.
inline bool plausible_trade(double price, std::int64_t size) {
  return std::isfinite(price) && price > 0 && size > 0;
}

// The market time of what a feed receives now: microseconds since the Unix epoch (system clock). A
// feed reads it once per wake-up and stamps every record of that wake-up with it.
std::int64_t receive_time_us();

// Day volume and VWAP; the consumer stores both fields of every record.
struct RtVolumeUpdate {
  double total_volume = 0;
  double vwap = 0;
};

// The company triple; it travels as std::optional<CompanyInfo>, where nullopt means "nothing known".
struct CompanyInfo {
  std::string long_name;
  std::string industry;
  std::string category;
  friend bool operator==(const CompanyInfo&, const CompanyInfo&) = default;
};

inline constexpr std::size_t k_depth_capacity = 1000;
inline constexpr std::size_t k_trades_capacity = 1000;
inline constexpr std::size_t k_rt_volume_capacity = 200;
inline constexpr std::size_t k_company_capacity = 4;
inline constexpr std::size_t k_status_capacity = 16;
inline constexpr std::size_t k_luld_capacity = 50;  // the LULD feed's own channel

// The producing ends of one feed. Destroying the set (or close()) closes every channel, so a feed task
// that owns its FeedSenders closes them on every exit path.
struct FeedSenders {
  async::Sender<book::DepthUpdate> depth;
  async::Sender<TradeUpdate> trades;
  async::Sender<RtVolumeUpdate> rt_volume;
  async::Sender<std::optional<CompanyInfo>> company;
  async::Sender<std::string> status;

  void close() {
    depth.close();
    trades.close();
    rt_volume.close();
    company.close();
    status.close();
  }
};

struct FeedReceivers {
  async::Receiver<book::DepthUpdate> depth;
  async::Receiver<TradeUpdate> trades;
  async::Receiver<RtVolumeUpdate> rt_volume;
  async::Receiver<std::optional<CompanyInfo>> company;
  async::Receiver<std::string> status;
};

// The five channels with their capacities (1000/1000/200/4/16).
std::pair<FeedSenders, FeedReceivers> make_feed_channels();

// A value behind its own mutex: `auto guard = cell.lock(); guard->field; *guard = value;`
template <class T>
class Locked {
 public:
  template <class Value>
  class BasicGuard {
   public:
    BasicGuard(std::mutex& mutex, Value& value) : lock_(mutex), value_(&value) {}
    Value* operator->() const { return value_; }
    Value& operator*() const { return *value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Value* value_;
  };
  using Guard = BasicGuard<T>;
  using ConstGuard = BasicGuard<const T>;

  template <class... A>
  explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Guard lock() { return Guard(mutex_, value_); }
  ConstGuard lock() const { return ConstGuard(mutex_, value_); }

  // A copy of the value, taken under the lock.
  T get() const {
    std::lock_guard guard(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard guard(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

struct ReplayControl;

// What every started feed (a relay over WebSocket or QUIC, the direct broker feed, a replay) hands its
// symbol run: the receiving ends of its records, its `connected` flag and what the screen says about it.
struct FeedHealth;  // core/feed_health.hpp

struct FeedStart {
  FeedReceivers receivers;
  // True while the feed is connected; written only by the feed.
  std::shared_ptr<std::atomic<bool>> connected;
  // Why the feed is not connected (empty while it is), key-free, for the screen; null when the feed
  // does not say.
  std::shared_ptr<Locked<std::string>> failure;
  // The LULD bands, when the feed carries them itself (a replay); the run then starts no LULD feed.
  std::optional<async::Receiver<LuldUpdate>> bands;
  // The control the UI shows and steers, for a replay.
  std::shared_ptr<ReplayControl> replay;
  // Whether the feed connects again by itself (the relays do; the direct feed does not).
  bool retries = true;
  // What the feed-health line shows; null when the feed keeps none (the run then shows an empty one).
  std::shared_ptr<FeedHealth> health;
};

}  // namespace depthwarden::feed
