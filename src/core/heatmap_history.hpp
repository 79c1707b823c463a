#pragma once
// The heatmap's memory: for every second of market time, the size resting at each price near the mid at
// the end of that second (both sides summed), the best bid and ask then, and the largest trade at each
// price during it with the volume bought and sold there; and the whole run's volume by price (see
// volume_by_price.hpp), which the trade forwarder writes with the same lock.
//
// Time is the records' own (microseconds since the Unix epoch: the receive time live, the recorded time
// in a replay), never the frame's, so a replay at any speed fills the same columns as the live run it
// recorded. The depth forwarder closes seconds as the stamps of the updates it applies move on; the trade
// forwarder adds trades to the second they belong to, which may still be open or already closed.
//
// A ring of k_seconds columns, indexed by second: the memory is fixed once it has been round once (each
// column keeps its vectors' room), and a gap longer than the ring simply leaves old columns behind.
// Not synchronised: the run keeps it in a locked cell.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/book.hpp"
#include "core/volume_by_price.hpp"

namespace depthwarden::heatmap {

// How a trade's price compares with the previous trade's, as the tape colours it.
enum class Tick : std::uint8_t { Flat = 0, Up = 1, Down = 2 };

// The tape's rule: above the previous trade's price by more than book::k_tick_epsilon is Up, below by
// more is Down, anything else (and the first trade) Flat.
Tick tick_after(std::optional<double> previous_price, double price);

// Prices are book level keys (book::level_key: dollars × 10 000).
struct Cell {
  std::int64_t key = 0;
  std::int64_t size = 0;
  friend bool operator==(const Cell&, const Cell&) = default;
};

struct TradeMark {
  std::int64_t key = 0;
  std::int64_t size = 0;  // the largest trade at this price in the column
  Tick tick = Tick::Flat;
  std::int64_t bought = 0;  // the volume traded at this price in the column, by aggressor side
  std::int64_t sold = 0;
  friend bool operator==(const TradeMark&, const TradeMark&) = default;
};

// One column as the view reads it: `step` seconds from `second` on.
struct Column {
  std::int64_t second = 0;    // Unix seconds of the column's start
  bool has_book = false;      // false: no book was known at the column's end (the cells are empty)
  std::int64_t best_bid = 0;  // level key, 0 when that side was empty
  std::int64_t best_ask = 0;
  std::vector<Cell> cells;        // ascending key, sizes > 0
  std::vector<TradeMark> trades;  // ascending key
  friend bool operator==(const Column&, const Column&) = default;
};

// Price step of the book at `price` in level-key units: $0.01 at or above $1, $0.0001 below.
std::int64_t tick_of(double price);
std::int64_t tick_of_key(std::int64_t key);

class History {
 public:
  // 30 minutes at one second per column.
  static constexpr std::size_t k_seconds = 1800;
  // Price levels kept on each side of a column's mid, counted in ticks; the view shows fewer rows.
  static constexpr std::int64_t k_band_ticks = 48;
  // Steps the view offers, in seconds; history is kept at the first and merged for the others.
  static constexpr std::array<int, 4> k_steps{1, 5, 15, 60};

  History();

  // Before an update stamped `time_us` is applied: every second before the stamp's second that is still
  // open is closed with `book` as it stands (the state at that second's end). Stamps that go back in time
  // close nothing.
  void advance(std::int64_t time_us, const book::L2Book& book);
  // A trade at `time_us` joins its second's column (kept when it is the largest at its price there, its
  // size added to its side's volume there) and the session's volume by price (whatever its time).
  void add_trade(std::int64_t time_us, double price, std::int64_t size, Tick tick,
                 flow::Aggressor side = flow::Aggressor::Bought);
  // A trade classed against the book as it stands (`best_bid`, `best_ask`) and against the trade before
  // it (`previous` price, for the tick rule); an unchanged tick between the best prices takes the side
  // of the trade before, which the history keeps. The trade forwarder and a recording's checkpoints
  // both add trades this way, so a seek's state classes the next trade as playing does.
  void add_trade_against(std::int64_t time_us, double price, std::int64_t size,
                         std::optional<double> previous, std::optional<double> best_bid,
                         std::optional<double> best_ask);
  // The run's volume by price, every trade since the run began.
  const flow::VolumeByPrice& session_volume() const { return session_; }
  // A checkpoint's volume by price and the last trade's side, put back in place of the history's.
  void restore_flow(std::span<const flow::PriceVolume> session, flow::Aggressor last_side);
  flow::Aggressor last_side() const { return last_side_; }

  // The newest `count` columns of `step` seconds (aligned to multiples of `step`), oldest first, ending
  // with the open one, whose cells come from `current` (the book now). Columns with no second in the ring
  // are left out. `out` keeps its room between calls.
  void copy_columns(int step, std::size_t count, const book::L2Book& current, std::vector<Column>& out) const;

  // The open second (Unix seconds); 0 before the first stamp.
  std::int64_t open_second() const { return open_second_; }
  bool empty() const { return open_second_ == 0; }
  // Bytes held by the columns' vectors (for the memory figure).
  std::size_t bytes_held() const;

  // One second as stored: keys as offsets from `base` to keep columns compact. A recording's checkpoint
  // carries the seconds as they stand, so a seek rebuilds the history a replay would have.
  struct CompactCell {
    std::int32_t offset = 0;
    std::uint32_t size = 0;  // saturated
    friend bool operator==(const CompactCell&, const CompactCell&) = default;
  };
  struct CompactTrade {
    std::int32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t bought = 0;  // saturated
    std::uint32_t sold = 0;
    Tick tick = Tick::Flat;
    friend bool operator==(const CompactTrade&, const CompactTrade&) = default;
  };
  struct Second {
    std::int64_t second = -1;  // which second the slot holds; -1 when none
    bool closed = false;       // the book part is written
    std::int64_t base = 0;
    std::int64_t best_bid = 0;
    std::int64_t best_ask = 0;
    std::vector<CompactCell> cells;
    std::vector<CompactTrade> trades;
    friend bool operator==(const Second&, const Second&) = default;
  };
  // Every second held from `from` on, oldest first (the open one and any a trade opened ahead of it).
  void seconds_from(std::int64_t from, std::vector<Second>& out) const;
  // Puts a stored second in its slot, replacing what the slot held; a second at or before the ring's
  // reach behind the open one is dropped.
  void restore(const Second& second);
  // Sets the open second, as a stored history had it.
  void restore_open_second(std::int64_t second) { open_second_ = second; }

 private:
  using Slot = Second;

  Slot& slot_for(std::int64_t second);
  const Slot* find(std::int64_t second) const;
  void close(std::int64_t second, const book::L2Book& book);

  std::vector<Slot> slots_;
  std::int64_t open_second_ = 0;
  flow::VolumeByPrice session_;
  flow::Aggressor last_side_ = flow::Aggressor::Bought;  // a first trade between the best prices: bought
};

// The book's cells around its mid, as a column stores them (used for the open column too).
void snapshot(const book::L2Book& book, Column& out);

}  // namespace depthwarden::heatmap
