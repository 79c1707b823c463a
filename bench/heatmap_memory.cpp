// The heatmap history's memory: 30 minutes of one-second columns, filled as the depth and trade
// forwarders fill them, from a book shaped like a busy stock's (LEVELS price levels a side on a cent
// grid, one to three market makers at each, sizes changing every second, a mid that walks a tick now
// and then) with trades at the touch. Prints the process's RSS growth and History::bytes_held() after
// one full round of the ring and after a second one (the ring keeps its memory), against the goal of
// 2 MB, and the cost of closing one second.
//
//   bench-heatmap_memory [LEVELS]      (LEVELS per side, 20 to 50 are realistic; default 40)

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "bench_support.hpp"
#include "core/heatmap_history.hpp"

namespace {

using namespace depthwarden;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t k_start_second = 1'797'000'000;
constexpr int k_updates_per_second = 200;
constexpr int k_trades_per_second = 8;

// The rows of one side: `levels` cent levels from the touch outwards, 1 to 3 rows each.
struct Market {
  book::L2Book book{"BENCH"};
  std::mt19937_64 random{42};
  int levels;
  std::int64_t mid_cents = 18'730;  // $187.30
  std::vector<std::pair<book::Side, std::int32_t>> rows;
  std::vector<int> level_of;  // by index into rows

  explicit Market(int levels_per_side) : levels(levels_per_side) {
    for (const auto side : {book::Side::Bid, book::Side::Ask}) {
      std::int32_t position = 0;
      for (int level = 0; level < levels; ++level) {
        const int makers = 1 + static_cast<int>(random() % 3);
        for (int m = 0; m < makers; ++m) {
          rows.emplace_back(side, position++);
          level_of.push_back(level);
        }
      }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) put(i, book::DepthOperation::Insert);
  }

  double price_of(std::size_t i) const {
    const auto [side, position] = rows[i];
    const std::int64_t cents =
        side == book::Side::Bid ? mid_cents - 1 - level_of[i] : mid_cents + 1 + level_of[i];
    return static_cast<double>(cents) / 100;
  }

  void put(std::size_t i, book::DepthOperation operation) {
    static const char* const k_makers[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX"};
    const auto [side, position] = rows[i];
    book.apply_update({k_makers[position % 6], price_of(i),
                       static_cast<std::int64_t>(100 * (1 + random() % 40)), position, side, operation});
  }

  // One second of the market: sizes change, and now and then the whole book walks a tick.
  void second(heatmap::History& history, std::int64_t second_start_us) {
    if (random() % 8 == 0) {
      mid_cents += random() % 2 == 0 ? 1 : -1;
      for (std::size_t i = 0; i < rows.size(); ++i) put(i, book::DepthOperation::Update);
    }
    for (int u = 0; u < k_updates_per_second; ++u) put(random() % rows.size(), book::DepthOperation::Update);
    std::optional<double> previous;
    for (int t = 0; t < k_trades_per_second; ++t) {
      const double price = static_cast<double>(mid_cents + (random() % 2 == 0 ? 1 : -1)) / 100;
      history.add_trade(second_start_us + t * 100'000, price,
                        static_cast<std::int64_t>(100 * (1 + random() % 20)),
                        heatmap::tick_after(previous, price));
      previous = price;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int levels = argc > 1 ? std::atoi(argv[1]) : 40;
  if (levels < 1 || levels > 500) {
    fmt::print(stderr, "usage: bench-heatmap_memory [LEVELS per side, 1 to 500]\n");
    return 2;
  }
  Market market(levels);
  const pid_t self = getpid();
  const double rss_before = bench::rss_mb(self);
  auto history = std::make_unique<heatmap::History>();

  const auto seconds = static_cast<std::int64_t>(heatmap::History::k_seconds);
  Clock::duration closing{};
  const auto fill = [&](std::int64_t from, std::int64_t to) {
    for (std::int64_t s = from; s < to; ++s) {
      const std::int64_t start_us = (k_start_second + s) * 1'000'000;
      const auto before = Clock::now();
      history->advance(start_us, market.book);  // closes the second before
      closing += Clock::now() - before;
      market.second(*history, start_us);
    }
  };
  fill(0, seconds + 1);
  const double rss_one_round = bench::rss_mb(self);
  const std::size_t held_one_round = history->bytes_held();
  fill(seconds + 1, 2 * seconds + 1);
  const double rss_two_rounds = bench::rss_mb(self);

  std::vector<heatmap::Column> columns;
  history->copy_columns(1, heatmap::History::k_seconds, market.book, columns);
  std::size_t cells = 0;
  for (const auto& column : columns) cells += column.cells.size();

  fmt::print("heatmap history, {} levels a side ({} rows), {} columns of 1 s, {:.1f} cells a column\n",
             levels, market.rows.size(), columns.size(),
             static_cast<double>(cells) / static_cast<double>(columns.size()));
  fmt::print("  bytes held after 30 min: {:.2f} MB (goal <= 2 MB)\n", held_one_round / 1048576.0);
  fmt::print("  RSS growth after 30 min: {:.2f} MB, after 60 min: {:.2f} MB (goal <= 2 MB)\n",
             rss_one_round - rss_before, rss_two_rounds - rss_before);
  fmt::print(
      "  closing one second: {:.2f} us on average (load {})\n",
      std::chrono::duration<double, std::micro>(closing).count() / static_cast<double>(2 * seconds + 1),
      bench::load_average());
  return 0;
}
