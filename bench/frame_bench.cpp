// Frame cost of the UI: one full frame (200 x 60, depth 50 per side with contributors, 200 trades,
// 300 prices, chart on) taken from the shared cells, rendered into the cell buffer and diffed
// against the previous frame, as the terminal does before writing the changed cells.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/run_state.hpp"
#include "term/buffer.hpp"
#include "tui/tui.hpp"

namespace {

using namespace depthwarden;

tui::TuiState full_state() {
  tui::TuiState state;
  state.depth_rows = 50;
  state.cells = feed::make_run_state("AAPL", 50, {.luld = true, .chart = true});
  state.cells.connected->store(true);
  state.cells.luld_connected->store(true);
  {
    auto book = state.cells.book->lock();
    const char* makers[] = {"NSDQ", "ARCA", "EDGX"};
    std::int32_t position = 0;
    for (int level = 0; level < 50; ++level) {
      for (int maker = 0; maker < 3; ++maker) {
        book->apply_update({makers[maker], 100.00 - 0.01 * level, 100 + 10 * level + maker, position,
                            book::Side::Bid, book::DepthOperation::Insert});
        book->apply_update({makers[maker], 100.01 + 0.01 * level, 120 + 7 * level + maker, position,
                            book::Side::Ask, book::DepthOperation::Insert});
        ++position;
      }
    }
  }
  for (int i = 0; i < 200; ++i) {
    feed::append_trade(*state.cells.trades, feed::TradeUpdate{"10:00:" + std::to_string(10 + i % 50), "NSDQ",
                                                              100 + std::sin(i) * 0.5, 100 + i});
  }
  for (int i = 0; i < 300; ++i) feed::append_price(*state.cells.price_history, 100 + std::sin(i * 0.1) * 2);
  state.cells.volume->set(12'345'678);
  state.cells.vwap->set(100.02);
  state.cells.luld_upper->set(105);
  state.cells.luld_lower->set(95);
  state.cells.company_info->set(feed::CompanyInfo{"Apple Inc", "Technology", "Computers"});
  return state;
}

// A book change every frame: aggregation and the metrics update run each time (the busy case).
void BM_FullFrameRenderAndDiff(benchmark::State& bench) {
  tui::TuiState state = full_state();
  const term::Rect screen{0, 0, 200, 60};
  term::Buffer current(screen), previous(screen);
  std::vector<term::CellChange> changes;
  std::int64_t tick = 0;
  for (auto _ : bench) {
    state.cells.book->lock()->apply_update(
        {"NSDQ", 100.00, 100 + (++tick % 50), 0, book::Side::Bid, book::DepthOperation::Update});
    current.reset();
    tui::draw_frame(state, tui::NormalMode{}, current);
    changes.clear();
    term::diff(previous, current, changes);
    std::swap(current, previous);
    benchmark::DoNotOptimize(changes.data());
  }
  bench.counters["changed_cells"] = static_cast<double>(changes.size());
}
BENCHMARK(BM_FullFrameRenderAndDiff)->Unit(benchmark::kMicrosecond);

// A static book: what every idle redraw (10 per second) costs.
void BM_IdleFrameRenderAndDiff(benchmark::State& bench) {
  tui::TuiState state = full_state();
  const term::Rect screen{0, 0, 200, 60};
  term::Buffer current(screen), previous(screen);
  std::vector<term::CellChange> changes;
  for (auto _ : bench) {
    current.reset();
    tui::draw_frame(state, tui::NormalMode{}, current);
    changes.clear();
    term::diff(previous, current, changes);
    std::swap(current, previous);
    benchmark::DoNotOptimize(changes.data());
  }
  bench.counters["changed_cells"] = static_cast<double>(changes.size());
}
BENCHMARK(BM_IdleFrameRenderAndDiff)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
