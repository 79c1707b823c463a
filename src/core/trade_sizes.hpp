#pragma once
// The trade sizes of one symbol run, as a histogram of fixed size: a trade adds one count and allocates
// nothing, and a percentile is a walk over at most about a thousand buckets, however long the run. Sizes
// below 1000 have a bucket each; above, a bucket holds the sizes of the same three leading digits (1000
// to 1009, ..., 12300 to 12399), so a percentile is exact below 1000 and at most 1 % below the true size
// above (a round lot such as 1500 or 25000 is its bucket's own size). Sizes of 10^12 and more share the
// last bucket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace depthwarden::trade_sizes {

class TradeSizes {
 public:
  // The big-print size by default: the 95th percentile once the run has seen this many trades.
  static constexpr std::uint64_t k_min_trades = 100;
  static constexpr int k_big_print_percent = 95;

  // A trade's size; sizes below 1 (no trade a market prints) are not counted.
  void add(std::int64_t size);
  std::uint64_t count() const { return count_; }
  // The smallest bucket size s such that at least `percent` % of the trades (1 to 100) are in s's bucket
  // or below it (the nearest rank); nullopt without trades.
  std::optional<std::int64_t> percentile(int percent) const;
  // The size from which a trade is a big print: `fixed` when given, else the 95th percentile once
  // k_min_trades trades have been seen; nullopt before that.
  std::optional<std::int64_t> big_print_size(std::optional<std::int64_t> fixed) const;

  // The buckets that hold trades, as a recording's checkpoint keeps them: f(bucket, count) in bucket order.
  template <class F>
  void for_each_bucket(F&& f) const {
    for (std::size_t bucket = 0; bucket < k_buckets; ++bucket) {
      if (counts_[bucket] != 0) f(bucket, counts_[bucket]);
    }
  }
  // Adds a checkpoint's count to a bucket; false when there is no such bucket.
  bool restore_bucket(std::size_t bucket, std::uint32_t count);

  // The bucket of a size and the smallest size in a bucket (for tests and the bench).
  static std::size_t bucket_of(std::int64_t size);
  static std::int64_t bucket_floor(std::size_t bucket);

 private:
  static constexpr std::size_t k_exact = 1000;      // sizes 0 to 999
  static constexpr std::size_t k_per_decade = 900;  // leading digits 100 to 999
  static constexpr std::size_t k_decades = 9;       // 10^3 to 10^12
  static constexpr std::size_t k_buckets = k_exact + k_decades * k_per_decade;
  static constexpr std::size_t k_groups = 1 + k_decades;  // the exact sizes, then one per decade

  static std::size_t group_of(std::size_t bucket) {
    return bucket < k_exact ? 0 : 1 + (bucket - k_exact) / k_per_decade;
  }
  static std::size_t group_start(std::size_t group) {
    return group == 0 ? 0 : k_exact + (group - 1) * k_per_decade;
  }

  std::array<std::uint32_t, k_buckets> counts_{};
  std::array<std::uint64_t, k_groups> group_counts_{};
  std::uint64_t count_ = 0;
};

}  // namespace depthwarden::trade_sizes
