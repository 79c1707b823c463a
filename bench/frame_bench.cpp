// Frame cost of the UI: one full frame (200 x 60, depth 50 per side with contributors, 200 trades,
// 300 prices, chart on) taken from the shared cells, rendered into the cell buffer and diffed
// against the previous frame, as the terminal does before writing the changed cells; then the same
// frame with the heatmap in the chart's place over a full 30 minutes of history (goal: 300 us).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/heatmap_history.hpp"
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

// Renders and diffs frames of `state` as the terminal does; `before` runs ahead of each frame.
template <class Before>
void frames(benchmark::State& bench, tui::TuiState& state, Before before) {
  const term::Rect screen{0, 0, 200, 60};
  term::Buffer current(screen), previous(screen);
  std::vector<term::CellChange> changes;
  for (auto _ : bench) {
    before();
    current.reset();
    tui::draw_frame(state, tui::NormalMode{}, current);
    changes.clear();
    term::diff(previous, current, changes);
    std::swap(current, previous);
    benchmark::DoNotOptimize(changes.data());
  }
  bench.counters["changed_cells"] = static_cast<double>(changes.size());
}

// One book change: the best bid's first row gets a new size.
auto book_change(tui::TuiState& state) {
  return [&state, tick = std::int64_t{0}]() mutable {
    state.cells.book->lock()->apply_update(
        {"NSDQ", 100.00, 100 + (++tick % 50), 0, book::Side::Bid, book::DepthOperation::Update});
  };
}

// A book change every frame: aggregation and the metrics update run each time (the busy case).
void BM_FullFrameRenderAndDiff(benchmark::State& bench) {
  tui::TuiState state = full_state();
  frames(bench, state, book_change(state));
}
BENCHMARK(BM_FullFrameRenderAndDiff)->Unit(benchmark::kMicrosecond);

// A static book: what every idle redraw (10 per second) costs.
void BM_IdleFrameRenderAndDiff(benchmark::State& bench) {
  tui::TuiState state = full_state();
  frames(bench, state, [] {});
}
BENCHMARK(BM_IdleFrameRenderAndDiff)->Unit(benchmark::kMicrosecond);

// 30 minutes of one-second columns: every second a few sizes change (a wall comes and goes every two
// minutes) and a few trades print around the touch, as the forwarders would have recorded them.
void fill_heatmap(tui::TuiState& state) {
  auto book = state.cells.book->lock();  // book first, then the history
  auto history = state.cells.heatmap->lock();
  constexpr std::int64_t k_start = 1'765'000'000;
  for (std::int64_t s = 0; s < static_cast<std::int64_t>(heatmap::History::k_seconds); ++s) {
    const std::int64_t time_us = (k_start + s) * 1'000'000;
    history->advance(time_us, *book);
    for (std::int32_t level = 0; level < 10; ++level) {
      const std::int32_t position = level * 3 + static_cast<std::int32_t>(s % 3);
      const bool wall = level == 4 && s % 120 < 40;
      book->apply_update({"ARCA", 100.00 - 0.01 * level, wall ? 60'000 : 100 + (s * 37 + level * 11) % 900,
                          position, book::Side::Bid, book::DepthOperation::Update});
      book->apply_update({"ARCA", 100.01 + 0.01 * level, 120 + (s * 53 + level * 7) % 800, position,
                          book::Side::Ask, book::DepthOperation::Update});
    }
    for (int t = 0; t < 4; ++t) {
      history->add_trade(time_us + t * 200'000, 100.00 + 0.01 * ((s + t) % 4 - 1),
                         100 + (s * 13 + t * 97) % 2'000,
                         t % 2 == 0 ? heatmap::Tick::Up : heatmap::Tick::Down);
    }
  }
}

// The busy case with the heatmap in the chart's place, over a full history, in 256 colours.
void BM_HeatmapFrameRenderAndDiff(benchmark::State& bench) {
  tui::TuiState state = full_state();
  fill_heatmap(state);
  state.view.heatmap.shown = true;
  state.view.colors = term::ColorSupport::Palette256;
  frames(bench, state, book_change(state));
}
BENCHMARK(BM_HeatmapFrameRenderAndDiff)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
