// The direct feed's hot path on one core: TWS market-depth frames (MARKET_DEPTH_L2, ~60 bytes) cut out
// of a byte buffer, decoded, converted and run through the row-shift translation into the book's
// position-keyed updates. items_per_second is TWS messages per second.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "broker/conversions.hpp"
#include "broker/tws/messages.hpp"
#include "broker/tws/wire.hpp"

namespace {

using namespace depthwarden;

// A TWS-like depth stream: a 10-row book per side built by inserts, then updates (70 %), and
// insert/delete pairs that shift rows (30 %).
std::string depth_stream(std::size_t messages) {
  std::mt19937 rng(7);
  const char* makers[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "DRCTEDGE"};
  std::string out;
  auto row = [&](int position, int operation, int side, double price, double size) {
    tws::FieldWriter w;
    w.text("13")
        .text("1")
        .integer(2)
        .integer(position)
        .text(makers[rng() % 7])
        .integer(operation)
        .integer(side);
    w.decimal(price).decimal(size).text("1");
    out += std::move(w).finish();
  };
  for (int side = 0; side < 2; ++side) {
    for (int p = 0; p < 10; ++p) row(p, 0, side, side == 0 ? 343.85 + p * 0.01 : 343.84 - p * 0.01, 100);
  }
  for (std::size_t i = 20; i < messages; ++i) {
    const int side = static_cast<int>(rng() % 2);
    const int p = static_cast<int>(rng() % 10);
    const double price = side == 0 ? 343.85 + p * 0.01 : 343.84 - p * 0.01;
    if (rng() % 10 < 7) {
      row(p, 1, side, price, 100.0 * (1 + rng() % 40));
    } else if (i % 2 == 0) {
      row(p, 0, side, price, 100.0 * (1 + rng() % 40));
    } else {
      row(p, 2, side, 0, 0);
    }
  }
  return out;
}

void BM_TwsDepthDecodeAndTranslate(benchmark::State& state) {
  const std::size_t messages = 100'000;
  const std::string bytes = depth_stream(messages);
  std::vector<book::DepthUpdate> out;
  out.reserve(4096);
  tws::Message message;
  ibkr::L2Row row;
  for (auto _ : state) {
    tws::FrameReader reader;
    ibkr::RowLists lists(10);
    // Socket-sized reads, as the connection's reader does.
    for (std::size_t at = 0; at < bytes.size(); at += 64 * 1024) {
      reader.append(std::string_view(bytes).substr(at, 64 * 1024));
      while (auto payload = reader.next()) {
        tws::decode(*payload, 187, message);
        row.position = message.position;
        row.market_maker = message.market_maker;
        row.operation = message.operation;
        row.side = message.side;
        row.price = message.price;
        row.size = message.size;
        lists.apply(ibkr::convert_depth_l2(row), out);
        if (out.size() > 4000) out.clear();
      }
    }
    benchmark::DoNotOptimize(out.data());
    out.clear();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes/msg"] = static_cast<double>(bytes.size()) / messages;
}
BENCHMARK(BM_TwsDepthDecodeAndTranslate)->Unit(benchmark::kMillisecond);

// The frame cutting alone, for comparison.
void BM_TwsFrameCutOnly(benchmark::State& state) {
  const std::size_t messages = 100'000;
  const std::string bytes = depth_stream(messages);
  for (auto _ : state) {
    tws::FrameReader reader;
    std::size_t frames = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 64 * 1024) {
      reader.append(std::string_view(bytes).substr(at, 64 * 1024));
      while (reader.next()) ++frames;
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages));
}
BENCHMARK(BM_TwsFrameCutOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
