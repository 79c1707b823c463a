#pragma once
// The feed-health line under the status line: the endpoint in use, whether the book is crossed, how old
// the latest data is, the rate and the sequence gaps, resyncs and reconnections since the run started;
// under it the far end's notices (the broker's link, its data farms, a refusal). What makes data look
// stale is decided here too.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "term/widgets.hpp"
#include "tui/frame.hpp"
#include "tui/view_state.hpp"

namespace depthwarden::tui {

// The age of the latest data past which the age shows yellow and the ladder, tape and figures dim.
inline constexpr std::int64_t k_stale_age_us = 5'000'000;
// The age from which the line shows it at all.
inline constexpr std::int64_t k_shown_age_us = 1'000'000;

// LOCKED when the best ask equals the best bid, CROSSED when it is below; None with a side empty.
HealthView::Cross cross_of(std::optional<double> best_bid, std::optional<double> best_ask);

// Documents per second over the last second, from the feed's counter at each frame (`now_us` steady):
// none until the samples span half a second.
std::optional<std::uint64_t> documents_rate(HealthMemory& memory, std::int64_t now_us,
                                            std::uint64_t documents);

// Whether the ladder, the tape and the order-flow figures are drawn dimmed: while not connected, and
// while the latest data is older than k_stale_age_us.
bool data_is_stale(const HealthView& health);

// The line (its figures whole: a narrow panel drops fields from the end, never cuts one) and under it a
// line per notice of the far end, each losing its middle when it is wider than `width`.
std::vector<term::Line> health_lines(const HealthView& health,
                                     std::size_t width = std::numeric_limits<std::size_t>::max());

}  // namespace depthwarden::tui
