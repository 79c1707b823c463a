#pragma once
// Widgets: each renders itself into a rectangle of a Buffer with one call, render(area, buffer).
// Every widget copes with tiny and empty areas by drawing what fits.

#include <cstddef>
#include <cstdint>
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
  // A label that means nothing without the span after it ("  Z: " before its figure): a line kept in
  // whole spans leaves it out together with that span.
  bool keeps_with_next = false;
};

// One line of spans, drawn left to right.
struct Line {
  // How a line wider than its area ends: cut at the area's right edge, or, for a line of figures, after
  // its last span that fits whole, so that no number is ever cut.
  enum class Fit : std::uint8_t { Cut, WholeSpans };

  std::vector<Span> spans;
  Fit fit = Fit::Cut;

  Line() = default;
  Line(std::string text, Style style = {}) { spans.push_back(Span{std::move(text), style}); }
  explicit Line(std::vector<Span> list, Fit how = Fit::Cut) : spans(std::move(list)), fit(how) {}
};

// How many spans of `line`, from its start, an area `width` columns wide shows: all of a line that is
// cut or that fits; of a line kept in whole spans, the most that fit whole, never ending in a span that
// keeps with the next.
std::size_t spans_shown(const Line& line, std::size_t width);

// A box with single-line borders on all four sides and a title at the left of the top border.
struct Block {
  std::string title;
  Style title_style{};
  Style border_style{};

  // The area inside the borders.
  static Rect inner(Rect area) { return area.shrink(1); }
  void render(Rect area, Buffer& buffer) const;
};

// Lines of styled spans from the top-left corner, never wrapped: cut at the bottom, and at the right as
// each line's fit says.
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
