// Market data core micro-benchmarks: document decoding, book updates and aggregation, metrics, the
// tape's trade-size histogram and a trade time in a named zone.
//   cmake --preset release && cmake --build --preset release --target bench-core_bench
//   build/release/bin/bench-core_bench

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/book.hpp"
#include "core/l2_decode.hpp"
#include "core/l2_encode.hpp"
#include "core/metrics.hpp"
#include "core/time_zone.hpp"
#include "core/trade_sizes.hpp"

namespace {

using namespace depthwarden;

// A realistic depth document: nine keys, about 100 bytes.
std::string depth_document() {
  l2_types::L2Envelope envelope{123456789, l2_types::Depth{"AAPL", 7, 1, "bid", 189.37, 1200, "ARCA"}};
  return l2_types::encode(envelope);
}

// The document is encoded once before the loop, so only decoding is timed. Each pass builds a new
// result, which is the difference from BM_DecodeDepthInto.
void BM_DecodeDepth(benchmark::State& state) {
  const std::string document = depth_document();
  for (auto _ : state) {
    auto result = l2_types::decode(document);
    benchmark::DoNotOptimize(result);
  }
  state.counters["bytes/doc"] = static_cast<double>(document.size());
  // kIsRate makes the library divide the iteration count by the elapsed time, while bytes/doc
  // above is reported as it stands.
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeDepth);

// What a connection does: every document decoded into the same envelope.
void BM_DecodeDepthInto(benchmark::State& state) {
  const std::string document = depth_document();
  // Declared outside the loop, so each decode starts from an envelope still holding what the
  // previous pass left in it.
  l2_types::L2Envelope envelope;
  for (auto _ : state) {
    auto error = l2_types::decode_into(document, envelope);
    benchmark::DoNotOptimize(error);
    // The decoded data comes back through the argument, so it has to be kept alive as well as the
    // error.
    benchmark::DoNotOptimize(envelope);
  }
  state.counters["bytes/doc"] = static_cast<double>(document.size());
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeDepthInto);

void BM_DecodeSnapshot100(benchmark::State& state) {
  l2_types::Snapshot snapshot{"AAPL", {}, {}};
  for (int i = 0; i < 50; ++i) {
    // Prices step away from the touch by a cent: bids run from 100.00 down to 99.51, asks from
    // 100.01 up to 100.50, and the two sides never cross.
    snapshot.bids.push_back({i, "bid", 100.0 - i * 0.01, 100 + i, "ARCA"});
    snapshot.asks.push_back({i, "ask", 100.01 + i * 0.01, 100 + i, "NSDQ"});
  }
  const std::string document = l2_types::encode({1, snapshot});
  for (auto _ : state) {
    auto result = l2_types::decode(document);
    benchmark::DoNotOptimize(result);
  }
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeSnapshot100);

// A book with 1000 rows per side; a mix of updates (80 %), deletes and re-inserts at random positions.
struct BookFixture {
  book::L2Book book{"AAPL"};
  std::vector<book::DepthUpdate> updates;

  BookFixture() {
    // The fixed seed gives the same update sequence on every run, so timings stay comparable.
    std::mt19937 random(42);
    const char* makers[] = {"ARCA", "NSDQ", "BATS", "EDGX", "IEX"};
    for (int i = 0; i < 1000; ++i) {
      book.apply_update(
          {makers[i % 5], 100.0 - i * 0.01, 100 + i, i, book::Side::Bid, book::DepthOperation::Insert});
      book.apply_update(
          {makers[i % 5], 100.01 + i * 0.01, 100 + i, i, book::Side::Ask, book::DepthOperation::Insert});
    }
    for (int i = 0; i < 4096; ++i) {
      const auto position = static_cast<std::int32_t>(random() % 1000);
      const auto side = random() % 2 ? book::Side::Bid : book::Side::Ask;
      // Rolls 0 to 7 update, 8 deletes and 9 inserts, so deletes and inserts are equally likely.
      const auto roll = random() % 10;
      const auto operation = roll < 8   ? book::DepthOperation::Update
                             : roll < 9 ? book::DepthOperation::Delete
                                        : book::DepthOperation::Insert;
      // The same price ladder as the initial fill: position 250 gives 97.50 for a bid and 102.51
      // for an ask.
      const double price = side == book::Side::Bid ? 100.0 - position * 0.01 : 100.01 + position * 0.01;
      updates.push_back({makers[random() % 5], price, static_cast<std::int64_t>(100 + random() % 900),
                         position, side, operation});
    }
  }
};

void BM_ApplyUpdate(benchmark::State& state) {
  BookFixture fixture;
  std::size_t i = 0;
  for (auto _ : state) {
    fixture.book.apply_update(fixture.updates[i]);
    // Wraps from 4095 to 0 without a division. The mask must stay one less than the number of
    // updates in BookFixture, and that number a power of two.
    i = (i + 1) & 4095;
  }
  benchmark::DoNotOptimize(fixture.book.update_count);
}
BENCHMARK(BM_ApplyUpdate);

void BM_Aggregate(benchmark::State& state) {
  BookFixture fixture;
  // The level limit comes from the Arg values at the registration below, 50 and 1000.
  const auto levels = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // The prepared updates are not applied here, so every pass aggregates the same rows.
    auto result = book::L2Book::aggregate(fixture.book.bids, levels, true);
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(std::to_string(fixture.book.bids.size()) + " rows");
}
BENCHMARK(BM_Aggregate)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_MetricsUpdate(benchmark::State& state) {
  BookFixture fixture;
  // Both sides are aggregated once, ahead of the loop, which leaves only the tracker's own work in
  // the timing.
  const auto bids = book::L2Book::aggregate(fixture.book.bids, 50, true);
  const auto asks = book::L2Book::aggregate(fixture.book.asks, 50, false);
  metrics::MetricsTracker tracker;
  double best = 100.0;
  for (auto _ : state) {
    // The price passed in rises a cent per pass (100.01, 100.02 and so on) while the levels stay
    // the same; the tracker keeps its state between passes.
    best += 0.01;
    auto snapshot = tracker.update(bids, asks, best);
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_MetricsUpdate);

// What the trade path pays per trade for big prints: one count.
void BM_TradeSizesAdd(benchmark::State& state) {
  trade_sizes::TradeSizes sizes;
  std::mt19937_64 random(7);
  std::vector<std::int64_t> drawn(4096);
  for (auto& size : drawn) size = 1 + static_cast<std::int64_t>(random() % 50'000);
  std::size_t i = 0;
  for (auto _ : state) {
    sizes.add(drawn[i++ & 4095]);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TradeSizesAdd);

// What a frame pays for the big-print size: the 95th percentile of a long session's sizes.
void BM_TradeSizesPercentile(benchmark::State& state) {
  trade_sizes::TradeSizes sizes;
  std::mt19937_64 random(7);
  for (int i = 0; i < 1'000'000; ++i) sizes.add(1 + static_cast<std::int64_t>(random() % 50'000));
  for (auto _ : state) benchmark::DoNotOptimize(sizes.big_print_size(std::nullopt));
}
BENCHMARK(BM_TradeSizesPercentile);

// A direct trade's time of day in New York (table search, no allocation: the text fits the string).
void BM_ClockTextInZone(benchmark::State& state) {
  const tz::TimeZone* zone = tz::TimeZone::find("America/New_York");
  if (zone == nullptr) {
    state.SkipWithError("no America/New_York in the zone database");
    return;
  }
  std::int64_t t = 1'767'605'405;
  for (auto _ : state) benchmark::DoNotOptimize(tz::clock_text(t++, *zone));
}
BENCHMARK(BM_ClockTextInZone);

}  // namespace

BENCHMARK_MAIN();
