#pragma once
// The frame the UI benchmarks draw: 200 x 60 worth of a busy book (depth 50 per side with three
// contributors a level), 200 trades, 300 prices, LULD, volume and company; and a full heatmap history.

#include <cmath>
#include <cstdint>
#include <string>

#include "core/heatmap_history.hpp"
#include "core/run_state.hpp"
#include "tui/tui.hpp"

namespace depthwarden::bench_frame {

using namespace depthwarden;

// The first second of the heatmap history fill_heatmap writes.
inline constexpr std::int64_t k_heatmap_start_second = 1'765'000'000;

inline tui::TuiState full_state() {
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

// 30 minutes of one-second columns: every second a few sizes change (a wall comes and goes every two
// minutes) and a few trades print around the touch, as the forwarders would have recorded them.
inline void fill_heatmap(tui::TuiState& state) {
  auto book = state.cells.book->lock();  // book first, then the history
  auto history = state.cells.heatmap->lock();
  for (std::int64_t s = 0; s < static_cast<std::int64_t>(heatmap::History::k_seconds); ++s) {
    const std::int64_t time_us = (k_heatmap_start_second + s) * 1'000'000;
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
                         t % 2 == 0 ? heatmap::Tick::Up : heatmap::Tick::Down,
                         t % 2 == 0 ? flow::Aggressor::Bought : flow::Aggressor::Sold);
    }
  }
}

}  // namespace depthwarden::bench_frame
