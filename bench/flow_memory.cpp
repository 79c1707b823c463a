// Order flow's memory and trade path: a 6.5-hour session of a stock whose price walks over 2 000 price
// steps, every trade classed against the book and added to the heatmap's history and the session's
// volume by price, as the trade forwarder does. Prints the history's bytes held (of which the session's
// volume by price) and the process's RSS growth after each hour, against the goal of 4 MB more than the
// heatmap history without order flow held (bench-heatmap_memory's figure), and the cost of one trade before
// and in the last hour (the trade path is O(1) once a price has been seen).
//
//   bench-flow_memory [STEPS]      (price steps the session walks over; default 2000)

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>

#include "bench_support.hpp"
#include "core/heatmap_history.hpp"
#include "core/volume_by_price.hpp"

namespace {

using namespace depthwarden;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t k_start_second = 1'797'000'000;
constexpr std::int64_t k_session_seconds = 6 * 3600 + 1800;
constexpr int k_levels = 40;  // a side, one row each
constexpr int k_updates_per_second = 200;
constexpr int k_trades_per_second = 8;

// A book of k_levels cent levels a side around a mid that walks between `low` and `low + steps`,
// sweeping the range back and forth.
struct Market {
  book::L2Book book{"BENCH"};
  std::mt19937_64 random{7};
  std::int64_t low_cents = 15'000;  // $150.00
  std::int64_t steps;
  std::int64_t mid_cents;
  std::int64_t trend = 1;

  explicit Market(std::int64_t price_steps) : steps(price_steps), mid_cents(low_cents + price_steps / 2) {
    place(book::DepthOperation::Insert);
  }

  void place(book::DepthOperation operation) {
    for (std::int32_t level = 0; level < k_levels; ++level) {
      put(book::Side::Bid, level, operation);
      put(book::Side::Ask, level, operation);
    }
  }
  void put(book::Side side, std::int32_t level, book::DepthOperation operation) {
    const std::int64_t cents = side == book::Side::Bid ? mid_cents - 1 - level : mid_cents + 1 + level;
    book.apply_update({"NSDQ", static_cast<double>(cents) / 100,
                       static_cast<std::int64_t>(100 * (1 + random() % 40)), level, side, operation});
  }

  // One second: sizes change, the mid walks (bounded by the range), trades print at and inside the touch.
  void second(heatmap::History& history, std::int64_t start_us, std::optional<double>& previous,
              flow::Aggressor& side, Clock::duration& trade_time) {
    history.advance(start_us, book);
    if (random() % 2 == 0) {
      // A trend that turns at the ends of the range, with a tick against it now and then.
      const std::int64_t lowest = low_cents + 1 + k_levels, highest = low_cents + steps - 1 - k_levels;
      if (mid_cents <= lowest) trend = 1;
      if (mid_cents >= highest) trend = -1;
      mid_cents = std::clamp(mid_cents + (random() % 4 == 0 ? -trend : trend), lowest, highest);
      place(book::DepthOperation::Update);
    }
    for (int u = 0; u < k_updates_per_second; ++u) {
      put(random() % 2 == 0 ? book::Side::Bid : book::Side::Ask,
          static_cast<std::int32_t>(random() % k_levels), book::DepthOperation::Update);
    }
    for (int t = 0; t < k_trades_per_second; ++t) {
      const double price = static_cast<double>(mid_cents + static_cast<std::int64_t>(random() % 3) - 1) / 100;
      const auto size = static_cast<std::int64_t>(100 * (1 + random() % 20));
      const auto before = Clock::now();
      const heatmap::Tick tick = heatmap::tick_after(previous, price);
      const int direction = tick == heatmap::Tick::Up ? 1 : tick == heatmap::Tick::Down ? -1 : 0;
      side = flow::classify(book.best_bid(), book.best_ask(), price, direction, side);
      history.add_trade(start_us + t * 100'000, price, size, tick, side);
      trade_time += Clock::now() - before;
      previous = price;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t steps = argc > 1 ? std::atoll(argv[1]) : 2000;
  if (steps < 2 * k_levels + 4 || steps > 100'000) {
    fmt::print(stderr, "usage: bench-flow_memory [STEPS, {} to 100000]\n", 2 * k_levels + 4);
    return 2;
  }
  Market market(steps);
  const pid_t self = getpid();
  const double rss_before = bench::rss_mb(self);
  auto history = std::make_unique<heatmap::History>();
  std::optional<double> previous;
  flow::Aggressor side = flow::Aggressor::Bought;

  fmt::print("order flow over a 6.5-hour session walking {} price steps, {} trades/s, {} levels a side\n",
             steps, k_trades_per_second, k_levels);
  Clock::duration earlier{}, last_hour{};
  for (std::int64_t s = 0; s < k_session_seconds; ++s) {
    const bool last = s >= k_session_seconds - 3600;
    market.second(*history, (k_start_second + s) * 1'000'000, previous, side, last ? last_hour : earlier);
    if ((s + 1) % 3600 == 0 || s + 1 == k_session_seconds) {
      fmt::print(
          "  {:4.1f} h: bytes held {:.2f} MB (session volume by price {:.3f} MB, {} prices), RSS growth "
          "{:.2f} MB\n",
          static_cast<double>(s + 1) / 3600, history->bytes_held() / 1048576.0,
          history->session_volume().bytes_held() / 1048576.0, history->session_volume().prices(),
          bench::rss_mb(self) - rss_before);
    }
  }
  const double trades_first = static_cast<double>((k_session_seconds - 3600) * k_trades_per_second);
  const double trades_last = 3600.0 * k_trades_per_second;
  fmt::print("  one trade (classify + history): {:.0f} ns before the last hour, {:.0f} ns in it (load {})\n",
             std::chrono::duration<double, std::nano>(earlier).count() / trades_first,
             std::chrono::duration<double, std::nano>(last_hour).count() / trades_last,
             bench::load_average());
  fmt::print("  goal: bytes held <= bench-heatmap_memory's 30-minute figure + 4 MB\n");
  return 0;
}
