/*
 * Keeps a histogram of trade sizes and answers percentiles from its counts. add() and
 * restore_bucket() raise a bucket, its group and the total together; percentile() depends on the
 * three agreeing, as its walks have no bounds check. It skips whole groups first, then goes bucket
 * by bucket.
 */
#include "core/trade_sizes.hpp"

namespace depthwarden::trade_sizes {

std::size_t TradeSizes::bucket_of(std::int64_t size) {
  if (size < static_cast<std::int64_t>(k_exact)) return size < 0 ? 0 : static_cast<std::size_t>(size);
  // 12345 / 10 is 1234, still four digits, so the scale becomes 100 and the lead 123: bucket 1000
  // + 900 + 23 = 1923, whose floor is 12300.
  std::int64_t scale = 10;
  std::size_t decade = 0;
  while (decade + 1 < k_decades && size / scale >= 1000) {
    scale *= 10;
    ++decade;
  }
  const std::int64_t lead = size / scale;
  if (lead >= 1000) return k_buckets - 1;  // 10^12 and more
  return k_exact + decade * k_per_decade + static_cast<std::size_t>(lead - 100);
}

std::int64_t TradeSizes::bucket_floor(std::size_t bucket) {
  if (bucket < k_exact) return static_cast<std::int64_t>(bucket);
  const std::size_t decade = (bucket - k_exact) / k_per_decade;
  std::int64_t scale = 10;
  for (std::size_t i = 0; i < decade; ++i) scale *= 10;
  return static_cast<std::int64_t>((bucket - k_exact) % k_per_decade + 100) * scale;
}

void TradeSizes::add(std::int64_t size) {
  if (size < 1) return;
  const std::size_t bucket = bucket_of(size);
  ++counts_[bucket];
  ++group_counts_[group_of(bucket)];
  ++count_;
}

bool TradeSizes::restore_bucket(std::size_t bucket, std::uint32_t count) {
  if (bucket >= k_buckets) return false;
  counts_[bucket] += count;
  group_counts_[group_of(bucket)] += count;
  count_ += count;
  return true;
}

std::optional<std::int64_t> TradeSizes::percentile(int percent) const {
  if (count_ == 0 || percent < 1 || percent > 100) return std::nullopt;
  // The nearest rank: the ceiling of percent % of the count, from 1.
  const std::uint64_t rank = (count_ * static_cast<std::uint64_t>(percent) + 99) / 100;
  // For 150 trades and 95 % the rank is (14250 + 99) / 100 = 143. It is at most count_, so both
  // walks end.
  std::uint64_t below = 0;
  std::size_t group = 0;
  while (below + group_counts_[group] < rank) below += group_counts_[group++];
  for (std::size_t bucket = group_start(group);; ++bucket) {
    below += counts_[bucket];
    if (below >= rank) return bucket_floor(bucket);
  }
}

std::optional<std::int64_t> TradeSizes::big_print_size(std::optional<std::int64_t> fixed) const {
  if (fixed) return fixed;
  if (count_ < k_min_trades) return std::nullopt;
  return percentile(k_big_print_percent);
}

}  // namespace depthwarden::trade_sizes
