#include "term/buffer.hpp"

#include <unistr.h>
#include <uniwidth.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace depthwarden::term {

namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";  // U+FFFD

// One decoded code point of UTF-8 text: the bytes to draw, its value (U+FFFD for invalid bytes)
// and how many input bytes it took.
struct Decoded {
  std::string_view bytes;
  char32_t code_point;
  std::size_t advance;
};

Decoded decode_at(std::string_view text, std::size_t offset) {
  const auto* start = reinterpret_cast<const std::uint8_t*>(text.data() + offset);
  if (*start < 0x80) return {text.substr(offset, 1), *start, 1};
  ucs4_t uc = 0;
  const auto length = static_cast<std::size_t>(std::max(1, u8_mbtouc(&uc, start, text.size() - offset)));
  // u8_mbtouc reports U+FFFD for an invalid sequence; draw the stand-in, never the raw bytes.
  if (uc == 0xFFFD) return {k_replacement, 0xFFFD, length};
  return {text.substr(offset, length), static_cast<char32_t>(uc), length};
}

// The ASCII stand-in of a character outside ASCII, for Buffer's ASCII mode.
std::string_view ascii_stand_in(char32_t c) {
  static constexpr std::string_view k_printable =
      " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
  const auto ascii = [](char a) { return k_printable.substr(static_cast<std::size_t>(a - ' '), 1); };
  // Box drawing: straight lines (light, heavy, dashed, double) by direction; every corner and joint a +.
  static constexpr std::u32string_view k_horizontal =
      U"\u2500\u2501\u2504\u2505\u2508\u2509\u254C\u254D\u2550";
  static constexpr std::u32string_view k_vertical = U"\u2502\u2503\u2506\u2507\u250A\u250B\u254E\u254F\u2551";
  if (k_horizontal.find(c) != std::u32string_view::npos) return ascii('-');
  if (k_vertical.find(c) != std::u32string_view::npos) return ascii('|');
  if (c >= 0x2500 && c <= 0x257F) return ascii('+');
  if (c >= 0x2580 && c <= 0x259F) return ascii('#');  // block elements: the size bars
  if (c >= 0x2800 && c <= 0x28FF) {                   // braille: dots in the upper half, the lower or both
    const bool upper = (c & 0x1B) != 0, lower = (c & 0xE4) != 0;
    return ascii(upper && lower ? ':' : upper ? '\'' : lower ? '.' : ' ');
  }
  // The screen's signs: ▲ ▼ ■ ⚠ ⏵ ⏸ × … ◆ Δ
  static constexpr std::u32string_view k_signs =
      U"\u25B2\u25BC\u25A0\u26A0\u23F5\u23F8\u00D7\u2026\u25C6\u0394";
  static constexpr std::string_view k_sign_stand_ins = "^v#!>=x~*D";
  if (const auto i = k_signs.find(c); i != std::u32string_view::npos) return k_sign_stand_ins.substr(i, 1);
  return ascii('?');
}

bool is_ascii(std::string_view glyph) {
  return glyph.size() == 1 && static_cast<unsigned char>(glyph[0]) < 0x80;
}

}  // namespace

void Cell::set_text(std::string_view text) {
  bytes_.fill('\0');
  std::memcpy(bytes_.data(), text.data(), std::min(text.size(), k_capacity));
}

bool Cell::append(std::string_view mark) {
  const std::size_t size = text().size();
  if (size == 0 || size + mark.size() > k_capacity) return false;
  std::memcpy(bytes_.data() + size, mark.data(), mark.size());
  return true;
}

// Bidirectional controls would let text from outside reorder what the terminal shows around it.
bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
         c == 0x061C;
}

int code_point_width(char32_t code_point) {
  if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0)) return -1;
  if (is_bidi_control(code_point)) return -1;
  if (code_point < 0x7F) return 1;
  return uc_width(static_cast<ucs4_t>(code_point), "UTF-8");
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const Decoded decoded = decode_at(text, offset);
    offset += decoded.advance;
    const int w = code_point_width(decoded.code_point);
    width += w < 0 ? 1 : static_cast<std::size_t>(w);
  }
  return width;
}

std::string cut_to_width(std::string_view text, std::size_t width) {
  std::size_t columns = 0, end = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const Decoded decoded = decode_at(text, offset);
    const int w = code_point_width(decoded.code_point);
    columns += w < 0 ? 1 : static_cast<std::size_t>(w);
    if (columns > width) break;
    offset += decoded.advance;
    end = offset;
  }
  return std::string(text.substr(0, end));
}

std::string shorten_middle(std::string_view text, std::size_t width) {
  if (display_width(text) <= width) return std::string(text);
  if (width == 0) return {};
  // The characters with their columns; zero-width marks stay with the character before them.
  struct Glyph {
    std::size_t offset;
    std::size_t size;
    std::size_t columns;
  };
  std::vector<Glyph> glyphs;
  for (std::size_t offset = 0; offset < text.size();) {
    const Decoded decoded = decode_at(text, offset);
    const int w = code_point_width(decoded.code_point);
    if (w == 0 && !glyphs.empty()) {
      glyphs.back().size += decoded.advance;
    } else {
      glyphs.push_back({offset, decoded.advance, w < 0 ? 1u : static_cast<std::size_t>(w)});
    }
    offset += decoded.advance;
  }
  const std::size_t room = width - 1;  // one column for the ellipsis
  const std::size_t tail_room = room / 2;
  std::size_t tail_columns = 0, first_tail = glyphs.size();
  while (first_tail > 0 && tail_columns + glyphs[first_tail - 1].columns <= tail_room) {
    tail_columns += glyphs[--first_tail].columns;
  }
  std::size_t head_columns = 0, head_end = 0;
  while (head_end < first_tail && head_columns + glyphs[head_end].columns <= room - tail_columns) {
    head_columns += glyphs[head_end++].columns;
  }
  const std::size_t head_bytes = head_end == 0 ? 0 : glyphs[head_end - 1].offset + glyphs[head_end - 1].size;
  const std::size_t tail_offset = first_tail == glyphs.size() ? text.size() : glyphs[first_tail].offset;
  std::string shortened(text.substr(0, head_bytes));
  shortened += "…";
  shortened += text.substr(tail_offset);
  return shortened;
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell{});
}

void Buffer::reset() {
  // Every cell becomes the same 16 bytes. Copied as raw bytes the loop turns into wide stores;
  // std::fill with a Cell goes member by member (a quarter of a frame's time at 200x60).
  const Cell blank;
  unsigned char bytes[sizeof(Cell)];
  std::memcpy(bytes, &blank, sizeof(Cell));
  auto* out = reinterpret_cast<unsigned char*>(cells_.data());
  for (std::size_t i = 0; i < cells_.size(); ++i) std::memcpy(out + i * sizeof(Cell), bytes, sizeof(Cell));
}

void Buffer::orphan_neighbours(int x, int y, int width) {
  // Writing over half of a wide character leaves the other half meaningless: blank it.
  if (at(x, y).is_continuation() && x > area_.left()) at(x - 1, y).reset();
  const int after = x + width;
  if (after < area_.right() && at(after, y).is_continuation()) at(after, y).reset();
}

void Buffer::put(int x, int y, std::string_view glyph, int width, Style style) {
  orphan_neighbours(x, y, width);
  Cell& cell = at(x, y);
  cell.set_text(glyph);
  cell.set_style(style);
  if (width == 2) {
    Cell& next = at(x + 1, y);
    next.set_continuation();
    next.set_style(style);
  }
}

int Buffer::set_string(int x, int y, std::string_view text, Style style, int max_x) {
  if (!area_.contains(x, y)) return x;
  max_x = std::min(max_x, area_.right());
  int last = -1;  // column of the last glyph written, for combining marks
  for (std::size_t offset = 0; offset < text.size() && x < max_x;) {
    const Decoded decoded = decode_at(text, offset);
    offset += decoded.advance;
    int width = code_point_width(decoded.code_point);
    std::string_view glyph = decoded.bytes;
    if (width < 0) {
      glyph = k_replacement;
      width = 1;
    }
    if (width == 0) {
      if (last >= 0 && !ascii_) at(last, y).append(glyph);
      continue;
    }
    if (x + width > max_x) break;
    if (ascii_ && !is_ascii(glyph)) {  // a wide character keeps its two columns: "??"
      put(x, y, ascii_stand_in(decoded.code_point), 1, style);
      if (width == 2) put(x + 1, y, "?", 1, style);
    } else {
      put(x, y, glyph, width, style);
    }
    last = x;
    x += width;
  }
  return x;
}

void Buffer::set_symbol(int x, int y, std::string_view symbol, Style style) {
  if (!area_.contains(x, y)) return;
  if (ascii_ && !symbol.empty() && !is_ascii(symbol))
    symbol = ascii_stand_in(decode_at(symbol, 0).code_point);
  put(x, y, symbol, 1, style);
}

void Buffer::clear(Rect rect) {
  const Rect clipped = rect.intersection(area_);
  for (int y = clipped.top(); y < clipped.bottom(); ++y) {
    if (clipped.empty()) break;
    // A wide character straddling the left edge loses its right half.
    if (at(clipped.left(), y).is_continuation() && clipped.left() > area_.left())
      at(clipped.left() - 1, y).reset();
    if (clipped.right() < area_.right() && at(clipped.right(), y).is_continuation())
      at(clipped.right(), y).reset();
    for (int x = clipped.left(); x < clipped.right(); ++x) at(x, y).reset();
  }
}

std::string Buffer::line_text(int y) const {
  std::string line;
  if (y < area_.top() || y >= area_.bottom()) return line;
  for (int x = area_.left(); x < area_.right(); ++x) line += at(x, y).text();
  return line;
}

std::vector<std::string> Buffer::lines() const {
  std::vector<std::string> result;
  for (int y = area_.top(); y < area_.bottom(); ++y) result.push_back(line_text(y));
  return result;
}

void diff(const Buffer& previous, const Buffer& next, std::vector<CellChange>& out) {
  const Rect& area = next.area();
  const bool same_area = previous.area() == area;
  for (int y = area.top(); y < area.bottom(); ++y) {
    const Cell* row = &next.at(area.left(), y);
    const Cell* before = same_area ? &previous.at(area.left(), y) : nullptr;
    // Most rows of a frame are as they were: one wide compare skips them.
    if (before != nullptr && std::memcmp(row, before, sizeof(Cell) * area.width) == 0) continue;
    for (int i = 0; i < area.width; ++i) {
      const Cell& cell = row[i];
      if (cell.is_continuation()) continue;
      if (before != nullptr && before[i] == cell) continue;
      out.push_back(
          CellChange{static_cast<std::uint16_t>(area.left() + i), static_cast<std::uint16_t>(y), &cell});
    }
  }
}

}  // namespace depthwarden::term
