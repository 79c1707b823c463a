#include "tui/tui.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <variant>
#include <vector>

#include "term/terminal.hpp"
#include "tui/frame.hpp"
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

}  // namespace

void draw_frame(TuiState& state, FrameMemory& memory, const Mode& mode, term::Buffer& buffer) {
  auto& cells = state.cells;
  // The guards below are released in reverse order at the end of the frame: price history,
  // company information, trades, book. Every other cell is locked only for its copy.
  const auto book = cells.book->lock();
  const std::size_t depth = cells.depth->load();
  const bool connected = cells.connected->load();
  const auto trades = cells.trades->lock();
  const double volume = cells.volume->get();
  const double vwap = cells.vwap->get();
  const auto company = cells.company_info->lock();
  const double luld_upper = cells.luld_upper->get();
  const double luld_lower = cells.luld_lower->get();
  const bool luld_connected = cells.luld_connected->load();
  const bool luld_enabled = cells.luld_enabled->load();
  const std::string luld_failure =
      luld_connected || !cells.luld_failure ? std::string() : cells.luld_failure->get();

  const auto bids = book::L2Book::aggregate(book->bids, depth, true);
  const auto asks = book::L2Book::aggregate(book->asks, depth, false);
  if (book->update_count != memory.seen_update_count) {
    memory.seen_update_count = book->update_count;
    memory.metrics = cells.metrics->lock()->update(bids, asks, book->best_bid());
  }

  const bool chart_enabled = cells.chart_enabled->load();
  const auto price_history = cells.price_history->lock();
  const std::string status = cells.status->get();
  const std::string feed_failure =
      connected || !cells.feed_failure ? std::string() : cells.feed_failure->get();
  std::optional<ReplayView> replay;
  if (cells.replay) {
    const auto& control = *cells.replay;
    replay = ReplayView{control.speed.load(),       control.paused.load(),  control.finished.load(),
                        control.position_us.load(), control.percent.load(), control.stop_reason.get()};
  }
  const std::string recording_error = cells.recording_error ? cells.recording_error->get() : std::string();

  const FrameInputs frame{
      .book = *book,
      .depth = depth,
      .connected = connected,
      .bids = bids,
      .asks = asks,
      .volume = volume,
      .vwap = vwap,
      .luld_upper = luld_upper,
      .luld_lower = luld_lower,
      .metrics = memory.metrics,
      .trades = *trades,
      .company = *company,
      .luld_connected = luld_connected,
      .luld_enabled = luld_enabled,
      .chart_enabled = chart_enabled,
      .price_history = *price_history,
      .status = status,
      .feed_failure = feed_failure,
      .feed_retries = cells.feed_retries,
      .luld_failure = luld_failure,
      .replay = replay ? &*replay : nullptr,
      .recording_error = recording_error,
      .settings_warning = state.settings_warning,
  };
  render_screen(frame, buffer.area(), buffer);
  render_overlay(mode, buffer.area(), buffer, replay.has_value());
}

namespace {

// The event loop; returns the outcome or throws the terminal's error.
TuiAction event_loop(term::Terminal& terminal, TuiState& state, const SettingsSaver& save) {
  FrameMemory memory;
  Mode mode = NormalMode{};
  FrameWait wait;
  for (;;) {
    terminal.draw([&](term::Buffer& buffer) { draw_frame(state, memory, mode, buffer); });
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
  term::Terminal terminal;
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
