#pragma once
// Cell styles: a foreground colour of the terminal's 16-colour palette and the bold attribute.
// No background colours: the terminal's own background always shows.

#include <cstdint>

namespace depthwarden::term {

// Palette entries by index (0-7 normal, 8-15 bright); Reset keeps the terminal's default colour.
enum class Color : std::uint8_t {
  Black = 0,
  Red = 1,
  Green = 2,
  Yellow = 3,
  Blue = 4,
  Magenta = 5,
  Cyan = 6,
  Gray = 7,
  DarkGray = 8,
  LightRed = 9,
  LightGreen = 10,
  LightYellow = 11,
  LightBlue = 12,
  LightMagenta = 13,
  LightCyan = 14,
  White = 15,
  Reset = 255,
};

struct Style {
  Color fg = Color::Reset;
  bool bold = false;

  constexpr Style with_bold() const { return Style{fg, true}; }
  friend constexpr bool operator==(const Style&, const Style&) = default;
};

constexpr Style fg(Color color) {
  return Style{color, false};
}

}  // namespace depthwarden::term
