/*
 * Turns successive views of the book into order-flow figures. Each update sums both sides, pushes
 * their ratio into the pressure history before scoring it, adds the imbalance to three rolling
 * windows and records the best bid's move. Results depend on earlier calls, so samples must arrive
 * in market order.
 */
#include "core/metrics.hpp"

#include <cmath>

namespace depthwarden::metrics {

namespace {

std::int64_t total_size(std::span<const book::AggregatedLevel> levels) {
  std::int64_t total = 0;
  for (const auto& level : levels) total = book::saturating_add(total, level.total_size);
  return total;
}

}  // namespace

MetricsTracker::MetricsTracker() = default;

std::optional<double> MetricsTracker::z_score(double pressure) const {
  const std::size_t n = pressure_history_.size();
  // The current pressure is already in the window, so the fifth update is the first with a score.
  if (n < 5) return std::nullopt;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += pressure_history_[i];
  const double mean = sum / static_cast<double>(n);
  double squares = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = pressure_history_[i] - mean;
    squares += d * d;
  }
  // Population form: the window is the whole population of interest.
  const double std_dev = std::sqrt(squares / static_cast<double>(n));
  // A flat window scores 0 instead of dividing by almost nothing; the negated test also catches
  // NaN.
  if (!(std_dev > k_min_std_dev)) return 0.0;
  return (pressure - mean) / std_dev;
}

MetricsSnapshot MetricsTracker::update(std::span<const book::AggregatedLevel> bids,
                                       std::span<const book::AggregatedLevel> asks,
                                       std::optional<double> best_bid) {
  const std::int64_t bid_total = total_size(bids);
  const std::int64_t ask_total = total_size(asks);
  const double b = static_cast<double>(bid_total);
  const double a = static_cast<double>(ask_total);

  // Bids of 300 against asks of 200 give 1.5; with no asks the ratio stays at a neutral 1.0.
  const double pressure = ask_total >= 1 ? b / a : 1.0;
  pressure_history_.push(pressure);
  MetricsSnapshot snapshot;
  snapshot.z_score = z_score(pressure);
  snapshot.pressure = pressure;

  // Both totals in floating point, so that huge sizes cannot overflow the sum.
  if (b + a > 0) {
    // The same 300 against 200 adds 0.2; two empty sides add no sample.
    const double imbalance = (b - a) / (b + a);
    imbalance_5_.add(imbalance);
    imbalance_20_.add(imbalance);
    imbalance_100_.add(imbalance);
  }

  if (best_bid) {
    std::int8_t tick = 0;
    if (last_best_bid_) tick = static_cast<std::int8_t>(book::tick_direction(*last_best_bid_, *best_bid));
    if (tick != 0) {
      (tick > 0 ? up_ticks_ : down_ticks_)++;
      // The move pushed out leaves its counter, so the two counters together match the ring's
      // size.
      if (auto old = tick_history_.push(tick)) (*old > 0 ? up_ticks_ : down_ticks_)--;
    }
    // An absent bid keeps the old price, so the next bid is compared across the gap.
    last_best_bid_ = best_bid;
  }

  snapshot.cum_100 = imbalance_100_.sum;
  snapshot.cum_20 = imbalance_20_.sum;
  snapshot.cum_5 = imbalance_5_.sum;
  snapshot.up_ticks = up_ticks_;
  snapshot.down_ticks = down_ticks_;
  return snapshot;
}

}  // namespace depthwarden::metrics
