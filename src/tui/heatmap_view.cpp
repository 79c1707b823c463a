#include "tui/heatmap_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string_view>

#include "term/widgets.hpp"
#include "tui/price_axis.hpp"
#include "tui/theme.hpp"

namespace depthwarden::tui {

namespace {

namespace th = theme;
using term::Color;
using term::ColorSupport;
using term::Style;

// One character set's glyphs: the four size steps from small to large, trades below and from the 90th
// percentile, the empty rows inside the spread, and the 256-colour form's best bid and ask marks (a line
// on the side of the cell that faces the spread).
struct Glyphs {
  std::array<std::string_view, 4> shades;
  std::string_view small_trade, large_trade, spread, bid_edge, ask_edge;
};
constexpr Glyphs k_unicode{{"░", "▒", "▓", "█"}, "•", "●", "·", "▔", "▁"};
constexpr Glyphs k_ascii{{".", ":", "=", "#"}, "o", "@", "'", "-", "_"};

// Background colours of the 256-colour palette from dark to bright: navy, blue, cyan, green, yellow, white.
constexpr std::array<std::uint8_t, 16> k_ramp = {17, 18,  19,  20,  26,  32,  38,  44,
                                                 79, 114, 149, 184, 220, 226, 229, 231};
// A trade at or above this share of the window's trade sizes gets the large dot.
constexpr double k_large_trade_percentile = 0.9;
constexpr double k_decades = 3;

// The newest `count` steps of the frame's columns: those from the step `count` - 1 steps before the
// open second's on (a step with no second in the history has no column).
std::span<const heatmap::Column> columns_in_view(const HeatmapInputs& in, int count) {
  const std::int64_t step = in.step_seconds;
  const std::int64_t oldest = in.open_second / step * step - static_cast<std::int64_t>(count - 1) * step;
  const auto first = std::partition_point(in.columns.begin(), in.columns.end(),
                                          [oldest](const heatmap::Column& c) { return c.second < oldest; });
  return {first, in.columns.end()};
}

std::string key_text(std::int64_t key) {
  return th::price_text(book::price_of_key(key));
}

// Where the cells go: the price axis's rows from `y0`, columns of time steps from `x0`.
struct Grid : PriceAxis {
  int label_x = 0;  // the prices' column
  int x0 = 0, y0 = 0;
  int columns = 0;
};

// A column's best bid and ask rows (unbounded); -1 and rows + 1 stand for a missing side.
struct Touch {
  std::int64_t bid_row, ask_row;
  bool both;
};

Touch touch_of(const heatmap::Column& column, const Grid& grid) {
  const std::int64_t none_above = -1, none_below = grid.rows + 1;
  return {column.best_bid != 0 ? grid.row_of(column.best_bid) : none_below,
          column.best_ask != 0 ? grid.row_of(column.best_ask) : none_above,
          column.best_bid != 0 && column.best_ask != 0};
}

// The step of a size among the ramp's on a logarithmic scale over the three decades below the window's
// largest size (each decade a third of the steps, a thousandth of the largest and less the first). The
// bounds between the steps are worked out once a frame, so a cell costs comparisons, not a logarithm.
class SizeScale {
 public:
  static constexpr std::size_t k_steps = k_ramp.size();
  static_assert(k_steps % 4 == 0, "the four glyph steps are every fourth colour step");

  explicit SizeScale(std::int64_t largest) {
    for (std::size_t j = 1; j < k_steps; ++j) {
      const double level = static_cast<double>(j) / static_cast<double>(k_steps);
      bounds_[j - 1] = static_cast<double>(largest) * std::pow(10.0, k_decades * (level - 1));
    }
  }
  // 0 to k_steps - 1: how many bounds the size is above.
  std::size_t step(std::int64_t size) const {
    const auto value = static_cast<double>(size);
    std::size_t above = 0;
    while (above < bounds_.size() && value > bounds_[above]) ++above;
    return above;
  }

 private:
  std::array<double, k_steps - 1> bounds_{};
};

// How a cell looks: its text and style.
struct Look {
  std::string_view text;
  Style style;
};

// A cell whose size is at `step` of the scale, on the bid or the ask side, at the best price or not.
Look size_look(std::size_t step, bool bid, bool best, ColorSupport colors, const Glyphs& glyphs) {
  const std::string_view shade = glyphs.shades[step * 4 / SizeScale::k_steps];
  switch (colors) {
    case ColorSupport::Palette256: {
      const Style style = term::bg(term::palette(k_ramp[step]));
      if (!best) return {" ", style};
      return {bid ? glyphs.bid_edge : glyphs.ask_edge,
              style.with_fg(bid ? Color::LightGreen : Color::LightRed)};
    }
    case ColorSupport::Named: {
      const Color colour =
          bid ? (best ? Color::LightGreen : Color::Green) : (best ? Color::LightRed : Color::Red);
      return {shade, term::fg(colour)};
    }
    case ColorSupport::None:
      break;
  }
  return {shade, Style{}};
}

Style coloured(Style style, Color colour, ColorSupport colors) {
  return colors == ColorSupport::None ? style : style.with_fg(colour);
}

Color tick_colour(heatmap::Tick tick) {
  switch (tick) {
    case heatmap::Tick::Up:
      return Color::Green;
    case heatmap::Tick::Down:
      return Color::Red;
    case heatmap::Tick::Flat:
      break;
  }
  return Color::White;
}

class HeatmapPainter {
 public:
  HeatmapPainter(const HeatmapInputs& in, HeatmapMemory& memory, std::span<const heatmap::Column> columns,
                 const Grid& grid, term::Buffer& buffer)
      : in_(in),
        memory_(memory),
        columns_(columns),
        grid_(grid),
        buffer_(buffer),
        glyphs_(buffer.ascii() ? k_ascii : k_unicode),
        step_(in.step_seconds) {}

  void paint() {
    const auto& columns = columns_;
    if (columns.empty()) return;
    const SizeScale scale(sum_sizes());
    for (const auto& column : columns) paint_cells(column, column_of(column), scale);
    paint_trades();
    paint_labels(columns.back());
  }

  // The first and last columns' times, under the box on row `y`.
  void paint_times(int y) {
    const auto& columns = columns_;
    if (columns.empty() || grid_.columns == 0) return;
    // A feed that is down stops the right edge where its data ended: its time in yellow (and the title
    // says so).
    const std::int64_t newest_us = columns.back().second * th::k_micros_per_second;
    const std::string newest = th::clock_text_us(newest_us, th::ClockDigits::Seconds, *in_.zone) + " " +
                               std::string(th::zone_text_us(newest_us, *in_.zone));
    const int newest_x =
        std::max(grid_.x0, grid_.x0 + grid_.columns - static_cast<int>(term::display_width(newest)));
    buffer_.set_string(newest_x, y, newest, in_.stopped ? th::k_yellow : th::k_gray);
    const int oldest_x = grid_.x0 + column_of(columns.front());
    const std::string oldest = th::clock_text_us(columns.front().second * th::k_micros_per_second,
                                                 th::ClockDigits::Seconds, *in_.zone);
    if (oldest_x + static_cast<int>(oldest.size()) < newest_x)
      buffer_.set_string(oldest_x, y, oldest, th::k_gray);
  }

 private:
  // The column's place from the left: the newest at the right edge, a missing step left empty.
  int column_of(const heatmap::Column& column) const {
    const std::int64_t back = (columns_.back().second - column.second) / step_;
    return grid_.columns - 1 - static_cast<int>(back);
  }
  std::int64_t& size_at(std::int64_t row, int column) {
    return memory_.scratch[static_cast<std::size_t>(row) * static_cast<std::size_t>(grid_.columns) +
                           static_cast<std::size_t>(column)];
  }

  // Calls `visit(item, row, x)` for each cell or trade (`items` of a column) that lies in view.
  template <class Item, class Visit>
  void for_each_in_view(std::vector<Item> heatmap::Column::*items, Visit visit) const {
    for (const auto& column : columns_) {
      const int x = column_of(column);
      if (x < 0) continue;
      for (const Item& item : column.*items) {
        if (grid_.covers(item.key)) visit(item, static_cast<int>(grid_.row_of(item.key)), x);
      }
    }
  }

  // Sums every column's sizes into its rows (two prices can share a row); returns the largest.
  std::int64_t sum_sizes() {
    memory_.scratch.assign(static_cast<std::size_t>(grid_.rows) * static_cast<std::size_t>(grid_.columns), 0);
    std::int64_t largest = 0;
    for_each_in_view(&heatmap::Column::cells, [&](const heatmap::Cell& cell, int row, int x) {
      std::int64_t& size = size_at(row, x);
      size = book::saturating_add(size, cell.size);
      largest = std::max(largest, size);
    });
    return largest;
  }

  void paint_cells(const heatmap::Column& column, int x, const SizeScale& scale) {
    if (x < 0 || !column.has_book) return;
    const Touch touch = touch_of(column, grid_);
    const int screen_x = grid_.x0 + x;
    for (int row = 0; row < grid_.rows; ++row) {
      const std::int64_t size = size_at(row, x);
      const int y = grid_.y0 + row;
      if (size > 0) {
        const bool bid = row >= touch.bid_row;
        const bool best = row == (bid ? touch.bid_row : touch.ask_row);
        const Look look = size_look(scale.step(size), bid, best, in_.colors, glyphs_);
        buffer_.set_symbol(screen_x, y, look.text, look.style);
      } else if (touch.both && row > touch.ask_row && row < touch.bid_row) {
        buffer_.set_symbol(screen_x, y, glyphs_.spread, coloured({}, Color::DarkGray, in_.colors));
      }
    }
  }

  // The window's trade size at the 90th percentile (nearest rank); 0 when no trade is in view.
  std::int64_t large_trade_size() {
    const std::size_t cells = memory_.scratch.size();
    for_each_in_view(&heatmap::Column::trades, [this](const heatmap::TradeMark& mark, int, int) {
      memory_.scratch.push_back(mark.size);
    });
    const auto first = memory_.scratch.begin() + static_cast<std::ptrdiff_t>(cells);
    const auto count = static_cast<std::size_t>(memory_.scratch.end() - first);
    if (count == 0) return 0;
    const auto rank =
        static_cast<std::size_t>(std::ceil(k_large_trade_percentile * static_cast<double>(count)));
    const auto at = first + static_cast<std::ptrdiff_t>(std::max<std::size_t>(rank, 1) - 1);
    std::nth_element(first, at, memory_.scratch.end());
    const std::int64_t threshold = *at;
    memory_.scratch.resize(cells);
    return threshold;
  }

  // Each trade over its cell, in the tape's up and down colours, keeping the cell's background.
  void paint_trades() {
    const std::int64_t large = large_trade_size();
    for_each_in_view(&heatmap::Column::trades, [&](const heatmap::TradeMark& mark, int row, int x) {
      const int screen_x = grid_.x0 + x, y = grid_.y0 + row;
      const Style under = buffer_.at(screen_x, y).style();
      buffer_.set_symbol(screen_x, y, mark.size >= large ? glyphs_.large_trade : glyphs_.small_trade,
                         coloured(under, tick_colour(mark.tick), in_.colors));
    });
  }

  // Every row's price at the left edge, and the newest column's best bid and ask rows marked B and A.
  void paint_labels(const heatmap::Column& newest) {
    const Touch touch = touch_of(newest, grid_);
    const int width = std::max(0, grid_.x0 - 2 - grid_.label_x);
    for (int row = 0; row < grid_.rows; ++row) {
      const std::int64_t key = grid_.key_of(row);
      if (key <= 0) continue;
      Style style = th::k_gray;
      std::string_view mark = " ";
      if (newest.has_book && row == touch.ask_row) {
        style = th::k_red;
        mark = "A";
      } else if (newest.has_book && row == touch.bid_row) {
        style = th::k_green;
        mark = "B";
      }
      if (in_.colors == ColorSupport::None) style = {};
      const int y = grid_.y0 + row;
      buffer_.set_string(grid_.label_x, y, fmt::format("{:>{}} {}", key_text(key), width, mark), style,
                         grid_.x0);
    }
  }
  const HeatmapInputs& in_;
  HeatmapMemory& memory_;
  std::span<const heatmap::Column> columns_;  // oldest first, the newest at the right edge
  const Grid& grid_;
  term::Buffer& buffer_;
  const Glyphs& glyphs_;
  const int step_;
};

}  // namespace

std::string heatmap_title(int step_seconds, bool stopped) {
  return fmt::format(" Heatmap {}s {}", step_seconds, stopped ? "(stopped) " : "");
}

void render_heatmap(const HeatmapInputs& in, HeatmapMemory& memory, term::Rect area, term::Buffer& buffer) {
  // The times go under the box when there is a row for them besides the box and two rows of levels.
  const bool with_times = area.height >= 5;
  term::Rect box = area;
  if (with_times) --box.height;
  th::panel(heatmap_title(in.step_seconds, in.stopped)).render(box, buffer);
  const term::Rect inner = term::Block::inner(box);
  const std::int64_t mid = axis_mid_key(in.best_bid, in.best_ask);
  memory.axis = {};
  memory.window_from = 0;
  if (in.open_second == 0 || (mid == 0 && memory.anchor == 0)) {
    term::Paragraph{{term::Line(" Waiting for the book...", th::k_gray)}}.render(inner, buffer);
    return;
  }
  if (inner.empty()) return;

  Grid grid;
  static_cast<PriceAxis&>(grid) = follow_mid(memory.anchor, mid, inner.height);
  const std::int64_t bottom_key = std::max(grid.key_of(grid.rows - 1), grid.tick);
  const int price_width =
      static_cast<int>(std::max(key_text(grid.top_key).size(), key_text(bottom_key).size()));
  const int labels = std::min<int>(price_width + 2, inner.width);  // the price, a blank and the B/A mark
  grid.label_x = inner.x;
  grid.x0 = inner.x + labels;
  grid.y0 = inner.y;
  grid.columns = inner.width - labels;

  const auto in_view = columns_in_view(in, std::max(grid.columns, 1));
  memory.axis = grid;
  memory.window_from = in.open_second / in.step_seconds * in.step_seconds -
                       static_cast<std::int64_t>(std::max(grid.columns, 1) - 1) * in.step_seconds;
  HeatmapPainter painter(in, memory, in_view, grid, buffer);
  painter.paint();
  if (with_times) painter.paint_times(area.bottom() - 1);
}

}  // namespace depthwarden::tui
