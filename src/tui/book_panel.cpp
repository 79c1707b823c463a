/*
 * Turns one frame of order book data into styled text lines and draws them inside a bordered
 * panel. render_book_panel draws the border, then has book_panel_lines build the text for the
 * width inside it: status, warnings, replay state, metrics, volume and price bands, the ladder,
 * and key reminders at the end. The ladder's column widths are passed in; the functions that work
 * them out from a frame are here too. Header, rule, level rows and contributor rows must all add
 * up to the same widths, or the centre line breaks. No state is kept between frames.
 */
#include "tui/book_panel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tui/health_line.hpp"
#include "tui/key_table.hpp"
#include "tui/theme.hpp"

namespace depthwarden::tui {

namespace {

using term::Line;
using term::Span;
using term::Style;
namespace th = theme;

// The two "Bar" titles in ladder_header are spelled out for this width, and the contributor rows
// count on it too, so a change here must be made there as well.
constexpr std::size_t k_bar_cells = 10;

std::string repeat(std::string_view text, std::size_t count) {
  std::string result;
  result.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) result += text;
  return result;
}

// A lost connection is reported before an empty book, so old or absent data is not mistaken for
// waiting. In a narrow panel the update count is dropped first, then the spread, then the depth.
Line status_line(const BookInputs& frame) {
  const std::string_view symbol = frame.book.symbol;
  if (!frame.connected) return Line(fmt::format(" {} L2 | DISCONNECTED", symbol), th::k_white_bold);
  if (frame.book.empty) {
    return Line(fmt::format(" {} L2 | Waiting for data...", symbol), th::k_white_bold);
  }
  const auto spread = frame.book.spread;
  const std::string spread_text = spread ? "Spread: $" + th::price_text(*spread) : std::string("Spread: --");
  return Line({{fmt::format(" {} L2", symbol), th::k_white_bold},
               {fmt::format(" | Depth: {}", frame.depth), th::k_white_bold},
               {" | " + spread_text, th::k_white_bold},
               {fmt::format(" | Updates: {}", frame.book.update_count), th::k_white_bold}},
              Line::Fit::WholeSpans);
}

// " ⚠ Feed: {reason} (retrying)" and the like: when the line is wider than the panel, the reason loses
// its middle, so that the line's end still shows.
Line warning_line(std::string_view head, std::string_view reason, std::string_view tail, std::size_t width,
                  Style style = th::k_yellow) {
  const std::size_t fixed = term::display_width(head) + term::display_width(tail);
  std::string text(head);
  // The first test keeps the unsigned subtraction from wrapping. With a head of 22 columns, a tail
  // of 1 and a width of 40, the reason gets 17. When head and tail alone fill the width, the
  // reason stays whole and the line is cut at the panel's edge.
  if (width > fixed && term::display_width(reason) > width - fixed) {
    text += term::shorten_middle(reason, width - fixed);
  } else {
    text += reason;
  }
  text += tail;
  return Line(std::move(text), style);
}

}  // namespace

// Zero and negative speeds read "max". A fraction is shown as 1/n only when its inverse is a whole
// number: 0.25 gives "1/4×", while 0.4, whose inverse is 2.5, gives "0.4×".
std::string speed_text(double speed) {
  if (speed <= 0) return "max";
  if (speed < 1) {
    const double inverse = 1 / speed;
    if (inverse == std::floor(inverse)) return fmt::format("1/{:g}×", inverse);
  }
  return fmt::format("{:g}×", speed);
}

namespace {

// How long (in recorded time) the replay line keeps an outage that ended and a mark that passed.
constexpr std::int64_t k_note_shown_us = 10'000'000;

std::string note_clock(std::int64_t epoch_us, const tz::TimeZone& zone) {
  return th::clock_text_us(epoch_us, th::ClockDigits::Millis, zone);
}

// The outage the replay is in (" | outage since 08:15:56.120"), or the jump over one that ended within
// the last 10 s of recorded time (" | jumped 21.0 s: outage 08:15:56.120-08:16:17.480"); else nothing.
std::optional<std::string> outage_text(const ReplayView& replay) {
  // A start of 0 stands for no outage, and an end of 0 for one that still lasts, so the start must
  // be tested first.
  if (replay.outage_from_us == 0) return std::nullopt;
  if (replay.outage_to_us == 0)
    return fmt::format(" | outage since {}", note_clock(replay.outage_from_us, *replay.zone));
  // Only a gap greater than the limit hides the note: at exactly 10 s after the end it still
  // shows.
  if (replay.position_us - replay.outage_to_us > k_note_shown_us) return std::nullopt;
  return fmt::format(" | jumped {:.1f} s: outage {}-{}",
                     static_cast<double>(replay.outage_to_us - replay.outage_from_us) / 1e6,
                     note_clock(replay.outage_from_us, *replay.zone),
                     note_clock(replay.outage_to_us, *replay.zone));
}

// The mark passed within the last 10 s of recorded time: " | ⚑ 09:47:00.250 open auction".
std::optional<std::string> mark_text(const ReplayView& replay) {
  if (replay.mark_us == 0 || replay.position_us - replay.mark_us > k_note_shown_us) return std::nullopt;
  std::string text = " | ⚑ " + note_clock(replay.mark_us, *replay.zone);
  if (!replay.mark_label.empty()) text += " " + replay.mark_label;
  return text;
}

}  // namespace

// The end states come first and return early, a stop with a reason before a plain finish. Past
// them replay.zone is dereferenced, so a running replay must have one set.
Line replay_line(const ReplayView& replay, std::size_t width) {
  if (replay.finished && !replay.stop_reason.empty()) {
    return warning_line(" ■ Replay stopped: ", replay.stop_reason, "", width);
  }
  if (replay.finished) return Line(" ■ Replay finished", th::k_cyan);
  Line line(
      {{fmt::format(" {} Replay {}", replay.paused ? "⏸" : "⏵", speed_text(replay.speed)), th::k_cyan},
       {fmt::format(" | {} {}", th::clock_text_us(replay.position_us, th::ClockDigits::Millis, *replay.zone),
                    th::zone_text_us(replay.position_us, *replay.zone)),
        th::k_cyan},
       {fmt::format(" | {} %", replay.percent), th::k_cyan}},
      Line::Fit::WholeSpans);
  // The notes are added in order of importance to a line kept in whole spans: when the panel is
  // narrow, the scan progress goes first, then the mark, then the outage.
  if (auto outage = outage_text(replay)) line.spans.push_back({std::move(*outage), th::k_yellow});
  if (auto mark = mark_text(replay)) line.spans.push_back({std::move(*mark), th::k_magenta});
  // A file without an index is scanned for its seek points beside the replay; seeking waits for it.
  if (replay.index_percent < 100)
    line.spans.push_back({fmt::format(" | scanning {} %", replay.index_percent), th::k_gray});
  return line;
}

namespace {

// Values from -threshold to +threshold, both included, stay white. With the 0.5 used for the Z
// score, 0.5 is white and 0.51 green; with a threshold of 0 only zero itself is neutral.
Style sign_colour(double value, double threshold) {
  if (value > threshold) return th::k_green;
  if (value < -threshold) return th::k_red;
  return th::k_white;
}

Line metrics_line(const metrics::MetricsSnapshot& m) {
  // Pressure is neutral at 1, not at 0 like the signed figures, so it can't go through
  // sign_colour.
  const Style pressure_colour = m.pressure > 1 ? th::k_green : m.pressure < 1 ? th::k_red : th::k_white;
  const bool has_z = m.z_score.has_value();
  // Each label goes with the figure after it.
  return Line(
      std::vector<Span>{
          {" Pressure: ", th::k_gray, true},
          {fmt::format("{:.2f}", m.pressure), pressure_colour},
          {"  Z: ", th::k_gray, true},
          {has_z ? th::signed_text(*m.z_score, 2) : std::string("--"),
           has_z ? sign_colour(*m.z_score, 0.5) : th::k_white},
          {"  Cum100/20/5: ", th::k_gray, true},
          {th::signed_text(m.cum_100, 1), sign_colour(m.cum_100, 0)},
          {"/", th::k_gray, true},
          {th::signed_text(m.cum_20, 1), sign_colour(m.cum_20, 0)},
          {"/", th::k_gray, true},
          {th::signed_text(m.cum_5, 1), sign_colour(m.cum_5, 0)},
          {"  Ticks: ", th::k_gray, true},
          {std::to_string(m.up_ticks), th::k_green},
          {"/", th::k_gray, true},
          {std::to_string(m.down_ticks), th::k_red},
      },
      Line::Fit::WholeSpans);
}

// Prices are shown only while connected and with both bounds above zero. A failure reason is shown
// only while disconnected; every other case falls through to the plain "connecting" line.
Line luld_line(const BookInputs& frame, std::size_t width) {
  if (frame.luld_lower > 0 && frame.luld_upper > 0 && frame.luld_connected) {
    return Line(std::vector<Span>{{" LULD: ", th::k_gray, true},
                                  {"▲" + th::price_text(frame.luld_upper), th::k_magenta},
                                  {" / ", th::k_gray, true},
                                  {"▼" + th::price_text(frame.luld_lower), th::k_magenta}},
                Line::Fit::WholeSpans);
  }
  if (!frame.luld_connected && !frame.luld_failure.empty()) {
    return warning_line(" LULD: connecting... (", frame.luld_failure, ")", width, th::k_gray);
  }
  return Line(" LULD: connecting...", th::k_gray);
}

// One side of a ladder line: (volume,) size, bar and price columns with a blank before each.
std::size_t side_width(LadderColumns columns) {
  // With a size of 6 and a price of 8 columns this is 1 + 6 + 1 + 10 + 1 + 8 = 27; a volume column
  // of 4 adds 5. The blank after an ask cell is not drawn at the line's end, so an ask side is one
  // column shorter.
  return (columns.volume > 0 ? 1 + columns.volume : 0) + 1 + columns.size + 1 + k_bar_cells + 1 +
         columns.price;
}

// The session's volume at a level's price (on the book's price step), and whether that price is the
// point of control.
struct LevelVolume {
  std::int64_t total = 0;
  bool poc = false;
};

// Finds rows by binary search, so they must be sorted by ascending key. It keeps only a view of
// them: the caller's rows must outlive the lookup.
class VolumeLookup {
 public:
  explicit VolumeLookup(std::span<const flow::PriceVolume> rows)
      : rows_(rows), poc_(flow::point_of_control(rows)) {}

  LevelVolume at(double price) const {
    // The price is brought to a key on the price step first, because rows are matched by exact
    // key.
    const std::int64_t key = flow::key_of_step(flow::step_of_key(book::level_key(price)));
    const auto it =
        std::lower_bound(rows_.begin(), rows_.end(), key,
                         [](const flow::PriceVolume& row, std::int64_t k) { return row.key < k; });
    // lower_bound stops at the first key not below the wanted one, which may belong to another
    // price. A price without a row gives a total of 0 and no mark.
    if (it == rows_.end() || it->key != key) return {};
    return {it->total(), static_cast<std::size_t>(it - rows_.begin()) == poc_};
  }

 private:
  std::span<const flow::PriceVolume> rows_;
  std::size_t poc_;
};

constexpr std::string_view k_poc_mark = "◆";

// No volume gives an empty text rather than "0", so the cell stays blank.
std::string level_volume_text(const LevelVolume& volume) {
  return volume.total > 0 ? volume_text(static_cast<double>(volume.total)) : std::string();
}

// The bar of a level: ceil(size / scale * 10) blocks; negative or not-a-number sizes give none.
std::size_t bar_length(std::int64_t size, double scale) {
  // Rounding up keeps small levels visible: 25 of 100 gives 3 blocks and 1 of 1000 still gives 1.
  // The cap keeps the conversion to an integer within range.
  const double cells = std::ceil(static_cast<double>(size) / scale * static_cast<double>(k_bar_cells));
  if (!(cells > 0)) return 0;
  return static_cast<std::size_t>(std::min(cells, 1e6));
}

std::string pad_for(std::size_t bar) {
  // The test comes before the subtraction because the lengths are unsigned: a bar longer than its
  // column would otherwise ask for a huge padding.
  return std::string(bar > k_bar_cells ? 0 : k_bar_cells - bar, ' ');
}

// Text padded to `width` columns with blanks on the left (right-aligned) or on the right, after `before`.
// Plain appends: a frame pads several hundred of these, and fmt's run-time widths cost more.
std::string aligned(std::string_view before, std::string_view text, std::size_t width, bool right) {
  // Padding is counted in screen columns, but the reserve below in bytes, as symbols such as the
  // bar block take several bytes. Text wider than the column is kept whole, not cut.
  const std::size_t columns = term::display_width(text);
  const std::size_t pad = width > columns ? width - columns : 0;
  std::string out;
  out.reserve(before.size() + text.size() + pad);
  out += before;
  if (right) out.append(pad, ' ');
  out += text;
  if (!right) out.append(pad, ' ');
  return out;
}

// " 15K◆" on the bid side and " ◆15K" on the ask side: the mark between the volume and the size.
void add_volume(std::vector<Span>& spans, const LevelVolume& volume, LadderColumns columns, bool bid) {
  // columns.volume includes one column for the mark, so it must be above 0 here; the callers check
  // that. With a width of 4, "15K" fills three columns and the mark or a blank the fourth, five
  // with the leading blank.
  const std::string text = level_volume_text(volume);
  const std::string_view mark = volume.poc ? k_poc_mark : " ";
  const std::string cell = bid ? aligned(" ", text, columns.volume - 1, true) + std::string(mark)
                               : " " + std::string(mark) + aligned("", text, columns.volume - 1, false);
  spans.push_back({cell, volume.poc ? th::k_yellow : th::k_cyan});
}

void add_bid_part(std::vector<Span>& spans, const book::AggregatedLevel& level, double scale,
                  LadderColumns columns) {
  const std::size_t bar = bar_length(level.total_size, scale);
  spans.push_back({aligned(" ", fmt::format_int(level.total_size).c_str(), columns.size, true), th::k_green});
  // The padding comes before the bar here and after it on the ask side, so both bars grow outwards
  // from the price columns in the middle.
  spans.push_back({" " + pad_for(bar) + repeat("█", bar), th::k_green});
  spans.push_back({aligned(" ", th::price_text(level.price), columns.price, true), th::k_white});
}

void add_ask_part(std::vector<Span>& spans, const book::AggregatedLevel& level, double scale,
                  LadderColumns columns) {
  const std::size_t bar = bar_length(level.total_size, scale);
  spans.push_back({aligned("", th::price_text(level.price), columns.price, false) + " ", th::k_white});
  spans.push_back({repeat("█", bar) + pad_for(bar) + " ", th::k_red});
  // The temporary format_int owns these characters and lives to the end of the statement, by which
  // time aligned has copied them.
  spans.push_back({aligned("", fmt::format_int(level.total_size).c_str(), columns.size, false), th::k_red});
}

// The titles over the ladder's columns, one span over each span of a ladder row.
Line ladder_header(LadderColumns ladder) {
  std::vector<Span> spans;
  // The title is right-aligned over the figures; the blank after it stands over the mark's column.
  if (ladder.volume > 0) spans.push_back({fmt::format(" {:>{}} ", "Vol", ladder.volume - 1), th::k_gray});
  spans.insert(spans.end(), {{fmt::format(" {:>{}}", "Size", ladder.size), th::k_gray},
                             {"  Bar      ", th::k_gray},
                             {fmt::format(" {:>{}}", "Price", ladder.price), th::k_gray},
                             {" │ ", th::k_gray},
                             {fmt::format("{:<{}} ", "Price", ladder.price), th::k_gray},
                             {"      Bar  ", th::k_gray},
                             {"Size", th::k_gray}});
  // "Size" needs its full width only when another column follows. The two blanks before "Vol"
  // cover the separating blank and the mark.
  if (ladder.volume > 0) {
    spans.back().text = fmt::format("{:<{}}", "Size", ladder.size);
    spans.push_back({"  Vol", th::k_gray});
  }
  return Line(std::move(spans), Line::Fit::WholeSpans);
}

// The result may point into the argument, so the name must outlive it.
std::string_view label_of(const std::string& market_maker) {
  return market_maker.empty() ? std::string_view("L1") : std::string_view(market_maker);
}

// Contributors of a level with at least two of them; none otherwise.
std::span<const std::pair<std::string, std::int64_t>> crowd(std::span<const book::AggregatedLevel> levels,
                                                            std::size_t i) {
  // An index past the end is allowed, since the two sides may have different numbers of levels.
  if (i >= levels.size() || levels[i].contributors.size() < 2) return {};
  return levels[i].contributors;
}

// Both sides share one scale, so bars can be compared across the centre line. Each row pairs the
// bid and ask of the same rank, followed by as many contributor rows as the larger of the two
// crowds needs.
void add_ladder(const BookInputs& frame, LadderColumns columns, std::vector<Line>& lines) {
  std::int64_t largest = 0;
  bool any = false;
  for (const auto* side : {&frame.bids, &frame.asks}) {
    for (const auto& level : *side) {
      largest = any ? std::max(largest, level.total_size) : level.total_size;
      any = true;
    }
  }
  // An empty book or one with no size above zero uses 1, so bar_length does not divide by zero.
  const double scale = !any || largest < 1 ? 1.0 : static_cast<double>(largest);
  const std::size_t rows = std::max(frame.bids.size(), frame.asks.size());
  // Fills in for a missing bid or ask and keeps the centre line in its column.
  const std::string blank_side(side_width(columns), ' ');
  const VolumeLookup volumes(columns.volume > 0 ? frame.volume_at_price
                                                : std::span<const flow::PriceVolume>{});
  for (std::size_t i = 0; i < rows; ++i) {
    std::vector<Span> spans;
    // The most a row can hold: volume, size, bar and price on the bid side, the separator, and the
    // same four on the ask side.
    spans.reserve(9);
    if (i < frame.bids.size()) {
      if (columns.volume > 0) add_volume(spans, volumes.at(frame.bids[i].price), columns, true);
      add_bid_part(spans, frame.bids[i], scale, columns);
    } else {
      spans.push_back({blank_side, th::k_plain});
    }
    spans.push_back({" │ ", th::k_gray});
    if (i < frame.asks.size()) {
      add_ask_part(spans, frame.asks[i], scale, columns);
      if (columns.volume > 0) add_volume(spans, volumes.at(frame.asks[i].price), columns, false);
    } else {
      spans.push_back({blank_side, th::k_plain});
    }
    lines.emplace_back(std::move(spans), Line::Fit::WholeSpans);

    const auto bid_crowd = crowd(frame.bids, i);
    const auto ask_crowd = crowd(frame.asks, i);
    for (std::size_t j = 0; j < std::max(bid_crowd.size(), ask_crowd.size()); ++j) {
      // The bid's contributor size ends under the level's size; the ask's label starts in its bar.
      std::string bid_text = blank_side;
      if (j < bid_crowd.size()) {
        // Must be as wide as side_width: size + 1, then 7 for the bracketed label, then price + 5.
        // For widths 6 and 8 that is 7 + 7 + 13 = 27. This holds for labels of up to four columns.
        bid_text = std::string(columns.volume > 0 ? columns.volume + 1 : 0, ' ') +
                   aligned("", fmt::format_int(bid_crowd[j].second).c_str(), columns.size + 1, true) +
                   aligned(" [", label_of(bid_crowd[j].first), 4, false) + "]" +
                   std::string(columns.price + 5, ' ');
      }
      // Stays empty when the ask has fewer contributors; nothing follows it on the line, so no
      // padding is needed.
      std::string ask_text;
      if (j < ask_crowd.size()) {
        ask_text =
            aligned(std::string(columns.price + 6, ' ') + "[", label_of(ask_crowd[j].first), 4, false) +
            "] " + fmt::format_int(ask_crowd[j].second).c_str();
      }
      lines.emplace_back(
          std::vector<Span>{
              {std::move(bid_text), th::k_gray}, {" │ ", th::k_gray}, {std::move(ask_text), th::k_gray}},
          Line::Fit::WholeSpans);
    }
  }
}

}  // namespace

// Rounds for a narrow column: 950 stays "950", 15,400 becomes "15K" and 2,340,000 becomes "2.3M".
std::string volume_text(double volume) {
  if (volume >= 1'000'000) return fmt::format("{:.1f}M", volume / 1'000'000);
  if (volume >= 1'000) return fmt::format("{:.0f}K", volume / 1'000);
  return fmt::format("{:.0f}", volume);
}

LadderColumns compact_ladder_columns(const BookInputs& frame) {
  LadderColumns columns = k_narrowest_ladder;
  const auto widen = [](std::size_t& width, std::size_t text) { width = std::max(width, text); };
  for (const auto* side : {&frame.bids, &frame.asks}) {
    for (const auto& level : *side) {
      widen(columns.price, th::price_text(level.price).size());
      widen(columns.size, fmt::formatted_size("{}", level.total_size));
      // Contributor sizes are printed in the size column too, so they can widen it. Those of a
      // level with a single contributor count as well, though no row is drawn for them.
      for (const auto& contributor : level.contributors) {
        widen(columns.size, fmt::formatted_size("{}", contributor.second));
      }
    }
  }
  return columns;
}

// Starts from the narrowest columns that hold the frame's figures and hands spare room to the size
// first, then to the price, up to the default widths. From a line of 50 columns in a width of 55,
// two steps fit (52, 54). If even the start is too wide, it is returned unchanged.
LadderColumns ladder_columns_within(const BookInputs& frame, std::size_t width) {
  const LadderColumns own;
  LadderColumns columns = compact_ladder_columns(frame);
  while (columns.size < own.size && columns.line_width() + 2 <= width) ++columns.size;  // 2: one per side
  while (columns.price < own.price && columns.line_width() + 2 <= width) ++columns.price;
  return columns;
}

std::size_t volume_column_width(const BookInputs& frame) {
  if (!frame.volume_column) return 0;
  const VolumeLookup volumes(frame.volume_at_price);
  std::size_t width = 3;  // "Vol"
  for (const auto* side : {&frame.bids, &frame.asks}) {
    for (const auto& level : *side)
      width = std::max(width, level_volume_text(volumes.at(level.price)).size());
  }
  // One more column for the mark, which add_volume takes off again.
  return width + 1;
}

// Measures the very line that status_line would draw, so it changes with the connection state and
// the figures.
std::size_t status_line_width(const BookInputs& frame) {
  std::size_t width = 0;
  for (const auto& span : status_line(frame).spans) width += term::display_width(span.text);
  return width;
}

// Lines that don't apply are left out rather than left blank, so the ladder's position moves from
// frame to frame. The width only shortens warnings and the like; other lines are cut or lose spans
// when the paragraph draws them.
std::vector<term::Line> book_panel_lines(const BookInputs& frame, std::size_t width, LadderColumns ladder) {
  std::vector<Line> lines;
  lines.reserve(16 + 2 * frame.depth);
  lines.push_back(status_line(frame));
  if (frame.health) {
    for (auto& line : health_lines(*frame.health, width)) lines.push_back(std::move(line));
  }
  if (!frame.settings_warning.empty())
    lines.push_back(warning_line(" ⚠ ", frame.settings_warning, "", width));
  if (!frame.connected && !frame.feed_failure.empty()) {
    // The direct feed does not reconnect: its reason stands alone.
    lines.push_back(
        warning_line(" ⚠ Feed: ", frame.feed_failure, frame.feed_retries ? " (retrying)" : "", width));
  }
  if (frame.replay) lines.push_back(replay_line(*frame.replay, width));
  if (!frame.recording_error.empty()) {
    lines.push_back(warning_line(" ⚠ Recording stopped: ", frame.recording_error, "", width));
  }
  if (!frame.status.empty()) lines.push_back(warning_line(" ⚠ Depth: ", frame.status, "", width));
  if (frame.company) {
    std::vector<Span> spans{{" " + frame.company->long_name, th::k_yellow}};
    if (!frame.company->industry.empty() || !frame.company->category.empty()) {
      spans.push_back(
          {fmt::format(" | {} / {}", frame.company->industry, frame.company->category), th::k_gray});
    }
    // Uses the default fit: a long company name is cut at the edge, where whole spans would drop
    // it altogether.
    lines.emplace_back(std::move(spans));
  }
  if (!frame.book.empty) {
    lines.push_back(metrics_line(frame.metrics));
    // Dims the last line, so it must directly follow the push of the metrics.
    if (frame.stale) th::dim_line(lines.back());
  }
  if (frame.volume > 0 || frame.vwap > 0) {
    lines.emplace_back(std::vector<Span>{{" Vol: ", th::k_gray, true},
                                         {volume_text(frame.volume), th::k_cyan},
                                         {"  VWAP: ", th::k_gray, true},
                                         {th::price_text(frame.vwap), th::k_cyan}},
                       Line::Fit::WholeSpans);
  }
  if (frame.luld_enabled) lines.push_back(luld_line(frame, width));
  lines.emplace_back();
  lines.push_back(ladder_header(ladder));
  const std::size_t side = side_width(ladder);
  // The leading blank puts the cross under the centre line: with a side of 27, the separator's bar
  // and the cross are both at column 28, counted from 0.
  lines.emplace_back(" " + repeat("─", side) + "┼" + repeat("─", side + 1), th::k_gray);
  // Taken after the title and the rule, so that stale data dims the level and contributor rows but
  // not these two.
  const std::size_t first_row = lines.size();
  add_ladder(frame, ladder, lines);
  if (frame.stale) {
    for (std::size_t i = first_row; i < lines.size(); ++i) th::dim_line(lines[i]);
  }
  lines.emplace_back();
  std::vector<Span> reminders;
  for (const auto& reminder : key_reminders(frame.replay != nullptr))
    reminders.push_back({reminder, th::k_gray});
  lines.emplace_back(std::move(reminders), Line::Fit::WholeSpans);
  return lines;
}

// The text is built for the width inside the borders, not that of the whole area; otherwise
// shortened warnings would lose their end.
void render_book_panel(const BookInputs& frame, term::Rect area, term::Buffer& buffer, LadderColumns ladder) {
  theme::panel(fmt::format(" {} L2 Book ", frame.book.symbol)).render(area, buffer);
  const term::Rect inner = term::Block::inner(area);
  term::Paragraph{book_panel_lines(frame, inner.width, ladder)}.render(inner, buffer);
}

}  // namespace depthwarden::tui
