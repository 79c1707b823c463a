#pragma once
// Order-flow figures of the book panel, computed from successive aggregated views of the book: pressure,
// its Z-score against the last 20 pressures, cumulative imbalance over the last 100/20/5 samples and the
// up/down moves of the best bid among the last 20 moves.
//
// One tracker per symbol run, kept in a locked cell and updated by the UI draw step. Every window is a
// fixed ring inside the tracker: nothing is allocated after construction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/book.hpp"

namespace depthwarden::metrics {

struct MetricsSnapshot {
  std::optional<double> z_score;
  double pressure = 1.0;
  double cum_100 = 0;
  double cum_20 = 0;
  double cum_5 = 0;
  std::uint32_t up_ticks = 0;
  std::uint32_t down_ticks = 0;
};

// The last N values pushed, oldest first.
template <class T, std::size_t N>
class Ring {
 public:
  // Appends value; returns the value pushed out when the ring was full.
  std::optional<T> push(T value) {
    std::optional<T> evicted;
    if (size_ == N) {
      evicted = items_[head_];
      items_[head_] = value;
      head_ = (head_ + 1) % N;
    } else {
      items_[(head_ + size_) % N] = value;
      ++size_;
    }
    return evicted;
  }
  std::size_t size() const { return size_; }
  // The i-th value, oldest first.
  T operator[](std::size_t i) const { return items_[(head_ + i) % N]; }

 private:
  std::array<T, N> items_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class MetricsTracker {
 public:
  static constexpr std::size_t k_pressure_window = 20;
  static constexpr std::size_t k_tick_window = 20;
  static constexpr double k_min_std_dev = 1e-9;

  MetricsTracker();

  // One sample: the displayed levels of both sides (only total_size is read) and the best bid of the
  // whole book (absent when the bid side is empty).
  MetricsSnapshot update(std::span<const book::AggregatedLevel> bids,
                         std::span<const book::AggregatedLevel> asks, std::optional<double> best_bid);

 private:
  template <std::size_t N>
  struct Window {
    Ring<double, N> values;
    double sum = 0;
    void add(double value) {
      sum += value;
      if (auto old = values.push(value)) sum -= *old;
    }
  };

  std::optional<double> z_score(double pressure) const;

  std::optional<double> last_best_bid_;
  Ring<double, k_pressure_window> pressure_history_;
  Window<5> imbalance_5_;
  Window<20> imbalance_20_;
  Window<100> imbalance_100_;
  Ring<std::int8_t, k_tick_window> tick_history_;
  std::uint32_t up_ticks_ = 0;
  std::uint32_t down_ticks_ = 0;
};

}  // namespace depthwarden::metrics
