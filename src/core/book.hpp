#pragma once
// The Level II book of one symbol: position-keyed rows per side, aggregated into price levels on demand.
//
// Not synchronised: a run keeps the book in a locked cell; the depth forwarder holds the lock for the
// updates it applies and the UI holds it while it copies one frame's levels.
//
// Prices that are not a number: such a row is stored as received (the book mirrors the feed, and a later
// update or delete at its position behaves as for any row), but it has no place in any price order.
// `spread` and `best_bid` skip it (a side holding only such rows has no best price), and `aggregate`
// keys it to level 0 and sorts a level whose price is not a number after every numeric level, in both
// directions, so truncation drops it first.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace depthwarden::book {

enum class Side : std::uint8_t { Bid = 0, Ask = 1 };

// Two prices closer than this are one price: a smaller move is no up or down tick.
inline constexpr double k_tick_epsilon = 0.00001;

// The tick rule: +1 when `price` is above `previous` by more than k_tick_epsilon, -1 when below by more,
// 0 otherwise. The tape's colours, the heatmap's trade marks and the tick counts all read it.
inline constexpr int tick_direction(double previous, double price) {
  return price > previous + k_tick_epsilon ? 1 : price < previous - k_tick_epsilon ? -1 : 0;
}

// Insert, Update and Delete are numbered as in the TWS API. Clear is the feed's own: it empties both
// sides (a new relay connection's rows replace the old ones) and is not counted as an update.
enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2, Clear = 3 };

struct DepthUpdate {
  std::string market_maker;
  double price = 0;
  std::int64_t size = 0;
  std::int32_t position = 0;
  Side side = Side::Bid;
  DepthOperation operation = DepthOperation::Insert;
  // Market time: when the feed received the update (microseconds since the Unix epoch, system clock),
  // or its recorded time in a replay; 0 when unknown. The book ignores it; the heatmap cuts by it.
  std::int64_t time_us = 0;
};

struct BookRow {
  std::string market_maker;
  double price = 0;
  std::int64_t size = 0;
};

// Open-addressing hash map from row position to row: one probe sequence per operation and no node
// allocation, so an update is a single table operation. Linear probing with backward-shift deletion
// (no tombstones). Any int32 is a valid key. Iteration order carries no meaning.
class RowMap {
 public:
  using key_type = std::int32_t;
  using mapped_type = BookRow;
  using value_type = std::pair<std::int32_t, BookRow>;

 private:
  struct Slot {
    bool used = false;
    value_type entry;
  };

  template <class SlotT, class Value>
  class Iter {
   public:
    using value_type = RowMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = Value&;
    using pointer = Value*;
    using iterator_category = std::forward_iterator_tag;

    Iter() = default;
    Iter(SlotT* slot, SlotT* end) : slot_(slot), end_(end) { skip_free(); }
    // A mutable iterator converts to a const one.
    template <class OtherSlot, class OtherValue>
    requires(std::is_const_v<SlotT> && !std::is_const_v<OtherSlot>)
        Iter(const Iter<OtherSlot, OtherValue>& other)
        : slot_(other.slot_), end_(other.end_) {}
    reference operator*() const { return slot_->entry; }
    pointer operator->() const { return &slot_->entry; }
    Iter& operator++() {
      ++slot_;
      skip_free();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.slot_ == b.slot_; }

   private:
    template <class, class>
    friend class Iter;
    void skip_free() {
      while (slot_ != end_ && !slot_->used) ++slot_;
    }
    SlotT* slot_ = nullptr;
    SlotT* end_ = nullptr;
  };

 public:
  using iterator = Iter<Slot, value_type>;
  using const_iterator = Iter<const Slot, const value_type>;

  RowMap() = default;
  RowMap(const RowMap& other);
  RowMap& operator=(const RowMap& other);
  RowMap(RowMap&& other) noexcept;
  RowMap& operator=(RowMap&& other) noexcept;
  ~RowMap() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator begin() { return {slots_.get(), slots_.get() + capacity_}; }
  iterator end() { return {slots_.get() + capacity_, slots_.get() + capacity_}; }
  const_iterator begin() const { return {slots_.get(), slots_.get() + capacity_}; }
  const_iterator end() const { return {slots_.get() + capacity_, slots_.get() + capacity_}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  iterator find(std::int32_t key);
  const_iterator find(std::int32_t key) const;
  bool contains(std::int32_t key) const { return find_slot(key) != nullptr; }
  std::size_t count(std::int32_t key) const { return contains(key) ? 1 : 0; }
  // Throws std::out_of_range when the key is absent.
  BookRow& at(std::int32_t key);
  const BookRow& at(std::int32_t key) const;
  // Default-constructs the row when the key is absent.
  BookRow& operator[](std::int32_t key);

  // Stores the row under key, replacing any row there. True when the key was new.
  bool insert_or_assign(std::int32_t key, BookRow row);
  // Removes the row under key; returns the number of rows removed (0 or 1).
  std::size_t erase(std::int32_t key);
  void clear();

 private:
  static std::size_t hash(std::int32_t key) {
    // Fibonacci hashing spreads consecutive positions over the table.
    return static_cast<std::size_t>(
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key)) * 0x9E3779B97F4A7C15ull) >> 32);
  }
  Slot* find_slot(std::int32_t key) const;
  Slot& slot_for_insert(std::int32_t key);
  void grow();

  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_ = 0;  // zero or a power of two
  std::size_t size_ = 0;
};

using SideRows = RowMap;

struct AggregatedLevel {
  double price = 0;
  std::int64_t total_size = 0;
  std::vector<std::pair<std::string, std::int64_t>> contributors;
};

// Level keys count prices in units of $0.0001.
inline constexpr std::int64_t k_keys_per_dollar = 10'000;

// The level key of a price: price × 10 000 rounded half away from zero, clamped to the int64 range;
// a price that is not a number keys to 0.
std::int64_t level_key(double price);

// The price of a level key.
inline double price_of_key(std::int64_t key) {
  return static_cast<double>(key) / static_cast<double>(k_keys_per_dollar);
}

// The level key of a side's best price; 0 for an empty side.
inline std::int64_t best_key(std::optional<double> best) {
  return best ? level_key(*best) : 0;
}

// The mid of the best keys (0 for an empty side): their mean truncated toward zero, or the one side's
// key when the other is empty; 0 when both are.
inline std::int64_t mid_key(std::int64_t best_bid_key, std::int64_t best_ask_key) {
  if (best_bid_key != 0 && best_ask_key != 0) return (best_bid_key + best_ask_key) / 2;
  return best_bid_key != 0 ? best_bid_key : best_ask_key;
}

// Sum that saturates at the int64 limits instead of overflowing (sizes come from outside). Inline: the
// metrics and the aggregation add every level's size with it.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

class L2Book {
 public:
  explicit L2Book(std::string_view symbol);

  // Stores or removes one row and counts the update (also when nothing changed).
  // (By reference: the row copies the name into its own string, which keeps its room, so a caller can
  // still hand the update on.)
  void apply_update(const DepthUpdate& update);
  // Lowest ask minus highest bid; absent when a side has no row with a numeric price.
  std::optional<double> spread() const;
  // Highest bid price over all bid rows; absent when there is none.
  std::optional<double> best_bid() const;
  // Lowest ask price over all ask rows; absent when there is none.
  std::optional<double> best_ask() const;

  // One side's rows grouped into price levels, best first (highest first when descending),
  // at most max_levels of them.
  static std::vector<AggregatedLevel> aggregate(const SideRows& rows, std::size_t max_levels,
                                                bool descending);

  std::string symbol;
  SideRows bids;
  SideRows asks;
  std::uint64_t update_count = 0;
};

}  // namespace depthwarden::book
