#include "tui/profile_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "term/widgets.hpp"
#include "tui/theme.hpp"

namespace depthwarden::tui {

namespace {

namespace th = theme;

// One character set's glyphs: bought and sold bars (told apart without colour), the point of control's
// mark, and the value area's bracket (box lines, which the ASCII form draws as + and |).
struct ProfileGlyphs {
  std::string_view bought, sold, poc, top, middle, bottom, single;
};
constexpr ProfileGlyphs k_unicode{"█", "▒", "◀", "┌", "│", "└", "["};
constexpr ProfileGlyphs k_ascii{"+", "-", "<", "+", "|", "+", "["};

constexpr double k_value_area_share = 0.7;

// Sums the volume in view into the axis's rows: the heatmap's columns from `from` on, or the session's.
void sum_rows(const ProfileInputs& in, const HeatmapMemory& heatmap, FlowMemory& memory) {
  const PriceAxis& axis = heatmap.axis;
  memory.bought.assign(static_cast<std::size_t>(axis.rows), 0);
  memory.sold.assign(static_cast<std::size_t>(axis.rows), 0);
  const auto add = [&](std::int64_t key, std::int64_t bought, std::int64_t sold) {
    if (!axis.covers(key)) return;
    const auto row = static_cast<std::size_t>(axis.row_of(key));
    memory.bought[row] = book::saturating_add(memory.bought[row], bought);
    memory.sold[row] = book::saturating_add(memory.sold[row], sold);
  };
  if (in.session_span) {
    for (const auto& price : in.session) add(price.key, price.bought, price.sold);
    return;
  }
  for (const auto& column : in.columns) {
    if (column.second < heatmap.window_from) continue;
    for (const auto& trade : column.trades) add(trade.key, trade.bought, trade.sold);
  }
}

// The bar of a row of `total` against the largest row: `cells` at the largest, at least one for any
// volume; the bought share of it first.
struct Bar {
  int bought = 0, sold = 0;
};
Bar bar_of(std::int64_t bought, std::int64_t sold, std::int64_t largest, int cells) {
  const std::int64_t total = bought + sold;
  if (total <= 0 || largest <= 0 || cells <= 0) return {};
  const auto length = std::clamp(
      static_cast<int>(std::ceil(static_cast<double>(total) / static_cast<double>(largest) * cells)), 1,
      cells);
  const auto buy = static_cast<int>(
      std::lround(static_cast<double>(bought) / static_cast<double>(total) * static_cast<double>(length)));
  return {buy, length - buy};
}

std::string_view bracket_at(std::size_t row, RowRange area, const ProfileGlyphs& glyphs) {
  if (row < area.first || row > area.last) return " ";
  if (area.first == area.last) return glyphs.single;
  return row == area.first ? glyphs.top : row == area.last ? glyphs.bottom : glyphs.middle;
}

}  // namespace

std::string delta_text(std::int64_t delta) {
  const char* sign = delta < 0 ? "-" : "+";
  const double size = std::abs(static_cast<double>(delta));
  if (size >= 1'000'000) return fmt::format("Δ {}{:.1f}M", sign, size / 1'000'000);
  if (size >= 1'000) return fmt::format("Δ {}{:.1f}K", sign, size / 1'000);
  return fmt::format("Δ {}{:.0f}", sign, size);
}

RowRange value_area(const std::vector<std::int64_t>& totals, std::size_t poc, double share) {
  if (poc >= totals.size()) return {poc, poc};
  double all = 0;
  for (const std::int64_t total : totals) all += static_cast<double>(total);
  RowRange range{poc, poc};
  double held = static_cast<double>(totals[poc]);
  while (held < share * all && (range.first > 0 || range.last + 1 < totals.size())) {
    const std::int64_t above = range.first > 0 ? totals[range.first - 1] : -1;
    const std::int64_t below = range.last + 1 < totals.size() ? totals[range.last + 1] : -1;
    if (above >= below) {
      held += static_cast<double>(totals[--range.first]);
    } else {
      held += static_cast<double>(totals[++range.last]);
    }
  }
  return range;
}

// From a right-hand column of 50 on, so that the heatmap keeps most of its columns.
unsigned profile_width(std::size_t width) {
  if (width < 50) return 0;
  return static_cast<unsigned>(std::clamp<std::size_t>(width / 5, 12, 18));
}

void render_profile(const ProfileInputs& in, const HeatmapMemory& heatmap, FlowMemory& memory,
                    term::Rect area, term::Buffer& buffer) {
  // The heatmap's box: its times go under it when it has a row for them.
  const bool with_times = area.height >= 5;
  term::Rect box = area;
  if (with_times) --box.height;
  std::string title = " " + delta_text(in.delta) + " ";
  if (term::display_width(title) + 2 > static_cast<std::size_t>(box.width)) title = title.substr(1);
  th::panel(std::move(title)).render(box, buffer);
  if (with_times)
    buffer.set_string(area.x + 1, area.bottom() - 1, in.session_span ? "session" : "window", th::k_gray,
                      area.right());
  const term::Rect inner = term::Block::inner(box);
  const PriceAxis& axis = heatmap.axis;
  if (inner.width < 3 || axis.rows <= 0 || axis.rows > inner.height) return;
  sum_rows(in, heatmap, memory);

  std::vector<std::int64_t>& totals = memory.totals;
  totals.assign(static_cast<std::size_t>(axis.rows), 0);
  std::size_t poc = totals.size();
  for (std::size_t row = 0; row < totals.size(); ++row) {
    totals[row] = memory.bought[row] + memory.sold[row];
    if (totals[row] > 0 && (poc == totals.size() || totals[row] > totals[poc])) poc = row;
  }
  if (poc == totals.size()) return;
  const RowRange va = value_area(totals, poc, k_value_area_share);
  const ProfileGlyphs& glyphs = buffer.ascii() ? k_ascii : k_unicode;
  const int cells = inner.width - 2;  // the bracket's column at the left, the mark's at the right
  for (std::size_t row = 0; row < totals.size(); ++row) {
    const int y = inner.y + static_cast<int>(row);
    buffer.set_symbol(inner.x, y, bracket_at(row, va, glyphs), th::k_cyan);
    const Bar bar = bar_of(memory.bought[row], memory.sold[row], totals[poc], cells);
    int x = inner.x + 1;
    for (int i = 0; i < bar.bought; ++i) buffer.set_symbol(x++, y, glyphs.bought, th::k_green);
    for (int i = 0; i < bar.sold; ++i) buffer.set_symbol(x++, y, glyphs.sold, th::k_red);
    if (row == poc) buffer.set_symbol(x, y, glyphs.poc, th::k_yellow);
  }
}

}  // namespace depthwarden::tui
