#pragma once
// Cell styles: a foreground and a background colour, each a palette entry or the terminal's own, and the
// bold attribute. Palette entries 0-15 are the 16 named colours every colour terminal has; 16-255 are the
// 256-colour palette's 6x6x6 colour cube and grey ramp, which the backend draws as the nearest named
// colour on a terminal of 8 or 16 colours. Reverse video (foreground and background swapped) marks a text
// field's cursor: like bold, it shows without colours too. The dim attribute marks data that is not live
// where there are no colours to gray it (a terminal with colours draws the style's colour alone).

#include <cstdint>
#include <optional>

namespace depthwarden::term {

// Palette entries by index (0-7 normal, 8-15 bright); any index up to 255 is an entry (see palette()).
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
};

// The entry of the 256-colour palette with this index.
constexpr Color palette(std::uint8_t index) {
  return static_cast<Color>(index);
}

// How many colours the terminal draws: none (NO_COLOR, or a terminal without colours), the 8 or 16 named
// ones, or the whole 256-colour palette.
enum class ColorSupport : std::uint8_t { None, Named, Palette256 };

// Three bytes, so that a cell stays at 16: the two colour indices and a flags byte. A colour that is not
// set keeps a zero index, so that equal styles have equal bytes.
class Style {
 public:
  constexpr Style() = default;

  // The colours; empty: the terminal's own.
  constexpr std::optional<Color> fg() const { return colour(fg_, k_has_fg); }
  constexpr std::optional<Color> bg() const { return colour(bg_, k_has_bg); }
  constexpr bool bold() const { return (flags_ & k_bold) != 0; }
  constexpr bool reverse() const { return (flags_ & k_reverse) != 0; }
  constexpr bool dim() const { return (flags_ & k_dim) != 0; }

  constexpr Style with_fg(Color color) const {
    Style style = *this;
    style.fg_ = static_cast<std::uint8_t>(color);
    style.flags_ |= k_has_fg;
    return style;
  }
  constexpr Style with_bg(Color color) const {
    Style style = *this;
    style.bg_ = static_cast<std::uint8_t>(color);
    style.flags_ |= k_has_bg;
    return style;
  }
  constexpr Style with_bold() const {
    Style style = *this;
    style.flags_ |= k_bold;
    return style;
  }
  constexpr Style with_reverse() const {
    Style style = *this;
    style.flags_ |= k_reverse;
    return style;
  }

  constexpr Style with_dim() const {
    Style style = *this;
    style.flags_ |= k_dim;
    return style;
  }

  friend constexpr bool operator==(const Style&, const Style&) = default;

 private:
  static constexpr std::uint8_t k_bold = 1, k_has_fg = 2, k_has_bg = 4, k_reverse = 8, k_dim = 16;

  constexpr std::optional<Color> colour(std::uint8_t index, std::uint8_t flag) const {
    if ((flags_ & flag) == 0) return std::nullopt;
    return static_cast<Color>(index);
  }

  std::uint8_t fg_ = 0;
  std::uint8_t bg_ = 0;
  std::uint8_t flags_ = 0;
};
static_assert(sizeof(Style) == 3);

constexpr Style fg(Color color) {
  return Style{}.with_fg(color);
}
constexpr Style bg(Color color) {
  return Style{}.with_bg(color);
}

}  // namespace depthwarden::term
