/*
 * Keeps a ring of one-second columns of book sizes and trades, and merges them into wider columns
 * for reading. advance closes the seconds a new stamp has passed, storing the book around its mid,
 * while add_trade writes into the trade's own second and into the session's volume. Slots hold
 * prices as offsets from a base of their own, so close has to rebase trades already stored.
 * copy_columns reads past columns from the ring and takes the newest one's book from the live
 * book.
 */
#include "core/heatmap_history.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace depthwarden::heatmap {
namespace {

constexpr std::int64_t k_micros = 1'000'000;
constexpr std::int64_t k_cent = book::k_keys_per_dollar / 100;  // $0.01 in level keys

std::int64_t second_of(std::int64_t time_us) {
  return time_us / k_micros;
}

std::uint32_t saturate_u32(std::int64_t size) {
  if (size <= 0) return 0;
  return size >= std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(size);
}

bool fits_offset(std::int64_t offset) {
  return offset >= std::numeric_limits<std::int32_t>::min() &&
         offset <= std::numeric_limits<std::int32_t>::max();
}

// Adds the side's rows whose key lies in [low, high] to `cells` (unsorted, keys may repeat).
void gather_rows(const book::SideRows& rows, std::int64_t low, std::int64_t high, std::vector<Cell>& cells) {
  for (const auto& [position, row] : rows) {
    if (!std::isfinite(row.price) || row.size <= 0) continue;
    const std::int64_t key = book::level_key(row.price);
    if (key >= low && key <= high) cells.push_back({key, row.size});
  }
}

// Sorts by key and sums the sizes of equal keys.
void sum_equal_keys(std::vector<Cell>& cells) {
  std::sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.key < b.key; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Compacts in place: `kept` never passes `i`, so no unread cell is overwritten. Sizes 5 and 7
    // at key 100, then 3 at key 200, end as 12 and 3.
    if (kept > 0 && cells[kept - 1].key == cells[i].key) {
      cells[kept - 1].size = book::saturating_add(cells[kept - 1].size, cells[i].size);
    } else {
      cells[kept++] = cells[i];
    }
  }
  cells.resize(kept);
}

std::uint32_t add_u32(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max()
                                                           : a + b;
}
std::int64_t add_volume(std::int64_t a, std::int64_t b) {
  return book::saturating_add(a, b);
}

// Keeps the largest trade per key in a key-ordered vector (its size and tick), and sums the volumes.
template <class Mark, class Key>
void keep_largest(std::vector<Mark>& marks, Key key, Mark mark, auto key_of, auto add) {
  auto at =
      std::lower_bound(marks.begin(), marks.end(), key, [&](const Mark& m, Key k) { return key_of(m) < k; });
  if (at != marks.end() && key_of(*at) == key) {
    // Only a strictly larger trade takes over size and tick, so the first of equals stays, while
    // both volumes grow either way: 300 bought on an Up tick, then 500 sold on a Down tick, leaves
    // size 500, Down, 300 bought and 500 sold.
    if (mark.size > at->size) {
      at->size = mark.size;
      at->tick = mark.tick;
    }
    at->bought = add(at->bought, mark.bought);
    at->sold = add(at->sold, mark.sold);
  } else {
    marks.insert(at, mark);
  }
}

}  // namespace

Tick tick_after(std::optional<double> previous_price, double price) {
  if (!previous_price) return Tick::Flat;
  const int direction = book::tick_direction(*previous_price, price);
  return direction > 0 ? Tick::Up : direction < 0 ? Tick::Down : Tick::Flat;
}

std::int64_t tick_of_key(std::int64_t key) {
  return key >= book::k_keys_per_dollar ? k_cent : 1;
}
std::int64_t tick_of(double price) {
  return tick_of_key(book::level_key(price));
}

void snapshot(const book::L2Book& book, Column& out) {
  out.best_bid = book::best_key(book.best_bid());
  out.best_ask = book::best_key(book.best_ask());
  out.cells.clear();
  const std::int64_t mid = book::mid_key(out.best_bid, out.best_ask);
  out.has_book = mid != 0;
  if (!out.has_book) return;
  // At a mid of $100 (key 1,000,000) a tick is 100 keys, so the band is 4,800 keys and rows from
  // $99.52 to $100.48 are kept, both ends included. Below $1 a tick is one key and the band 48.
  const std::int64_t band = History::k_band_ticks * tick_of_key(mid);
  gather_rows(book.bids, mid - band, mid + band, out.cells);
  gather_rows(book.asks, mid - band, mid + band, out.cells);
  sum_equal_keys(out.cells);
}

History::History() : slots_(k_seconds) {}

// Returns the slot for `second`, wiping any other second that held it; seconds 1,800 apart share
// one. The best prices are not reset, so they mean something only once `closed` is set. Callers
// pass a positive second, as a negative one could index out of range.
History::Slot& History::slot_for(std::int64_t second) {
  Slot& slot = slots_[static_cast<std::size_t>(second % static_cast<std::int64_t>(k_seconds))];
  if (slot.second != second) {
    slot.second = second;
    slot.closed = false;
    slot.base = 0;
    slot.cells.clear();
    slot.trades.clear();
  }
  return slot;
}

const History::Slot* History::find(std::int64_t second) const {
  if (second <= 0) return nullptr;
  const Slot& slot = slots_[static_cast<std::size_t>(second % static_cast<std::int64_t>(k_seconds))];
  return slot.second == second ? &slot : nullptr;
}

void History::close(std::int64_t second, const book::L2Book& book) {
  Column column;
  snapshot(book, column);
  Slot& slot = slot_for(second);
  // With no book the old base stays and the offsets do not move. Otherwise a trade at key
  // 1,000,000 kept as offset 0 becomes -150 when the mid is 1,000,150, and base plus offset still
  // gives its key. One shift for all keeps the trades in order, as keep_largest needs.
  const std::int64_t base = column.has_book ? book::mid_key(column.best_bid, column.best_ask) : slot.base;
  // Trades gathered before the close were kept against the old base.
  for (auto& trade : slot.trades) trade.offset = static_cast<std::int32_t>(trade.offset + slot.base - base);
  slot.base = base;
  slot.closed = true;
  slot.best_bid = column.best_bid;
  slot.best_ask = column.best_ask;
  slot.cells.clear();
  // Exactly the room needed (growth by doubling would hold up to twice that in every column).
  slot.cells.reserve(column.cells.size());
  for (const Cell& cell : column.cells)
    slot.cells.push_back({static_cast<std::int32_t>(cell.key - base), saturate_u32(cell.size)});
}

void History::advance(std::int64_t time_us, const book::L2Book& book) {
  const std::int64_t second = second_of(time_us);
  if (second <= 0 || second <= open_second_) return;
  if (open_second_ != 0) {
    // The book did not change in the seconds no update arrived in: each closes as the open one does.
    const std::int64_t first = std::max(open_second_, second - static_cast<std::int64_t>(k_seconds));
    // With 1000 open and a stamp in 1003, seconds 1000, 1001 and 1002 close with the same book.
    // After a jump from 1000 to 5000 the loop starts at 3200, as the ring has no room for anything
    // older.
    for (std::int64_t s = first; s < second; ++s) close(s, book);
  }
  open_second_ = second;
  // Claims the slot now, dropping the second it held a lap ago; if a trade came ahead of this
  // stamp, the slot already has this second and its trades are kept.
  slot_for(second);
}

void History::add_trade(std::int64_t time_us, double price, std::int64_t size, Tick tick,
                        flow::Aggressor side) {
  if (!std::isfinite(price) || size <= 0) return;
  // Counted before the time checks, so a trade too old for the ring still reaches the session's
  // volume.
  session_.add(book::level_key(price), size, side);
  const std::int64_t second = second_of(time_us);
  if (second <= 0) return;
  // With 5000 open, 3201 is the oldest second still taken: 3200 shares its slot with 5000, and
  // writing it would wipe the open column.
  if (open_second_ != 0 && second <= open_second_ - static_cast<std::int64_t>(k_seconds)) return;
  Slot& slot = slot_for(second);
  const std::int64_t key = book::level_key(price);
  // A fresh slot has no mid yet, so its first trade's key serves as base until close sets another.
  if (slot.trades.empty() && slot.cells.empty() && !slot.closed) slot.base = key;
  const std::int64_t offset = key - slot.base;
  // A price more than about $214,748 from the base has no 32-bit offset; the column skips it,
  // though the session has counted it.
  if (!fits_offset(offset)) return;
  const bool bought = side == flow::Aggressor::Bought;
  keep_largest(
      slot.trades, static_cast<std::int32_t>(offset),
      CompactTrade{static_cast<std::int32_t>(offset), saturate_u32(size), bought ? saturate_u32(size) : 0,
                   bought ? 0 : saturate_u32(size), tick},
      [](const CompactTrade& t) { return t.offset; }, add_u32);
}

void History::add_trade_against(std::int64_t time_us, double price, std::int64_t size,
                                std::optional<double> previous, std::optional<double> best_bid,
                                std::optional<double> best_ask) {
  const Tick tick = tick_after(previous, price);
  const int direction = tick == Tick::Up ? 1 : tick == Tick::Down ? -1 : 0;
  // The side of the trade before goes in and this trade's side replaces it, so the result depends
  // on the order in which trades are added.
  last_side_ = flow::classify(best_bid, best_ask, price, direction, last_side_);
  add_trade(time_us, price, size, tick, last_side_);
}

void History::restore_flow(std::span<const flow::PriceVolume> session, flow::Aggressor last_side) {
  session_ = flow::VolumeByPrice{};
  for (const flow::PriceVolume& row : session) {
    session_.add(row.key, row.bought, flow::Aggressor::Bought);
    session_.add(row.key, row.sold, flow::Aggressor::Sold);
  }
  last_side_ = last_side;
}

void History::copy_columns(int step, std::size_t count, const book::L2Book& current,
                           std::vector<Column>& out) const {
  std::size_t used = 0;
  if (open_second_ == 0 || step <= 0 || count == 0) {
    out.resize(0);
    return;
  }
  // With 1003 open, a step of 5 and a count of 3, newest is 1000 and oldest 990, giving columns at
  // 990, 995 and 1000.
  const std::int64_t newest = open_second_ / step * step;
  const std::int64_t oldest = newest - static_cast<std::int64_t>(count - 1) * step;
  if (out.size() < count) out.resize(count);
  for (std::int64_t start = oldest; start <= newest; start += step) {
    // `used` moves on only when a column was filled, so after a skipped start the next one writes
    // this same element again.
    Column& column = out[used];
    column.second = start;
    column.trades.clear();
    const Slot* last_closed = nullptr;
    bool any = false;
    // Stopping at the open second leaves out seconds that a trade opened ahead of the book's time.
    for (std::int64_t s = start; s < start + step && s <= open_second_; ++s) {
      const Slot* slot = find(s);
      if (!slot) continue;
      any = true;
      if (slot->closed) last_closed = slot;
      for (const auto& t : slot->trades)
        keep_largest(
            column.trades, slot->base + t.offset,
            TradeMark{slot->base + t.offset, static_cast<std::int64_t>(t.size), t.tick,
                      static_cast<std::int64_t>(t.bought), static_cast<std::int64_t>(t.sold)},
            [](const TradeMark& m) { return m.key; }, add_volume);
    }
    if (!any) continue;
    if (start == newest) {
      snapshot(current, column);
    } else if (last_closed) {
      column.has_book = true;
      column.best_bid = last_closed->best_bid;
      column.best_ask = last_closed->best_ask;
      column.cells.clear();
      for (const auto& c : last_closed->cells)
        column.cells.push_back({last_closed->base + c.offset, static_cast<std::int64_t>(c.size)});
      column.has_book = last_closed->best_bid != 0 || last_closed->best_ask != 0;
    } else {
      // None of these seconds was closed, so the trade marks stay and the book part is emptied, as
      // the element may hold an earlier call's cells.
      column.has_book = false;
      column.best_bid = column.best_ask = 0;
      column.cells.clear();
    }
    ++used;
  }
  out.resize(used);
}

void History::seconds_from(std::int64_t from, std::vector<Second>& out) const {
  out.clear();
  for (const Slot& slot : slots_) {
    if (slot.second >= from && slot.second > 0) out.push_back(slot);
  }
  // Slots lie by second modulo 1,800, so a ring that has wrapped is not in time order.
  std::sort(out.begin(), out.end(), [](const Second& a, const Second& b) { return a.second < b.second; });
}

void History::restore(const Second& second) {
  if (second.second <= 0) return;
  if (open_second_ != 0 && second.second <= open_second_ - static_cast<std::int64_t>(k_seconds)) return;
  slots_[static_cast<std::size_t>(second.second % static_cast<std::int64_t>(k_seconds))] = second;
}

std::size_t History::bytes_held() const {
  // Counts capacity rather than size, as a cleared vector still holds its room.
  std::size_t bytes = slots_.capacity() * sizeof(Slot) + session_.bytes_held();
  for (const Slot& slot : slots_)
    bytes += slot.cells.capacity() * sizeof(CompactCell) + slot.trades.capacity() * sizeof(CompactTrade);
  return bytes;
}

}  // namespace depthwarden::heatmap
