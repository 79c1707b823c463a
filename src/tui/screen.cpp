#include "tui/screen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "core/trade_sizes.hpp"
#include "term/layout.hpp"
#include "term/widgets.hpp"
#include "tui/book_panel.hpp"
#include "tui/heatmap_view.hpp"
#include "tui/profile_view.hpp"
#include "tui/theme.hpp"

namespace depthwarden::tui {

namespace {

using term::Line;
using term::Span;
namespace th = theme;

constexpr int k_tape_fixed_rows = 5;       // two borders, the header and the rule, and one spare row
constexpr std::size_t k_time_columns = 8;  // "09:30:07": a longer time text is cut to it
constexpr std::string_view k_big_mark = "◆", k_big_mark_ascii = "*";  // a big print's row

// The book panel's width with a whole ladder row in the ladder's own layout, borders included.
std::size_t whole_book_width() {
  return LadderColumns{}.line_width() + 2;
}

// The price and size columns of the tape. Their own widths are 8 and 7 columns; a column is widened to
// the widest of the tape's trades, so that every row keeps its columns in line, and a narrow tape
// shrinks it to that widest figure (and its title), so that the figures still fit.
struct TapeColumns {
  static constexpr std::size_t k_price = 8, k_size = 7;
  std::size_t price = k_price;
  std::size_t size = k_size;

  // The time, price and size columns, each after a blank.
  std::size_t figures_width() const { return 1 + k_time_columns + 1 + price + 1 + size; }
};

// As narrow as the tape's figures and the titles "Price" and "Size" are.
TapeColumns compact_tape_columns(const std::deque<feed::TradeUpdate>& trades) {
  TapeColumns columns{5, 4};
  for (const auto& trade : trades) {
    columns.price = std::max(columns.price, th::price_text(trade.price).size());
    columns.size = std::max(columns.size, fmt::formatted_size("{}", trade.size));
  }
  return columns;
}

// The columns of a tape `width` columns wide inside: compact, widened towards their own widths (the
// sizes first) while the figures still fit.
TapeColumns tape_columns_within(const std::deque<feed::TradeUpdate>& trades, std::size_t width) {
  TapeColumns columns = compact_tape_columns(trades);
  while (columns.size < TapeColumns::k_size && columns.figures_width() < width) ++columns.size;
  while (columns.price < TapeColumns::k_price && columns.figures_width() < width) ++columns.price;
  return columns;
}

// A title over a column of `width` after its blank: as far from the column's right end as in the own
// layout (`trailing` blanks), fewer when the column is narrower.
std::string column_title(std::string_view title, std::size_t width, std::size_t trailing) {
  trailing = std::min(trailing, width - title.size());
  return std::string(1 + width - title.size() - trailing, ' ') + std::string(title) +
         std::string(trailing, ' ');
}

// " Time     Price     Size" and "    Exch" in the columns' widths.
std::vector<Span> tape_header(const TapeColumns& columns) {
  return {{std::string(" Time") + std::string(k_time_columns - 4, ' '), th::k_gray},
          {column_title("Price", columns.price, 3), th::k_gray},
          {column_title("Size", columns.size, 2), th::k_gray},
          {"  Exch", th::k_gray}};
}

// Right-aligned in `width` columns after one blank.
std::string right_aligned(std::string_view text, std::size_t width) {
  return " " + std::string(width > text.size() ? width - text.size() : 0, ' ') + std::string(text);
}

// A big print is drawn bold, with its mark in the row's first column (the blank before its time).
std::vector<Span> tape_row(const feed::TradeUpdate& trade, const TapeColumns& columns, term::Style colour,
                           std::string_view mark) {
  std::string time = term::cut_to_width(trade.time, k_time_columns);
  time.append(k_time_columns - term::display_width(time), ' ');
  const bool big = !mark.empty();
  const term::Style figures = big ? colour.with_bold() : colour;
  return {{(big ? std::string(mark) : std::string(" ")) + time, figures},
          {right_aligned(th::price_text(trade.price), columns.price), figures},
          {right_aligned(fmt::format_int(trade.size).c_str(), columns.size), figures},
          {"  " + trade.exchange, big ? th::k_gray.with_bold() : th::k_gray}};
}

bool is_big_print(const TapeInputs& tape, const feed::TradeUpdate& trade) {
  return tape.big_print && trade.size >= *tape.big_print;
}

// " T&S ", with the big-print size in use (" T&S ◆ ≥ 1200 "), or while the tape shows only its big
// prints " T&S: big prints ≥ 1200 ".
std::string tape_title(const TapeInputs& tape, bool ascii) {
  const std::string at_least = ascii ? ">=" : "≥";
  const std::string size = tape.big_print ? fmt::format_int(*tape.big_print).str() : std::string();
  if (tape.big_only) {
    if (!tape.big_print)
      return fmt::format(" T&S: big prints (from {} trades) ", trade_sizes::TradeSizes::k_min_trades);
    return " T&S: big prints " + at_least + " " + size + " ";
  }
  if (!tape.big_print) return " T&S ";
  return " T&S " + std::string(ascii ? k_big_mark_ascii : k_big_mark) + " " + at_least + " " + size + " ";
}

// Whether every row's exchange fits beside its figures; when one does not, the column goes as a whole.
bool exchange_fits(std::span<const std::vector<Span>> rows, std::size_t figures, std::size_t width) {
  return std::all_of(rows.begin(), rows.end(), [&](const std::vector<Span>& row) {
    return figures + term::display_width(row.back().text) <= width;
  });
}

}  // namespace

std::vector<term::Style> tick_colours(const std::deque<feed::TradeUpdate>& trades) {
  std::vector<term::Style> colours;
  colours.reserve(trades.size());
  for (std::size_t i = 0; i < trades.size(); ++i) {
    if (i == 0) {
      colours.push_back(th::k_white);
      continue;
    }
    const int direction = book::tick_direction(trades[i - 1].price, trades[i].price);
    colours.push_back(direction > 0 ? th::k_green : direction < 0 ? th::k_red : th::k_white);
  }
  return colours;
}

std::size_t tape_width(const TapeInputs& tape) {
  return compact_tape_columns(tape.trades).figures_width() + 2;
}

void render_tape(const TapeInputs& tape, term::Rect area, term::Buffer& buffer) {
  const auto& trades = tape.trades;
  th::panel(tape_title(tape, buffer.ascii())).render(area, buffer);
  const term::Rect inner = term::Block::inner(area);
  const std::size_t room =
      area.height > k_tape_fixed_rows ? static_cast<std::size_t>(area.height - k_tape_fixed_rows) : 0;
  const TapeColumns columns = tape_columns_within(trades, inner.width);
  // Ticks are told against the trade before in the whole tape, whether or not it is shown.
  const auto colours = room > 0 ? tick_colours(trades) : std::vector<term::Style>{};
  const std::string_view mark = buffer.ascii() ? k_big_mark_ascii : k_big_mark;
  std::vector<std::vector<Span>> rows;
  rows.reserve(std::min(room, trades.size()));
  for (std::size_t k = 0; k < trades.size() && rows.size() < room; ++k) {
    const std::size_t i = trades.size() - 1 - k;  // newest first
    const bool big = is_big_print(tape, trades[i]);
    if (tape.big_only && !big) continue;
    rows.push_back(
        tape_row(trades[i], columns, tape.stale ? th::k_stale : colours[i], big ? mark : std::string_view()));
    if (tape.stale) rows.back().back().style = th::k_stale;
  }
  const std::size_t shown = rows.size();
  const bool exchange = exchange_fits(rows, columns.figures_width(), inner.width);

  std::vector<Line> lines;
  lines.reserve(2 + shown);
  auto header = tape_header(columns);
  if (!exchange) header.pop_back();
  lines.emplace_back(std::move(header), Line::Fit::WholeSpans);
  std::string rule = " ";
  for (std::size_t i = 0; i < columns.figures_width() + 7; ++i) rule += "─";
  lines.emplace_back(std::move(rule), th::k_gray);
  for (auto& row : rows) {
    if (!exchange) row.pop_back();
    lines.emplace_back(std::move(row), Line::Fit::WholeSpans);
  }
  term::Paragraph{std::move(lines)}.render(inner, buffer);
}

void render_price_chart(const ChartInputs& chart_inputs, term::Rect area, term::Buffer& buffer) {
  const auto& history = chart_inputs.prices;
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

namespace {

// The book panel's and the right-hand column's widths on a screen of `area`: 65 % / 35 % while 65 % holds
// a whole ladder row in the ladder's own layout; below that the book panel as wide as its ladder and the
// right-hand column the rest; a terminal too narrow for that ladder keeps the proportions.
std::array<term::Extent, 2> column_extents(term::Rect area, std::size_t book_width) {
  const std::size_t book = book_width + 2;
  if (term::split_columns(area, {65, 35})[0].width >= whole_book_width() || area.width < book)
    return {term::Extent::weight(65), term::Extent::weight(35)};
  return {term::Extent::fixed(static_cast<unsigned>(book)), term::Extent::weight(1)};
}

}  // namespace

std::array<term::Rect, 2> screen_columns(term::Rect area, std::size_t book_width) {
  const auto extents = column_extents(area, book_width);
  const auto placed = term::lay_out(term::LayoutNode::columns({term::LayoutNode::panel(0, extents[0]),
                                                               term::LayoutNode::panel(1, extents[1])}),
                                    area);
  return {placed[0].area, placed[1].area};
}

std::size_t right_column_width_bound(term::Rect area) {
  const auto split = term::split_columns(area, {65, 35});
  if (split[0].width >= whole_book_width()) return split[1].width;
  // Narrower, the book panel is never narrower than its narrowest ladder, or keeps the proportions.
  const std::size_t book = k_narrowest_ladder.line_width() + 2;
  return std::max<std::size_t>(split[1].width, area.width > book ? area.width - book : 0);
}

term::LayoutNode screen_layout(const FrameInputs& frame, std::array<term::Extent, 2> columns, bool right,
                               unsigned profile) {
  using term::LayoutNode;
  const auto panel = [](ScreenPanel id) {
    return LayoutNode::panel(static_cast<int>(id), term::Extent::weight(50));
  };
  if (!right) return LayoutNode::columns({LayoutNode::panel(static_cast<int>(ScreenPanel::Book))});
  // The upper half of the right column, while on, holds the chart or, in its place, the heatmap (with
  // the profile after it, so that it draws on the rows the heatmap has just laid out).
  std::vector<LayoutNode> column;
  if (frame.chart_enabled && frame.heatmap.shown && frame.profile.shown && profile > 0) {
    column.push_back(LayoutNode::columns(
        {LayoutNode::panel(static_cast<int>(ScreenPanel::Heatmap)),
         LayoutNode::panel(static_cast<int>(ScreenPanel::Profile), term::Extent::fixed(profile))},
        term::Extent::weight(50)));
  } else if (frame.chart_enabled) {
    column.push_back(panel(frame.heatmap.shown ? ScreenPanel::Heatmap : ScreenPanel::Chart));
  }
  column.push_back(panel(ScreenPanel::Tape));
  return LayoutNode::columns({LayoutNode::panel(static_cast<int>(ScreenPanel::Book), columns[0]),
                              LayoutNode::rows(std::move(column), columns[1])});
}

namespace {

void render_panel(ScreenPanel id, const FrameInputs& frame, const LadderColumns& ladder, ViewState& view,
                  term::Rect area, term::Buffer& buffer) {
  switch (id) {
    case ScreenPanel::Book:
      return render_book_panel(frame.book, area, buffer, ladder);
    case ScreenPanel::Chart:
      return render_price_chart(frame.chart, area, buffer);
    case ScreenPanel::Heatmap:
      return render_heatmap(frame.heatmap, view.heatmap, area, buffer);
    case ScreenPanel::Tape:
      return render_tape(frame.tape, area, buffer);
    case ScreenPanel::Profile:
      return render_profile(frame.profile, view.heatmap, view.flow, area, buffer);
  }
}

LadderColumns with_volume(LadderColumns ladder, std::size_t volume) {
  ladder.volume = volume;
  return ladder;
}

// The ladder's volume column goes in only where every price stays whole and the panels beside the book
// stay: within the book panel's width on a roomy screen or when the book panel has the whole width, and
// on a narrow screen while the right-hand column still holds the tape beside the wider book panel.
void add_volume_column(const FrameInputs& frame, term::Rect area, bool roomy, bool right,
                       LadderColumns& ladder, std::size_t& book_width) {
  const std::size_t volume = volume_column_width(frame.book);
  if (volume == 0) return;
  if (!roomy && right) {
    const std::size_t wider = std::max(book_width, with_volume(ladder, volume).line_width());
    if (wider + 2 > area.width || screen_columns(area, wider)[1].width < tape_width(frame.tape)) return;
    book_width = wider;
    ladder = with_volume(ladder, volume);
    return;
  }
  const std::size_t outer = right ? screen_columns(area, book_width)[0].width : area.width;
  const std::size_t inner = outer > 2 ? outer - 2 : 0;
  if (with_volume(ladder, volume).line_width() <= inner) {
    ladder = with_volume(ladder, volume);
  } else if (with_volume(compact_ladder_columns(frame.book), volume).line_width() <= inner) {
    ladder = with_volume(compact_ladder_columns(frame.book), volume);
  }
}

}  // namespace

void render_screen(const FrameInputs& frame, ViewState& view, term::Rect area, term::Buffer& buffer) {
  // When 65 % of the width cannot hold the ladder in its own layout, the book panel takes only what its
  // figures need (the ladder's columns shrunk to their numbers, and the status line) and the tape gets
  // the columns saved.
  const bool roomy = term::split_columns(area, {65, 35})[0].width >= whole_book_width();
  LadderColumns ladder;
  std::size_t book_width = ladder.line_width();
  if (!roomy) {
    book_width = std::min(
        book_width, std::max(compact_ladder_columns(frame.book).line_width(), status_line_width(frame.book)));
    ladder = ladder_columns_within(frame.book, book_width);
  }
  // A tape that cannot show every trade's time, price and size is no tape: the right-hand column is
  // left out and the book panel takes the whole width.
  const bool right = screen_columns(area, book_width)[1].width >= tape_width(frame.tape);
  if (!right && !roomy) ladder = ladder_columns_within(frame.book, area.width > 2 ? area.width - 2u : 0u);
  if (frame.book.volume_column) add_volume_column(frame, area, roomy, right, ladder, book_width);
  const unsigned profile = right ? profile_width(screen_columns(area, book_width)[1].width) : 0;
  const auto layout = screen_layout(frame, column_extents(area, book_width), right, profile);
  for (const term::Placement& placed : term::lay_out(layout, area))
    render_panel(static_cast<ScreenPanel>(placed.leaf), frame, ladder, view, placed.area, buffer);
}

}  // namespace depthwarden::tui
