/*
 * Decides which side took a trade and adds up traded volume per price step. Each added trade has
 * its level key turned into a step, the run of buckets is widened to reach it, and then both the
 * bucket and the session total grow. `first_` is the step of the bucket at index 0, so whatever
 * changes the front of the run must move it too. Reading goes the other way, from index to step to
 * key.
 */
#include "core/volume_by_price.hpp"

#include <algorithm>

#include "core/book.hpp"

namespace depthwarden::flow {
namespace {

constexpr std::int64_t k_dollar = book::k_keys_per_dollar;
constexpr std::int64_t k_cent = k_dollar / 100;

}  // namespace

Aggressor classify(std::optional<double> best_bid, std::optional<double> best_ask, double price,
                   int direction, Aggressor previous) {
  if (best_bid && best_ask) {
    // The ask is tested first, so a price that meets both tests, as in a locked or crossed book,
    // counts as bought.
    if (book::tick_direction(*best_ask, price) >= 0) return Aggressor::Bought;
    if (book::tick_direction(*best_bid, price) <= 0) return Aggressor::Sold;
  }
  return direction > 0 ? Aggressor::Bought : direction < 0 ? Aggressor::Sold : previous;
}

std::int64_t step_of_key(std::int64_t key) {
  if (key < k_dollar) return key;
  // Rounds up to the next cent. With 10000 keys to the dollar, key 10150 gives 10000 + 249 / 100 =
  // 10002, which key_of_step turns into 10200; key 10100 gives 10001 and comes back unchanged.
  return k_dollar + (key - k_dollar + k_cent - 1) / k_cent;
}

std::int64_t key_of_step(std::int64_t step) {
  if (step < k_dollar) return step;
  return k_dollar + (step - k_dollar) * k_cent;
}

void VolumeByPrice::add(std::int64_t key, std::int64_t size, Aggressor side) {
  if (key <= 0 || size <= 0) return;
  const std::int64_t step = step_of_key(key);
  // Must come before the index is computed, since it can move `first_`.
  reach(step);
  Bucket& bucket = buckets_[static_cast<std::size_t>(step - first_)];
  std::int64_t& into = side == Aggressor::Bought ? bucket.bought : bucket.sold;
  into = book::saturating_add(into, size);
  std::int64_t& total = side == Aggressor::Bought ? bought_ : sold_;
  total = book::saturating_add(total, size);
}

// Widens the run to hold `step`, folding its far end when it would pass k_max_prices.
void VolumeByPrice::reach(std::int64_t step) {
  const auto cap = static_cast<std::int64_t>(k_max_prices);
  if (buckets_.empty()) {
    buckets_.reserve(k_max_prices);
    buckets_.resize(1);
    first_ = step;
    return;
  }
  const std::int64_t last = first_ + static_cast<std::int64_t>(buckets_.size()) - 1;
  if (step >= first_ && step <= last) return;
  const bool below = step < first_;
  const std::int64_t grow = below ? first_ - step : step - last;
  // No old step fits beside the new one, and `keep` below would drop to 0 or less. From a single
  // step 100, a trade at 5000 makes the run 905 to 5000, with the old volume at 905.
  if (grow >= cap) {
    // The whole run folds into the edge of a new one that ends at `step`.
    Bucket all;
    for (const Bucket& b : buckets_) {
      all.bought = book::saturating_add(all.bought, b.bought);
      all.sold = book::saturating_add(all.sold, b.sold);
    }
    buckets_.assign(k_max_prices, Bucket{});
    (below ? buckets_.back() : buckets_.front()) = all;
    first_ = below ? step : step - cap + 1;
    return;
  }
  // At least 1 here, and keep + grow equals the cap. A full run 1000 to 5095 reached by step 5100
  // keeps 4091 buckets and becomes 1005 to 5100.
  const auto keep = static_cast<std::size_t>(cap - grow);
  if (below) {
    fold_into_highest(keep);
    buckets_.insert(buckets_.begin(), static_cast<std::size_t>(grow), Bucket{});
    first_ = step;
  } else {
    // Folding before growing keeps the size within the reserved room.
    fold_into_lowest(keep);
    buckets_.resize(buckets_.size() + static_cast<std::size_t>(grow));
  }
}

// The buckets from `keep` - 1 up merge into that one, which becomes the highest.
void VolumeByPrice::fold_into_highest(std::size_t keep) {
  if (buckets_.size() <= keep) return;
  Bucket& edge = buckets_[keep - 1];
  for (std::size_t i = keep; i < buckets_.size(); ++i) {
    edge.bought = book::saturating_add(edge.bought, buckets_[i].bought);
    edge.sold = book::saturating_add(edge.sold, buckets_[i].sold);
  }
  buckets_.resize(keep);
}

// The lowest buckets merge into the lowest of the `keep` highest, which becomes the lowest.
void VolumeByPrice::fold_into_lowest(std::size_t keep) {
  if (buckets_.size() <= keep) return;
  const std::size_t drop = buckets_.size() - keep;
  Bucket& edge = buckets_[drop];
  for (std::size_t i = 0; i < drop; ++i) {
    edge.bought = book::saturating_add(edge.bought, buckets_[i].bought);
    edge.sold = book::saturating_add(edge.sold, buckets_[i].sold);
  }
  buckets_.erase(buckets_.begin(), buckets_.begin() + static_cast<std::ptrdiff_t>(drop));
  // The edge bucket slid to index 0, so the run now starts at its step.
  first_ += static_cast<std::int64_t>(drop);
}

void VolumeByPrice::copy(std::vector<PriceVolume>& out) const {
  out.clear();
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    const Bucket& b = buckets_[i];
    if (b.bought > 0 || b.sold > 0)
      out.push_back({key_of_step(first_ + static_cast<std::int64_t>(i)), b.bought, b.sold});
  }
}

std::size_t point_of_control(std::span<const PriceVolume> rows) {
  std::size_t best = rows.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The size check comes first, so rows[best] is not read before a row was chosen. The strict
    // comparison leaves the earlier row in place on a tie.
    if (rows[i].total() > 0 && (best == rows.size() || rows[i].total() > rows[best].total())) best = i;
  }
  return best;
}

}  // namespace depthwarden::flow
