#pragma once
// Order flow at price: which side took each trade, and the volume traded at each price step of the book,
// bought and sold apart.
//
// The session's volume lives in one run of buckets, one per price step (level keys of $0.0001 below $1,
// of $0.01 from $1 up), between the lowest and the highest price traded. The run never holds more than
// k_max_prices steps: a trade beyond that folds the far end of the run into its new edge bucket, which
// then stands for its own price and everything beyond it. The room for the whole run is taken with the
// first trade, so a trade at a price already seen touches one bucket and allocates nothing.
// Not synchronised: the run keeps it in the heatmap's locked cell.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace depthwarden::flow {

enum class Aggressor : std::uint8_t { Bought = 0, Sold = 1 };

// The side that took a trade at `price` from the book as it stands: at or above the best ask bought, at
// or below the best bid sold; between the two, or with a side empty, the tick rule's `direction`
// (book::tick_direction against the previous trade, 0 for the first): up bought, down sold, unchanged
// as `previous` (the side of the trade before).
Aggressor classify(std::optional<double> best_bid, std::optional<double> best_ask, double price,
                   int direction, Aggressor previous);

// The price step a level key belongs to, counted from zero upwards (a key between two steps belongs to
// the upper one, as the heatmap's rows take it), and the level key of a step.
std::int64_t step_of_key(std::int64_t key);
std::int64_t key_of_step(std::int64_t step);

// Volume traded at one price (a level key on the book's step).
struct PriceVolume {
  std::int64_t key = 0;
  std::int64_t bought = 0;
  std::int64_t sold = 0;

  std::int64_t total() const { return bought + sold; }
  friend bool operator==(const PriceVolume&, const PriceVolume&) = default;
};

class VolumeByPrice {
 public:
  // Distinct price steps kept: $40.96 of a stock above $1 at one cent a step.
  static constexpr std::size_t k_max_prices = 4096;

  // A trade of `size` at level key `key` (ignored unless both are above 0).
  void add(std::int64_t key, std::int64_t size, Aggressor side);

  // Every price with volume, ascending key, into `out` (which keeps its room).
  void copy(std::vector<PriceVolume>& out) const;
  // The session's totals (exact, whatever the run folded).
  std::int64_t bought() const { return bought_; }
  std::int64_t sold() const { return sold_; }
  std::size_t prices() const { return buckets_.size(); }
  std::size_t bytes_held() const { return buckets_.capacity() * sizeof(Bucket); }

 private:
  struct Bucket {
    std::int64_t bought = 0;
    std::int64_t sold = 0;
  };
  void reach(std::int64_t step);
  void fold_into_lowest(std::size_t keep);
  void fold_into_highest(std::size_t keep);

  std::vector<Bucket> buckets_;  // from step first_ up
  std::int64_t first_ = 0;
  std::int64_t bought_ = 0;
  std::int64_t sold_ = 0;
};

// The price with the most volume among `rows` (the lower price on a tie); rows.size() when none has any.
std::size_t point_of_control(std::span<const PriceVolume> rows);

}  // namespace depthwarden::flow
