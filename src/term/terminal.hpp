#pragma once
// The full-screen terminal: raw mode, the alternate screen, a hidden cursor, bracketed paste,
// changed-cell output of finished frames and decoded input events. Backed by ncursesw for the set-up and the
// input; a frame's changed cells go out as the terminfo entry's escape sequences in one write. Nothing else
// includes curses.
//
// One Terminal may exist at a time and it must be used from one thread. The terminal is restored
// by restore(), by the destructor (on every other exit path, including exceptions) and by a
// handler of SIGTERM, SIGHUP and SIGINT, which restores the terminal and then re-raises the signal. A
// handler of SIGTSTP restores it too and stops the program; once continued (fg), the screen is taken
// again at the next poll_event, which says so with a ResizeEvent.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "term/buffer.hpp"
#include "term/event.hpp"
#include "term/geometry.hpp"
#include "term/style.hpp"

namespace depthwarden::term {

// A failed terminal operation; the message names the operation.
class TerminalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a full-screen UI can be drawn here: standard output must be a terminal whose type (TERM)
// can address the cursor. Throws TerminalError with the reason when not; opens nothing.
void require_drawable_terminal();

class Terminal {
 public:
  // Raw mode, alternate screen, hidden cursor, bracketed paste, default colours, cleared screen. With
  // NO_COLOR set and not empty no colour is ever drawn (no-color.org); bold still is.
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Turns bracketed paste off, leaves raw mode and the alternate screen and shows the cursor. Later
  // calls do nothing.
  void restore();

  // The current size of the terminal.
  Rect size() const;
  // How many colours a frame's styles are drawn with: none under NO_COLOR, and otherwise what the
  // terminal's entry says (its "colors").
  ColorSupport color_support() const;

  // Renders one frame: `render` draws the whole screen into a blank buffer of the current size;
  // then only the cells that differ from the previous frame are written to the terminal.
  template <class Render>
  void draw(Render&& render) {
    Buffer& buffer = begin_frame();
    render(buffer);
    end_frame();
  }

  // Gives the terminal back to the shell and stops the program, as Ctrl+z does in other full-screen
  // programs; returns once the program is continued, with the screen taken again and cleared. The next
  // frame is drawn whole.
  void suspend();

  // Waits up to `timeout` for one input event. A paste comes whole, as one PasteEvent.
  std::optional<Event> poll_event(std::chrono::milliseconds timeout);

 private:
  void clear_after_resize();
  void take_screen_again();
  PasteEvent read_paste();
  KeyEvent read_escape();
  Buffer& begin_frame();
  void end_frame();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  Buffer current_;
  Buffer previous_;
  std::vector<CellChange> changes_;
};

}  // namespace depthwarden::term
