#pragma once
// The interactive front end of one symbol run: takes over the terminal, redraws the screen from the
// run's shared cells at least every 100 ms and after every key, and returns what the runner does next.

#include <cstdint>

#include "core/metrics.hpp"
#include "term/buffer.hpp"
#include "tui/keys.hpp"
#include "tui/state.hpp"

namespace depthwarden::tui {

// Values the draw step keeps from frame to frame within one call of run().
struct FrameMemory {
  std::uint64_t seen_update_count = 0;  // the book's counter at the last metrics update
  metrics::MetricsSnapshot metrics;     // the snapshot that update returned
};

// One frame: takes the cells' locks in the fixed order (book, trades, volume, VWAP, company, bands,
// price history, status), aggregates the book to the display depth, updates the metrics when the
// book's update counter moved, and renders the screen and the overlay of `mode` into `buffer`.
void draw_frame(TuiState& state, FrameMemory& memory, const Mode& mode, term::Buffer& buffer);

// Runs the UI on the calling thread until an outcome. Throws term::TerminalError carrying the
// message of the terminal operation that failed; the terminal is restored on every path.
TuiAction run(TuiState state, const SettingsSaver& save = save_settings_file);

}  // namespace depthwarden::tui
