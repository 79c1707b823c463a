#include "tui/book_panel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "tui/theme.hpp"

namespace depthwarden::tui {

namespace {

using term::Line;
using term::Span;
using term::Style;
namespace th = theme;

constexpr std::size_t k_bar_cells = 10;
const std::string k_blank_side(29, ' ');

std::string repeat(std::string_view text, std::size_t count) {
  std::string result;
  result.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) result += text;
  return result;
}

Line status_line(const FrameInputs& frame) {
  const std::string& symbol = frame.book.symbol;
  if (!frame.connected) return Line(fmt::format(" {} L2 | DISCONNECTED", symbol), th::k_white_bold);
  if (frame.book.bids.empty() && frame.book.asks.empty()) {
    return Line(fmt::format(" {} L2 | Waiting for data...", symbol), th::k_white_bold);
  }
  const auto spread = frame.book.spread();
  const std::string spread_text = spread ? "Spread: $" + th::price_text(*spread) : std::string("Spread: --");
  return Line(fmt::format(" {} L2 | Depth: {} | {} | Updates: {}", symbol, frame.depth, spread_text,
                          frame.book.update_count),
              th::k_white_bold);
}

// "09:31:05.123" of microseconds since the epoch.
std::string utc_clock_text(std::int64_t epoch_us) {
  const std::int64_t ms = epoch_us / 1000 - (epoch_us % 1000 < 0 ? 1 : 0);
  std::int64_t seconds = ms / 1000;
  std::int64_t millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

}  // namespace

std::string speed_text(double speed) {
  if (speed <= 0) return "max";
  if (speed < 1) {
    const double inverse = 1 / speed;
    if (inverse == std::floor(inverse)) return fmt::format("1/{:g}×", inverse);
  }
  return fmt::format("{:g}×", speed);
}

Line replay_line(const ReplayView& replay) {
  if (replay.finished && !replay.stop_reason.empty()) {
    return Line(fmt::format(" ■ Replay stopped: {}", replay.stop_reason), th::k_yellow);
  }
  if (replay.finished) return Line(" ■ Replay finished", th::k_cyan);
  return Line(fmt::format(" {} Replay {} | {} UTC | {} %", replay.paused ? "⏸" : "⏵",
                          speed_text(replay.speed), utc_clock_text(replay.position_us), replay.percent),
              th::k_cyan);
}

namespace {

Style sign_colour(double value, double threshold) {
  if (value > threshold) return th::k_green;
  if (value < -threshold) return th::k_red;
  return th::k_white;
}

Line metrics_line(const metrics::MetricsSnapshot& m) {
  const Style pressure_colour = m.pressure > 1 ? th::k_green : m.pressure < 1 ? th::k_red : th::k_white;
  const bool has_z = m.z_score.has_value();
  return Line(std::vector<Span>{
      {" Pressure: ", th::k_gray},
      {fmt::format("{:.2f}", m.pressure), pressure_colour},
      {"  Z: ", th::k_gray},
      {has_z ? th::signed_text(*m.z_score, 2) : std::string("--"),
       has_z ? sign_colour(*m.z_score, 0.5) : th::k_white},
      {"  Cum100/20/5: ", th::k_gray},
      {th::signed_text(m.cum_100, 1), sign_colour(m.cum_100, 0)},
      {"/", th::k_gray},
      {th::signed_text(m.cum_20, 1), sign_colour(m.cum_20, 0)},
      {"/", th::k_gray},
      {th::signed_text(m.cum_5, 1), sign_colour(m.cum_5, 0)},
      {"  Ticks: ", th::k_gray},
      {std::to_string(m.up_ticks), th::k_green},
      {"/", th::k_gray},
      {std::to_string(m.down_ticks), th::k_red},
  });
}

Line luld_line(const FrameInputs& frame) {
  if (frame.luld_lower > 0 && frame.luld_upper > 0 && frame.luld_connected) {
    return Line(std::vector<Span>{{" LULD: ", th::k_gray},
                                  {"▲" + th::price_text(frame.luld_upper), th::k_magenta},
                                  {" / ", th::k_gray},
                                  {"▼" + th::price_text(frame.luld_lower), th::k_magenta}});
  }
  if (!frame.luld_connected && !frame.luld_failure.empty()) {
    return Line(fmt::format(" LULD: connecting... ({})", frame.luld_failure), th::k_gray);
  }
  return Line(" LULD: connecting...", th::k_gray);
}

// The bar of a level: ceil(size / scale * 10) blocks; negative or not-a-number sizes give none.
std::size_t bar_length(std::int64_t size, double scale) {
  const double cells = std::ceil(static_cast<double>(size) / scale * static_cast<double>(k_bar_cells));
  if (!(cells > 0)) return 0;
  return static_cast<std::size_t>(std::min(cells, 1e6));
}

std::string pad_for(std::size_t bar) {
  return std::string(bar > k_bar_cells ? 0 : k_bar_cells - bar, ' ');
}

void add_bid_part(std::vector<Span>& spans, const book::AggregatedLevel& level, double scale) {
  const std::size_t bar = bar_length(level.total_size, scale);
  spans.push_back({fmt::format(" {:>8}", level.total_size), th::k_green});
  spans.push_back({" " + pad_for(bar) + repeat("█", bar), th::k_green});
  spans.push_back({fmt::format(" {:>8}", th::price_text(level.price)), th::k_white});
}

void add_ask_part(std::vector<Span>& spans, const book::AggregatedLevel& level, double scale) {
  const std::size_t bar = bar_length(level.total_size, scale);
  spans.push_back({fmt::format("{:<8} ", th::price_text(level.price)), th::k_white});
  spans.push_back({repeat("█", bar) + pad_for(bar) + " ", th::k_red});
  spans.push_back({fmt::format("{:<8}", level.total_size), th::k_red});
}

std::string_view label_of(const std::string& market_maker) {
  return market_maker.empty() ? std::string_view("L1") : std::string_view(market_maker);
}

// Contributors of a level with at least two of them; none otherwise.
std::span<const std::pair<std::string, std::int64_t>> crowd(std::span<const book::AggregatedLevel> levels,
                                                            std::size_t i) {
  if (i >= levels.size() || levels[i].contributors.size() < 2) return {};
  return levels[i].contributors;
}

void add_ladder(const FrameInputs& frame, std::vector<Line>& lines) {
  std::int64_t largest = 0;
  bool any = false;
  for (const auto* side : {&frame.bids, &frame.asks}) {
    for (const auto& level : *side) {
      largest = any ? std::max(largest, level.total_size) : level.total_size;
      any = true;
    }
  }
  const double scale = !any || largest < 1 ? 1.0 : static_cast<double>(largest);
  const std::size_t rows = std::max(frame.bids.size(), frame.asks.size());
  for (std::size_t i = 0; i < rows; ++i) {
    std::vector<Span> spans;
    spans.reserve(7);
    if (i < frame.bids.size()) {
      add_bid_part(spans, frame.bids[i], scale);
    } else {
      spans.push_back({k_blank_side, th::k_plain});
    }
    spans.push_back({" │ ", th::k_gray});
    if (i < frame.asks.size()) {
      add_ask_part(spans, frame.asks[i], scale);
    } else {
      spans.push_back({k_blank_side, th::k_plain});
    }
    lines.emplace_back(std::move(spans));

    const auto bid_crowd = crowd(frame.bids, i);
    const auto ask_crowd = crowd(frame.asks, i);
    for (std::size_t j = 0; j < std::max(bid_crowd.size(), ask_crowd.size()); ++j) {
      std::string bid_text =
          j < bid_crowd.size()
              ? fmt::format("{:>9} [{:<4}]             ", bid_crowd[j].second, label_of(bid_crowd[j].first))
              : k_blank_side;
      std::string ask_text =
          j < ask_crowd.size()
              ? fmt::format("              [{:<4}] {}", label_of(ask_crowd[j].first), ask_crowd[j].second)
              : std::string();
      lines.emplace_back(std::vector<Span>{
          {std::move(bid_text), th::k_gray}, {" │ ", th::k_gray}, {std::move(ask_text), th::k_gray}});
    }
  }
}

}  // namespace

std::string volume_text(double volume) {
  if (volume >= 1'000'000) return fmt::format("{:.1f}M", volume / 1'000'000);
  if (volume >= 1'000) return fmt::format("{:.0f}K", volume / 1'000);
  return fmt::format("{:.0f}", volume);
}

std::vector<term::Line> book_panel_lines(const FrameInputs& frame) {
  std::vector<Line> lines;
  lines.reserve(16 + 2 * frame.depth);
  lines.push_back(status_line(frame));
  if (!frame.settings_warning.empty()) {
    lines.emplace_back(fmt::format(" ⚠ {}", frame.settings_warning), th::k_yellow);
  }
  if (!frame.connected && !frame.feed_failure.empty()) {
    // The direct feed does not reconnect: its reason stands alone.
    std::string warning = fmt::format(" ⚠ Feed: {}", frame.feed_failure);
    if (frame.feed_retries) warning += " (retrying)";
    lines.emplace_back(std::move(warning), th::k_yellow);
  }
  if (frame.replay) lines.push_back(replay_line(*frame.replay));
  if (!frame.recording_error.empty()) {
    lines.emplace_back(fmt::format(" ⚠ Recording stopped: {}", frame.recording_error), th::k_yellow);
  }
  if (!frame.status.empty()) lines.emplace_back(fmt::format(" ⚠ Depth: {}", frame.status), th::k_yellow);
  if (frame.company) {
    std::vector<Span> spans{{" " + frame.company->long_name, th::k_yellow}};
    if (!frame.company->industry.empty() || !frame.company->category.empty()) {
      spans.push_back(
          {fmt::format(" | {} / {}", frame.company->industry, frame.company->category), th::k_gray});
    }
    lines.emplace_back(std::move(spans));
  }
  if (!frame.book.bids.empty() || !frame.book.asks.empty()) lines.push_back(metrics_line(frame.metrics));
  if (frame.volume > 0 || frame.vwap > 0) {
    lines.emplace_back(std::vector<Span>{{" Vol: ", th::k_gray},
                                         {volume_text(frame.volume), th::k_cyan},
                                         {"  VWAP: ", th::k_gray},
                                         {th::price_text(frame.vwap), th::k_cyan}});
  }
  if (frame.luld_enabled) lines.push_back(luld_line(frame));
  lines.emplace_back();
  lines.emplace_back(std::vector<Span>{{"     Size  Bar          Price", th::k_gray},
                                       {" │ ", th::k_gray},
                                       {"Price          Bar  Size", th::k_gray}});
  lines.emplace_back(" " + repeat("─", 29) + "┼" + repeat("─", 30), th::k_gray);
  add_ladder(frame, lines);
  lines.emplace_back();
  lines.emplace_back(frame.replay
                         ? " +/- depth │ space pause │ </> speed │ l luld │ c chart │ ? help │ q quit"
                         : " +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit",
                     th::k_gray);
  return lines;
}

void render_book_panel(const FrameInputs& frame, term::Rect area, term::Buffer& buffer) {
  theme::panel(fmt::format(" {} L2 Book ", frame.book.symbol)).render(area, buffer);
  term::Paragraph{book_panel_lines(frame)}.render(term::Block::inner(area), buffer);
}

}  // namespace depthwarden::tui
