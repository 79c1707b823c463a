/*
 * Draws boxes, styled text lines and braille line charts into a cell buffer. Each render first
 * clips its area to the buffer and returns when nothing is left. For text, spans_shown decides how
 * many spans of a line may appear and the paragraph draws that many. A chart puts its axis and
 * labels straight into the buffer, collects the series in a temporary DotGrid and copies the
 * grid's non-empty cells over last. Nothing is kept between calls.
 */
#include "term/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace depthwarden::term {

void Block::render(Rect area, Buffer& buffer) const {
  area = area.intersection(buffer.area());
  if (area.empty()) return;
  const int l = area.left(), r = area.right() - 1, t = area.top(), b = area.bottom() - 1;
  for (int x = l; x <= r; ++x) {
    buffer.set_symbol(x, t, "─", border_style);
    buffer.set_symbol(x, b, "─", border_style);
  }
  for (int y = t; y <= b; ++y) {
    buffer.set_symbol(l, y, "│", border_style);
    buffer.set_symbol(r, y, "│", border_style);
  }
  // Corners go last because both loops above also write the corner cells. The title stops before
  // column r, so a long one leaves the right corner intact.
  buffer.set_symbol(l, t, "┌", border_style);
  buffer.set_symbol(r, t, "┐", border_style);
  buffer.set_symbol(l, b, "└", border_style);
  buffer.set_symbol(r, b, "┘", border_style);
  if (!title.empty() && r - l > 1) buffer.set_string(l + 1, t, title, title_style, r);
}

std::size_t spans_shown(const Line& line, std::size_t width) {
  if (line.fit == Line::Fit::Cut) return line.spans.size();
  // With span widths 11, 4, 5, 5 and 21 columns, three spans fit; if the third keeps with the
  // next, whole is still 2 and the third is left out too.
  std::size_t used = 0, shown = 0, whole = 0;
  for (const Span& span : line.spans) {
    used += display_width(span.text);
    if (used > width) break;
    ++shown;
    if (!span.keeps_with_next) whole = shown;
  }
  return shown == line.spans.size() ? shown : whole;
}

void Paragraph::render(Rect area, Buffer& buffer) const {
  area = area.intersection(buffer.area());
  if (area.empty()) return;
  int y = area.top();
  for (const Line& line : lines) {
    if (y >= area.bottom()) break;
    int x = area.left();
    const std::size_t shown = spans_shown(line, area.width);
    for (std::size_t i = 0; i < shown && x < area.right(); ++i) {
      x = buffer.set_string(x, y, line.spans[i].text, line.spans[i].style, area.right());
    }
    ++y;
  }
}

namespace {

// Braille cell dots, column-major as Unicode numbers them: bit of dot (column, row) in U+2800 + bits.
//   col 0   col 1
//   0x01    0x08   row 0
//   0x02    0x10   row 1
//   0x04    0x20   row 2
//   0x40    0x80   row 3
constexpr std::uint8_t k_braille_bits[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};

// A grid of braille dots covering `width` x `height` cells.
class DotGrid {
 public:
  DotGrid(int width, int height) : width_(width), height_(height), bits_(std::size_t(width) * height) {}

  int dot_width() const { return width_ * 2; }
  int dot_height() const { return height_ * 4; }

  void set(int dx, int dy) {
    if (dx < 0 || dy < 0 || dx >= dot_width() || dy >= dot_height()) return;
    // Four dot rows and two dot columns share a cell: dot (5, 6) sets bit 0x20 of the cell in
    // column 2, row 1.
    bits_[std::size_t(dy / 4) * width_ + dx / 2] |= k_braille_bits[dy % 4][dx % 2];
  }

  // Bresenham line between two dots.
  void line(int x0, int y0, int x1, int y1) {
    const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    // From (0, 0) to (3, 1) the error starts at 2 and the dots are (0, 0), (1, 0), (2, 1), (3, 1).
    // Both ends are set, and equal ends give one dot.
    int error = dx + dy;
    for (;;) {
      set(x0, y0);
      if (x0 == x1 && y0 == y1) break;
      // Taken once per step, so that both tests see the same value and a step can move diagonally.
      const int twice = 2 * error;
      if (twice >= dy) {
        error += dy;
        x0 += sx;
      }
      if (twice <= dx) {
        error += dx;
        y0 += sy;
      }
    }
  }

  void draw(Rect area, Buffer& buffer, Style style) const {
    for (int row = 0; row < height_; ++row) {
      for (int col = 0; col < width_; ++col) {
        const std::uint8_t bits = bits_[std::size_t(row) * width_ + col];
        if (bits == 0) continue;
        // The UTF-8 form of U+2800 + bits: 0xC1 gives E2 A3 81.
        const char glyph[3] = {'\xE2', static_cast<char>(0xA0 | (bits >> 6)),
                               static_cast<char>(0x80 | (bits & 0x3F))};
        buffer.set_symbol(area.left() + col, area.top() + row, std::string_view(glyph, 3), style);
      }
    }
  }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> bits_;
};

}  // namespace

void LineChart::render(Rect area, Buffer& buffer) const {
  area = area.intersection(buffer.area());
  if (area.empty()) return;
  const int label_width =
      static_cast<int>(std::max(display_width(y_label_bottom), display_width(y_label_top)));
  // Labels and the axis take label_width + 1 columns; leave at least one column to plot in.
  if (area.width < label_width + 2) return;
  const int axis_x = area.left() + label_width;
  for (int y = area.top(); y < area.bottom(); ++y) buffer.set_symbol(axis_x, y, "│", axis_style);
  const auto right_aligned = [&](const std::string& label, int y) {
    buffer.set_string(axis_x - static_cast<int>(display_width(label)), y, label, label_style, axis_x);
  };
  right_aligned(y_label_top, area.top());
  right_aligned(y_label_bottom, area.bottom() - 1);

  const Rect graph{static_cast<std::uint16_t>(axis_x + 1), area.y,
                   static_cast<std::uint16_t>(area.right() - axis_x - 1), area.height};
  const double x_span = x_max - x_min, y_span = y_max - y_min;
  // Both spans are divisors below. With unusable bounds the axis and labels stay drawn, without a
  // series.
  if (!std::isfinite(x_span) || !std::isfinite(y_span) || x_span <= 0 || y_span <= 0) return;

  DotGrid grid(graph.width, graph.height);
  const double max_dx = grid.dot_width() - 1, max_dy = grid.dot_height() - 1;
  // Dot coordinates of a point, or false when it is not a finite point inside the bounds.
  const auto to_dot = [&](const std::pair<double, double>& p, int& dx, int& dy) {
    const double fx = (p.first - x_min) / x_span, fy = (p.second - y_min) / y_span;
    // Written as a negated test so that a NaN, which fails every comparison, is refused as well.
    if (!(fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1)) return false;
    dx = static_cast<int>(std::lround(fx * max_dx));
    // Dot rows count downwards, so y is flipped: with 20 dot rows, a quarter of the way up is 0.75
    // * 19 = 14.25, row 14.
    dy = static_cast<int>(std::lround((1 - fy) * max_dy));
    return true;
  };
  int px = 0, py = 0;
  bool have_previous = false;
  for (const auto& point : points) {
    int dx = 0, dy = 0;
    if (!to_dot(point, dx, dy)) {
      // A refused point breaks the line: the next good one starts anew instead of being joined
      // across the gap.
      have_previous = false;
      continue;
    }
    if (have_previous) {
      grid.line(px, py, dx, dy);
    } else {
      grid.set(dx, dy);
    }
    px = dx;
    py = dy;
    have_previous = true;
  }
  grid.draw(graph, buffer, series_style);
}

}  // namespace depthwarden::term
