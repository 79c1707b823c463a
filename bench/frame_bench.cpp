// Frame cost of the UI: one full frame (200 x 60, depth 50 per side with contributors, 200 trades,
// 300 prices, chart on) taken from the shared cells, rendered into the cell buffer and diffed
// against the previous frame, as the terminal does before writing the changed cells; then the same
// frame with the heatmap in the chart's place over a full 30 minutes of history (goal: 300 us), and with
// the order flow's profile and ladder column beside it (goal: 300 us).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/heatmap_history.hpp"
#include "core/run_state.hpp"
#include "frame_state.hpp"
#include "term/buffer.hpp"
#include "tui/tui.hpp"

namespace {

using namespace depthwarden;
using bench_frame::fill_heatmap;
using bench_frame::full_state;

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

// The busy case with the heatmap in the chart's place, over a full history, in 256 colours.
void BM_HeatmapFrameRenderAndDiff(benchmark::State& bench) {
  tui::TuiState state = full_state();
  fill_heatmap(state);
  state.view.heatmap.shown = true;
  state.view.colors = term::ColorSupport::Palette256;
  frames(bench, state, book_change(state));
}
BENCHMARK(BM_HeatmapFrameRenderAndDiff)->Unit(benchmark::kMicrosecond);

// The same with order flow shown: the volume profile beside the heatmap (over its window, then over the
// session) and the ladder's volume column (goal: 300 us).
void BM_OrderFlowFrameRenderAndDiff(benchmark::State& bench) {
  tui::TuiState state = full_state();
  fill_heatmap(state);
  state.view.heatmap.shown = true;
  state.view.flow.ladder_volume = true;
  state.view.flow.session_span = bench.range(0) != 0;
  state.view.colors = term::ColorSupport::Palette256;
  frames(bench, state, book_change(state));
}
BENCHMARK(BM_OrderFlowFrameRenderAndDiff)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
