#pragma once
// The book panel: status, warning, company, metrics, volume and LULD lines, the two-sided price
// ladder with size bars and contributor breakdown, and the key reminder.

#include <string>
#include <vector>

#include "term/buffer.hpp"
#include "term/widgets.hpp"
#include "tui/frame.hpp"

namespace depthwarden::tui {

// The panel's lines, top to bottom, before cutting to the panel's size.
std::vector<term::Line> book_panel_lines(const FrameInputs& frame);
void render_book_panel(const FrameInputs& frame, term::Rect area, term::Buffer& buffer);

// The replay line under the status line, and its speed text ("4×", "1/2×", "max").
term::Line replay_line(const ReplayView& replay);
std::string speed_text(double speed);

// "1.5M", "12K", "999".
std::string volume_text(double volume);

}  // namespace depthwarden::tui
