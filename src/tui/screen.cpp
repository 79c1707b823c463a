#include "tui/screen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "term/widgets.hpp"
#include "tui/book_panel.hpp"
#include "tui/theme.hpp"

namespace depthwarden::tui {

namespace {

using term::Line;
using term::Span;
namespace th = theme;

constexpr double k_tick_epsilon = 0.00001;
constexpr int k_tape_fixed_rows = 5;  // two borders, the header and the rule, and one spare row
// The book panel's width with a whole ladder row: the row's 61 columns and the two borders.
constexpr std::uint16_t k_book_min_width = 61 + 2;

}  // namespace

std::vector<term::Style> tick_colours(const std::deque<feed::TradeUpdate>& trades) {
  std::vector<term::Style> colours;
  colours.reserve(trades.size());
  for (std::size_t i = 0; i < trades.size(); ++i) {
    if (i == 0) {
      colours.push_back(th::k_white);
      continue;
    }
    const double p = trades[i].price, q = trades[i - 1].price;
    colours.push_back(p > q + k_tick_epsilon   ? th::k_green
                      : p < q - k_tick_epsilon ? th::k_red
                                               : th::k_white);
  }
  return colours;
}

void render_tape(const std::deque<feed::TradeUpdate>& trades, term::Rect area, term::Buffer& buffer) {
  th::panel(" T&S ").render(area, buffer);
  std::vector<Line> lines;
  lines.emplace_back(" Time     Price     Size    Exch", th::k_gray);
  std::string rule = " ";
  for (int i = 0; i < 33; ++i) rule += "─";
  lines.emplace_back(std::move(rule), th::k_gray);
  const std::size_t shown =
      area.height > k_tape_fixed_rows
          ? std::min<std::size_t>(trades.size(), static_cast<std::size_t>(area.height - k_tape_fixed_rows))
          : 0;
  if (shown > 0) {
    const auto colours = tick_colours(trades);
    for (std::size_t k = 0; k < shown; ++k) {
      const std::size_t i = trades.size() - 1 - k;  // newest first
      const auto& trade = trades[i];
      lines.emplace_back(std::vector<Span>{{" " + trade.time, colours[i]},
                                           {fmt::format(" {:>8}", th::price_text(trade.price)), colours[i]},
                                           {fmt::format(" {:>7}", trade.size), colours[i]},
                                           {"  " + trade.exchange, th::k_gray}});
    }
  }
  term::Paragraph{std::move(lines)}.render(term::Block::inner(area), buffer);
}

void render_price_chart(const std::deque<double>& history, term::Rect area, term::Buffer& buffer) {
  th::panel(" Price ").render(area, buffer);
  const term::Rect inner = term::Block::inner(area);
  if (history.empty()) {
    term::Paragraph{{Line(" Waiting for trades...", th::k_gray)}}.render(inner, buffer);
    return;
  }
  std::vector<std::pair<double, double>> points;
  points.reserve(history.size());
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < history.size(); ++i) {
    const double price = history[i];
    points.emplace_back(static_cast<double>(i), price);
    if (std::isnan(price)) continue;
    lo = std::min(lo, price);
    hi = std::max(hi, price);
  }
  const double range = hi - lo;
  const double margin = range < 0.000000001 ? 0.01 : range * 0.05;
  // Both labels with the same decimals: "0.9500" and "1.0600", never "0.9500" and "1.06".
  const int decimals = std::max(th::price_decimals(lo), th::price_decimals(hi));
  term::LineChart chart{points,
                        0,
                        std::max(static_cast<double>(history.size()) - 1, 1.0),
                        lo - margin,
                        hi + margin,
                        th::price_text(lo, decimals),
                        th::price_text(hi, decimals),
                        th::k_gray,
                        th::k_gray,
                        th::k_cyan};
  chart.render(inner, buffer);
}

std::array<term::Rect, 2> screen_columns(term::Rect area) {
  const auto split = term::split_columns(area, {65, 35});
  std::array<term::Rect, 2> columns{split[0], split[1]};
  // The ladder is never cut while the terminal is wide enough for it; the tape takes what is left.
  if (columns[0].width < k_book_min_width && area.width >= k_book_min_width) {
    columns[0].width = k_book_min_width;
    columns[1].x = static_cast<std::uint16_t>(area.x + k_book_min_width);
    columns[1].width = static_cast<std::uint16_t>(area.width - k_book_min_width);
  }
  return columns;
}

void render_screen(const FrameInputs& frame, term::Rect area, term::Buffer& buffer) {
  const auto columns = screen_columns(area);
  render_book_panel(frame, columns[0], buffer);
  if (frame.chart_enabled) {
    const auto halves = term::split_rows(columns[1], {50, 50});
    render_price_chart(frame.price_history, halves[0], buffer);
    render_tape(frame.trades, halves[1], buffer);
  } else {
    render_tape(frame.trades, columns[1], buffer);
  }
}

}  // namespace depthwarden::tui
