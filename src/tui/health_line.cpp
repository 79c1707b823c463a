/*
 * Turns a HealthView into one line of figures plus a line for each notice that has text.
 * health_lines builds the figures as separate spans and hands them over in order of importance.
 * The age turns yellow at the same limit data_is_stale uses, so colour and dimming agree while
 * connected. Only documents_rate carries state between calls, in the caller's HealthMemory; the
 * other functions depend on their arguments alone.
 */
#include "tui/health_line.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "tui/theme.hpp"

namespace depthwarden::tui {

namespace {

using term::Line;
using term::Span;
namespace th = theme;

constexpr std::int64_t k_second_us = 1'000'000;

// "0.4 s" under ten seconds, whole seconds above.
std::string age_text(std::int64_t age_us) {
  if (age_us < 10 * k_second_us) return fmt::format("{:.1f} s", static_cast<double>(age_us) / 1e6);
  // Integer division drops the fraction: 12,900,000 us reads "12 s".
  return fmt::format("{} s", age_us / k_second_us);
}

// The fields in the order a narrow panel keeps them: what says the data is wrong or old comes first.
std::vector<Span> health_fields(const HealthView& h) {
  std::vector<Span> fields;
  // The separator is part of the span it precedes, so dropping spans from the end leaves no
  // dangling " | ".
  const auto add = [&fields](std::string text, term::Style style) {
    fields.push_back({(fields.empty() ? " " : " | ") + text, style});
  };
  if (!h.endpoint.empty()) add(std::string(h.endpoint), th::k_cyan);
  if (h.cross == HealthView::Cross::Crossed) add("CROSSED", th::k_red_bold);
  if (h.cross == HealthView::Cross::Locked) add("LOCKED", th::k_yellow_bold);
  if (h.stale_after_s > 0) add(fmt::format("no data for {} s", h.stale_after_s), th::k_yellow);
  if (h.age_us && *h.age_us > k_shown_age_us) {
    // While disconnected the age stays gray, however old it is.
    const bool yellow = h.connected && *h.age_us > k_stale_age_us;
    add("age " + age_text(*h.age_us), yellow ? th::k_yellow : th::k_gray);
  }
  if (h.rate) add(fmt::format("{} doc/s", *h.rate), th::k_gray);
  // Added unconditionally, so the line has at least this field.
  add(h.gaps == 0 ? std::string("gaps 0") : fmt::format("gaps {} ({} missed)", h.gaps, h.gap_missed),
      h.gaps == 0 ? th::k_gray : th::k_yellow);
  if (h.gap_storm_every_s > 0)
    add(fmt::format("gaps every {} s, not resyncing", h.gap_storm_every_s), th::k_yellow);
  if (h.resyncs > 0) add(fmt::format("resyncs {}", h.resyncs), th::k_gray);
  if (h.reconnections > 0) add(fmt::format("reconnects {}", h.reconnections), th::k_gray);
  return fields;
}

// " ⚠ {text}", the text losing its middle when the line is wider than the panel.
Line notice_line(std::string_view text, std::size_t width) {
  constexpr std::string_view head = " ⚠ ";
  const std::size_t fixed = term::display_width(head);
  std::string line(head);
  // The first test keeps the unsigned subtraction from wrapping; a panel no wider than the head
  // gets the text whole.
  if (width > fixed && term::display_width(text) > width - fixed) {
    line += term::shorten_middle(text, width - fixed);
  } else {
    line += text;
  }
  return Line(std::move(line), th::k_yellow);
}

}  // namespace

HealthView::Cross cross_of(std::optional<double> best_bid, std::optional<double> best_ask) {
  if (!best_bid || !best_ask) return HealthView::Cross::None;
  if (*best_ask < *best_bid) return HealthView::Cross::Crossed;
  if (*best_ask == *best_bid) return HealthView::Cross::Locked;
  return HealthView::Cross::None;
}

std::optional<std::uint64_t> documents_rate(HealthMemory& memory, std::int64_t now_us,
                                            std::uint64_t documents) {
  auto& samples = memory.samples;
  // A counter that went back belongs to another feed: start over.
  if (!samples.empty() && documents < samples.back().documents) samples.clear();
  // Added before the trimming, so front() below exists even after a clear.
  samples.push_back({now_us, documents});
  while (samples.size() > 2 && now_us - samples[1].steady_us >= k_second_us) samples.pop_front();
  // The front is now the newest sample at least a second old, if there is one: with samples at 0,
  // 0.4, 0.9 and 1.5 s, the one at 0.4 s stays and the span is 1.1 s.
  const auto& oldest = samples.front();
  const std::int64_t span = now_us - oldest.steady_us;
  // Also rules out a zero divisor, as a lone sample spans 0.
  if (span < k_second_us / 2) return std::nullopt;
  const auto per_second = static_cast<double>(documents - oldest.documents) * 1e6 / static_cast<double>(span);
  // Adding a half rounds to nearest: 330 documents in 1.1 s give 300.
  return static_cast<std::uint64_t>(per_second + 0.5);
}

bool data_is_stale(const HealthView& health) {
  // A connected feed with no age yet does not count as stale.
  return !health.connected || (health.age_us && *health.age_us > k_stale_age_us);
}

std::vector<Line> health_lines(const HealthView& health, std::size_t width) {
  std::vector<Line> lines;
  lines.emplace_back(health_fields(health), Line::Fit::WholeSpans);
  for (const std::string_view text : {health.link_notice, health.farm_warning, health.notice}) {
    if (!text.empty()) lines.push_back(notice_line(text, width));
  }
  return lines;
}

}  // namespace depthwarden::tui
