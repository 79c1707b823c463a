#pragma once
// The boxes drawn over the centre of the screen in the Help, Settings, SymbolInput, MarkInput and
// SectionPick modes.

#include <cstdint>

#include "term/buffer.hpp"
#include "tui/state.hpp"

namespace depthwarden::tui {

// Where a box of nominal size w x h goes on `screen`: centred, cut to the screen.
term::Rect centered_box(term::Rect screen, std::uint16_t width, std::uint16_t height);
// Clears the box's area and draws the overlay of `mode` (nothing in Normal).
// While replaying, the key help lists the replay keys and says that / and o are off.
// The section list of a replay reads `replay`'s sections.
void render_overlay(const Mode& mode, term::Rect screen, term::Buffer& buffer, bool replaying = false,
                    const feed::ReplayControl* replay = nullptr);

}  // namespace depthwarden::tui
