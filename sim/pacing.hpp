#pragma once
// The schedule of a live market: documents per second kept against the clock, so that high rates work
// with millisecond timers. A wake-up takes a bounded burst, so the writers get their turn on the
// simulator's thread even when it is short of CPU; what stays due is caught up later, and a schedule
// that fell a second behind starts again instead of sending the backlog in one burst.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace depthwarden::sim {

class Pacer {
 public:
  static constexpr std::uint64_t k_max_burst = 1024;  // documents per wake-up

  explicit Pacer(double rate)
      : rate_(rate),
        interval_(std::max<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(1 / rate)))) {}

  // How long to sleep between wake-ups.
  std::chrono::steady_clock::duration interval() const { return interval_; }

  // The number of documents to send at this wake-up.
  std::uint64_t take_due() {
    const auto now = std::chrono::steady_clock::now();
    auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(now - start_).count() * rate_);
    if (due > emitted_ + static_cast<std::uint64_t>(rate_) + 1) {
      start_ = now;
      emitted_ = 0;
      due = 1;
    }
    due = std::min(due, emitted_ + k_max_burst);
    const std::uint64_t count = due - emitted_;
    emitted_ = due;
    return count;
  }

 private:
  double rate_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::uint64_t emitted_ = 0;
};

}  // namespace depthwarden::sim
