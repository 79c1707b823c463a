#include "tui/tui.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "term/terminal.hpp"
#include "tui/frame_snapshot.hpp"
#include "tui/overlays.hpp"
#include "tui/screen.hpp"

namespace depthwarden::tui {

namespace {

constexpr std::chrono::milliseconds k_input_wait{100};
constexpr std::chrono::milliseconds k_replay_glance{10};

// The wait for input between two frames: one frame's time, except around the end of a replay. While a
// replay runs, the wait looks at it every 10 ms and ends when the replay has, so its last state is drawn
// at once rather than up to a frame later (at --speed 0 a replay often ends early in a frame). The two
// frames after that come 10 ms apart too, for records the forwarders were still applying.
class FrameWait {
 public:
  std::optional<term::Event> next(term::Terminal& terminal, const TuiState& state) {
    const feed::ReplayControl* replay = state.cells.replay.get();
    if (replay != replay_) {  // a new run (a recording's next section) brings its own control
      replay_ = replay;
      end_frames_ = 2;
    }
    if (replay_ == nullptr || end_frames_ == 0) return terminal.poll_event(k_input_wait);
    if (replay_->finished.load()) {
      --end_frames_;
      return terminal.poll_event(k_replay_glance);
    }
    for (auto waited = std::chrono::milliseconds(0); waited < k_input_wait; waited += k_replay_glance) {
      if (auto event = terminal.poll_event(k_replay_glance)) return event;
      if (replay_->finished.load()) break;
    }
    return std::nullopt;
  }

 private:
  const feed::ReplayControl* replay_ = nullptr;
  int end_frames_ = 0;
};

// The symbols of this program's runs, newest first, each once; ↑ in the symbol box goes back through
// them. Only the UI thread touches it.
std::vector<std::string>& session_symbols() {
  static std::vector<std::string> symbols;
  return symbols;
}

void remember_symbol(const std::string& symbol) {
  auto& symbols = session_symbols();
  if (symbol.empty()) return;
  std::erase(symbols, symbol);
  symbols.insert(symbols.begin(), symbol);
}

}  // namespace

void draw_frame(TuiState& state, const Mode& mode, term::Buffer& buffer) {
  const FrameSnapshot frame(state, right_column_width_bound(buffer.area()));
  render_screen(frame.inputs(), state.view, buffer.area(), buffer);
  render_overlay(mode, buffer.area(), buffer, frame.replaying(), state.cells.replay.get());
}

namespace {

// The event loop; returns the outcome or throws the terminal's error.
TuiAction event_loop(term::Terminal& terminal, TuiState& state, const SettingsSaver& save) {
  Mode mode = NormalMode{};
  if (!state.start_error.empty()) {
    open_settings(mode, state);
    std::get<SettingsMode>(mode).error = state.start_error;
  }
  FrameWait wait;
  for (;;) {
    terminal.draw([&](term::Buffer& buffer) { draw_frame(state, mode, buffer); });
    const auto event = wait.next(terminal, state);
    if (!event) continue;
    if (const auto* paste = std::get_if<term::PasteEvent>(&*event)) {
      handle_paste(mode, paste->text);
      continue;
    }
    const auto* key = std::get_if<term::KeyEvent>(&*event);
    if (key == nullptr) continue;  // a resize takes effect at the next frame
    if (auto outcome = handle_key(mode, state, *key, save)) return *outcome;
  }
}

}  // namespace

TuiAction run(TuiState state, const SettingsSaver& save) {
  remember_symbol(state.cells.book->lock()->symbol);
  state.symbol_history = session_symbols();
  term::Terminal terminal;
  state.view.colors = terminal.color_support();
  state.suspend = [&terminal] { terminal.suspend(); };
  std::optional<TuiAction> outcome;
  std::exception_ptr error;
  try {
    outcome = event_loop(terminal, state, save);
  } catch (...) {
    error = std::current_exception();
  }
  terminal.restore();  // a restore error replaces the outcome or the loop's error
  if (error) std::rethrow_exception(error);
  return *outcome;
}

}  // namespace depthwarden::tui
