#pragma once
// The interactive front end of one symbol run: takes over the terminal, redraws the screen from the
// run's shared cells at least every 100 ms and after every key, and returns what the runner does next.

#include "term/buffer.hpp"
#include "tui/keys.hpp"
#include "tui/state.hpp"

namespace depthwarden::tui {

// One frame: takes a snapshot of the run's cells (FrameSnapshot: the book aggregated to the display
// depth, the metrics updated when the book's update counter moved since the view state saw it), lets
// their locks go, and renders the screen and the overlay of `mode` into `buffer`.
void draw_frame(TuiState& state, const Mode& mode, term::Buffer& buffer);

// Runs the UI on the calling thread until an outcome. Throws term::TerminalError carrying the
// message of the terminal operation that failed; the terminal is restored on every path.
TuiAction run(TuiState state, const SettingsSaver& save = save_settings_file);

}  // namespace depthwarden::tui
