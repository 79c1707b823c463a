#pragma once
// The boxes drawn over the centre of the screen in the Help, Settings and SymbolInput modes.

#include <cstdint>

#include "term/buffer.hpp"
#include "tui/state.hpp"

namespace depthwarden::tui {

// Where a box of nominal size w x h goes on `screen`: centred, cut to the screen.
term::Rect centered_box(term::Rect screen, std::uint16_t width, std::uint16_t height);
// Clears the box's area and draws the overlay of `mode` (nothing in Normal).
void render_overlay(const Mode& mode, term::Rect screen, term::Buffer& buffer);

}  // namespace depthwarden::tui
