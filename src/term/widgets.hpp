#pragma once
// Widgets: each renders itself into a rectangle of a Buffer with one call, render(area, buffer).
// Every widget copes with tiny and empty areas by drawing what fits.

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "term/buffer.hpp"
#include "term/geometry.hpp"
#include "term/style.hpp"

namespace depthwarden::term {

// A run of text in one style.
struct Span {
  std::string text;
  Style style{};
};

// One line of spans, drawn left to right.
struct Line {
  std::vector<Span> spans;

  Line() = default;
  Line(std::string text, Style style = {}) { spans.push_back(Span{std::move(text), style}); }
  explicit Line(std::vector<Span> list) : spans(std::move(list)) {}
};

// A box with single-line borders on all four sides and a title at the left of the top border.
struct Block {
  std::string title;
  Style title_style{};
  Style border_style{};

  // The area inside the borders.
  static Rect inner(Rect area) { return area.shrink(1); }
  void render(Rect area, Buffer& buffer) const;
};

// Lines of styled spans from the top-left corner, never wrapped: cut at the right and the bottom.
struct Paragraph {
  std::vector<Line> lines;

  void render(Rect area, Buffer& buffer) const;
};

// A line chart of one series drawn with braille dots (2 x 4 dots per cell), with two labels of the
// vertical axis (bottom and top) left of a vertical axis line.
struct LineChart {
  std::span<const std::pair<double, double>> points;  // (x, y), joined in order by straight lines
  double x_min = 0, x_max = 1;
  double y_min = 0, y_max = 1;
  std::string y_label_bottom;
  std::string y_label_top;
  Style label_style{};
  Style axis_style{};
  Style series_style{};

  void render(Rect area, Buffer& buffer) const;
};

}  // namespace depthwarden::term
