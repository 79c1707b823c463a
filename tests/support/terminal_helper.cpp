// depthwarden-terminal-helper OUT_FILE: the program the backend's tmux tests run inside tmux. It draws
// a known screen with the real backend, then appends every decoded event to OUT_FILE until Ctrl+c,
// restores the terminal and says so. Ctrl+z suspends, and the helper says when it is back.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <variant>

#include "term/terminal.hpp"
#include "term/widgets.hpp"

namespace {

using namespace depthwarden::term;
using namespace std::chrono_literals;

// Drawn at start, after each resize and after a suspend; the tmux tests compare rows, columns and
// colours exactly, so a change here must be matched there.
void draw_known_screen(Buffer& buffer) {
  // Each of the two wide characters fills two columns, so "end" starts at column 11.
  buffer.set_string(0, 0, "Hello 世界 end", Style{});
  buffer.set_string(0, 1, "green", fg(Color::Green));
  buffer.set_string(6, 1, "bold", fg(Color::White).with_bold());
  buffer.set_string(11, 1, "dark", fg(Color::DarkGray));
  buffer.set_string(0, 2, "█─│⚠▲▼⣿", fg(Color::Cyan));
  Block{" Box ", fg(Color::Yellow).with_bold(), fg(Color::Gray)}.render(Rect{0, 4, 12, 3}, buffer);
  buffer.set_string(0, 8, "blue", bg(Color::Blue));
  buffer.set_string(5, 8, "ramp", fg(palette(196)).with_bg(palette(236)));
  buffer.set_string(0, 10, "rev", Style{}.with_reverse());
  buffer.set_string(4, 10, "stale", fg(Color::Gray).with_dim());
  const Rect area = buffer.area();
  // Marks the last cell, column 79 of row 23 at 80x24, so a test can tell that a redraw used the
  // new size.
  buffer.set_string(area.right() - 1, area.bottom() - 1, "Z", fg(Color::Red));
}

const char* colours_name(ColorSupport colours) {
  switch (colours) {
    case ColorSupport::Palette256:
      return "256";
    case ColorSupport::Named:
      return "named";
    default:
      return "none";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: depthwarden-terminal-helper OUT_FILE\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::app);
  // Written first so that tests can signal this process; std::endl flushes each line at once for
  // the tests polling the file.
  out << "pid " << ::getpid() << std::endl;
  Terminal terminal;
  terminal.draw(draw_known_screen);
  const Rect size = terminal.size();
  // Comes after the first draw, since the test fixture waits for "ready" before it sends keys.
  out << "ready " << size.width << "x" << size.height << " colours " << colours_name(terminal.color_support())
      << std::endl;
  for (;;) {
    const auto event = terminal.poll_event(100ms);
    if (!event) continue;
    // Also arrives when the process continues after an outside SIGTSTP, even with the size
    // unchanged, so it must redraw.
    if (std::holds_alternative<ResizeEvent>(*event)) {
      terminal.draw(draw_known_screen);
      out << "Resize " << terminal.size().width << "x" << terminal.size().height << std::endl;
      continue;
    }
    if (const auto* paste = std::get_if<PasteEvent>(&*event)) {
      out << "paste [" << paste->text << "]" << std::endl;
      continue;
    }
    const auto& key = std::get<KeyEvent>(*event);
    out << "key " << key.describe() << std::endl;
    // Checked after the key is logged, so Ctrl+c itself appears in the file.
    if (key == KeyEvent::character(U'c', k_ctrl)) break;
    if (key == KeyEvent::character(U'z', k_ctrl)) {
      terminal.suspend();
      terminal.draw(draw_known_screen);
      out << "resumed" << std::endl;
    }
  }
  // Restores before reporting; a run ended by a signal never writes "restored".
  terminal.restore();
  out << "restored" << std::endl;
  return 0;
}
