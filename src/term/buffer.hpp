#pragma once
// The off-screen cell buffer every frame is rendered into, and the diff that tells the backend
// which cells changed since the previous frame.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "term/geometry.hpp"
#include "term/style.hpp"

namespace depthwarden::term {

// One screen cell: the UTF-8 text of one column (a character plus any combining marks) and its
// style. A wide character occupies its cell and a continuation cell to its right, whose text is
// empty; the backend never writes continuation cells.
class Cell {
 public:
  // 13 bytes of text and a 3-byte style keep a cell at 16 bytes: one character plus a few combining marks.
  static constexpr std::size_t k_capacity = 13;

  Cell() { bytes_[0] = ' '; }

  // The text ends at its first unused byte (text never holds a zero byte: the buffer draws control
  // characters as U+FFFD), or fills the cell.
  std::string_view text() const {
    const void* end = std::memchr(bytes_.data(), '\0', k_capacity);
    return {bytes_.data(),
            end ? static_cast<std::size_t>(static_cast<const char*>(end) - bytes_.data()) : k_capacity};
  }
  bool is_continuation() const { return bytes_[0] == '\0'; }
  Style style() const { return style_; }

  // Replaces the text (cut to k_capacity bytes at a character boundary by the caller).
  void set_text(std::string_view text);
  // Appends a zero-width mark to the text; false when there is no room.
  bool append(std::string_view mark);
  void set_continuation() { bytes_.fill('\0'); }
  void set_style(Style style) { style_ = style; }
  void reset() { *this = Cell{}; }

  // Unused text bytes are always zero, and so are a style's unused colour bytes: equal cells have equal
  // bytes.
  friend bool operator==(const Cell& a, const Cell& b) { return std::memcmp(&a, &b, sizeof(Cell)) == 0; }

 private:
  std::array<char, k_capacity> bytes_{};
  Style style_{};
};
static_assert(sizeof(Cell) == 16 && std::is_trivially_copyable_v<Cell>);

// Display width of one code point in columns: 0 (combining or format), 1 or 2; -1 for control
// characters, which are never drawn as they are.
int code_point_width(char32_t code_point);
// Display width of UTF-8 text as the buffer would draw it (control characters and invalid bytes
// count as one replacement character each).
std::size_t display_width(std::string_view text);
// The beginning of UTF-8 text that fits `width` columns, in whole characters (with their marks).
std::string cut_to_width(std::string_view text, std::size_t width);
// Text that fits `width` columns: as it is when it does, otherwise its beginning and its end joined by
// "…" (the end gets no more columns than the beginning).
std::string shorten_middle(std::string_view text, std::size_t width);

class Buffer {
 public:
  explicit Buffer(Rect area = {});

  const Rect& area() const { return area_; }
  // Changes the area and blanks every cell.
  void resize(Rect area);
  // Blanks every cell (a blank with default style).
  void reset();
  // In ASCII mode every character outside ASCII is drawn as an ASCII stand-in: borders as + - |, blocks
  // as #, braille dots as ' . :, arrows and signs as look-alikes, anything else as ?. It is for
  // terminals whose locale cannot show more; resize() and reset() keep the mode.
  void set_ascii(bool ascii) { ascii_ = ascii; }
  bool ascii() const { return ascii_; }

  Cell& at(int x, int y) { return cells_[index(x, y)]; }
  const Cell& at(int x, int y) const { return cells_[index(x, y)]; }

  // Draws UTF-8 text from (x, y) towards the right, stopping before column `max_x` and at the
  // buffer's edge; a wide character that does not fit whole is left out. Control characters and
  // invalid bytes are drawn as U+FFFD. Returns the column after the last cell written.
  int set_string(int x, int y, std::string_view text, Style style, int max_x);
  int set_string(int x, int y, std::string_view text, Style style) {
    return set_string(x, y, text, style, area_.right());
  }
  // Sets one cell to a single-column symbol.
  void set_symbol(int x, int y, std::string_view symbol, Style style);
  // Blanks every cell of `rect` (clipped to the buffer) to a space with default style.
  void clear(Rect rect);

  // The text of row y (continuation cells contribute nothing). For tests and debugging.
  std::string line_text(int y) const;
  std::vector<std::string> lines() const;

 private:
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y - area_.y) * area_.width + static_cast<std::size_t>(x - area_.x);
  }
  // Writes one glyph of `width` (1 or 2) columns at (x, y), repairing wide characters it cuts.
  void put(int x, int y, std::string_view glyph, int width, Style style);
  void orphan_neighbours(int x, int y, int width);

  Rect area_;
  std::vector<Cell> cells_;
  bool ascii_ = false;
};

// One cell that differs between two frames.
struct CellChange {
  std::uint16_t x;
  std::uint16_t y;
  const Cell* cell;
};

// Appends to `out` every cell of `next` that must be written to turn `previous` into `next`.
// When the areas differ every cell of `next` is a change. Continuation cells are never listed.
void diff(const Buffer& previous, const Buffer& next, std::vector<CellChange>& out);

}  // namespace depthwarden::term
