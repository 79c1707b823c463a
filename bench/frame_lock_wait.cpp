// How long the depth forwarder waits for the book's lock while the UI draws: a writer thread applies
// book updates at the firehose (batches of 64 under one lock, as the depth forwarder takes them, the
// heatmap's second closed before each) while the UI thread draws real frames (200 x 60, depth 50 per
// side with contributors, 200 trades, 300 prices) every 10 ms through draw_frame, with the chart and then
// with the heatmap over a full history in its place. Prints the writer's longest and 99th-percentile
// wait for the lock and the frames' mean time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/heatmap_history.hpp"
#include "core/run_state.hpp"
#include "frame_state.hpp"
#include "term/buffer.hpp"
#include "tui/tui.hpp"

namespace {

using namespace depthwarden;
using Clock = std::chrono::steady_clock;
using bench_frame::fill_heatmap;
using bench_frame::full_state;

constexpr int k_batch = 64;
constexpr auto k_run = std::chrono::seconds(3);
constexpr auto k_frame_gap = std::chrono::milliseconds(10);

struct Figures {
  std::vector<double> waits_us;
  double frame_us = 0;
  std::size_t frames = 0;
};

// The writer: batches of updates to sizes at the touch, as fast as it goes, timing each lock taken.
void write_book(tui::TuiState& state, const std::atomic<bool>& stop, std::vector<double>& waits_us) {
  std::int64_t time_us =
      (bench_frame::k_heatmap_start_second + static_cast<std::int64_t>(heatmap::History::k_seconds)) *
      1'000'000;
  std::int64_t tick = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    const auto asked = Clock::now();
    auto book = state.cells.book->lock();
    waits_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - asked).count());
    for (int i = 0; i < k_batch; ++i, ++tick) {
      time_us += 50;  // 20 000 updates per second of market time
      state.cells.heatmap->lock()->advance(time_us, *book);
      book->apply_update({"NSDQ", 100.00 - 0.01 * static_cast<double>(tick % 10), 100 + tick % 500,
                          static_cast<std::int32_t>(tick % 10) * 3, book::Side::Bid,
                          book::DepthOperation::Update});
    }
  }
}

Figures measure(tui::TuiState& state) {
  Figures figures;
  figures.waits_us.reserve(8'000'000);
  std::atomic<bool> stop{false};
  std::thread writer([&] { write_book(state, stop, figures.waits_us); });
  term::Buffer buffer(term::Rect{0, 0, 200, 60});
  double total_us = 0;
  const auto end = Clock::now() + k_run;
  while (Clock::now() < end) {
    const auto started = Clock::now();
    buffer.reset();
    tui::draw_frame(state, tui::NormalMode{}, buffer);
    total_us += std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    ++figures.frames;
    std::this_thread::sleep_for(k_frame_gap);
  }
  stop.store(true);
  writer.join();
  figures.frame_us = total_us / static_cast<double>(figures.frames);
  return figures;
}

void report(const char* name, Figures figures) {
  auto& waits = figures.waits_us;
  std::sort(waits.begin(), waits.end());
  const double p99 = waits[waits.size() * 99 / 100];
  const double p9999 = waits[waits.size() * 9999 / 10000];
  std::printf(
      "%-8s book lock wait: max %8.1f us  p99.99 %7.1f us  p99 %6.2f us  (%zu batches)  frame %7.1f us"
      " (%zu frames)\n",
      name, waits.back(), p9999, p99, waits.size(), figures.frame_us, figures.frames);
}

}  // namespace

int main() {
  tui::TuiState chart = full_state();
  report("chart", measure(chart));
  tui::TuiState heatmap = full_state();
  fill_heatmap(heatmap);
  heatmap.view.heatmap.shown = true;
  report("heatmap", measure(heatmap));
  return 0;
}
