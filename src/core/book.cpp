/*
 * Keeps an order book's rows by position and turns them into price levels. RowMap is an
 * open-addressing hash table with linear probing, which relies on a power-of-two capacity and on
 * at least one free slot. L2Book writes depth updates into its bid and ask rows and scans them for
 * the best prices. aggregate() groups rows by rounded price key, chains the rows of each level by
 * index, then sorts and builds only the levels asked for.
 */
#include "core/book.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace depthwarden::book {

// ---- RowMap ----

RowMap::RowMap(const RowMap& other) {
  // An empty source leaves this map without slots, even if the source has some allocated.
  if (other.size_ == 0) return;
  capacity_ = other.capacity_;
  slots_ = std::make_unique<Slot[]>(capacity_);
  // Slots may be copied place by place because the capacity, and so every key's home slot, is the
  // same.
  for (std::size_t i = 0; i < capacity_; ++i) slots_[i] = other.slots_[i];
  size_ = other.size_;
}

RowMap& RowMap::operator=(const RowMap& other) {
  // The copy is made in full before the move replaces anything, so a failed allocation leaves this
  // map as it was.
  if (this != &other) *this = RowMap(other);
  return *this;
}

RowMap::RowMap(RowMap&& other) noexcept
    : slots_(std::move(other.slots_)), capacity_(other.capacity_), size_(other.size_) {
  // The source has lost its slots; a zero capacity makes it a valid empty map that find_slot()
  // will not probe.
  other.capacity_ = 0;
  other.size_ = 0;
}

RowMap& RowMap::operator=(RowMap&& other) noexcept {
  if (this != &other) {
    slots_ = std::move(other.slots_);
    capacity_ = other.capacity_;
    size_ = other.size_;
    other.capacity_ = 0;
    other.size_ = 0;
  }
  return *this;
}

// Probes from the key's home slot. An unused slot ends the search, because neither insertion nor
// erasure leaves a gap inside a probe run; the load limit guarantees that such a slot exists.
RowMap::Slot* RowMap::find_slot(std::int32_t key) const {
  if (capacity_ == 0) return nullptr;
  const std::size_t mask = capacity_ - 1;
  for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (!slot.used) return nullptr;
    if (slot.entry.first == key) return &slot;
  }
}

RowMap::iterator RowMap::find(std::int32_t key) {
  Slot* slot = find_slot(key);
  return slot ? iterator(slot, slots_.get() + capacity_) : end();
}

RowMap::const_iterator RowMap::find(std::int32_t key) const {
  const Slot* slot = find_slot(key);
  return slot ? const_iterator(slot, slots_.get() + capacity_) : end();
}

BookRow& RowMap::at(std::int32_t key) {
  Slot* slot = find_slot(key);
  if (!slot) throw std::out_of_range("no book row at this position");
  return slot->entry.second;
}

const BookRow& RowMap::at(std::int32_t key) const {
  const Slot* slot = find_slot(key);
  if (!slot) throw std::out_of_range("no book row at this position");
  return slot->entry.second;
}

void RowMap::grow() {
  // Capacities run 16, 32, 64 and so on; the mask works as a remainder only for powers of two.
  const std::size_t new_capacity = capacity_ == 0 ? 16 : capacity_ * 2;
  auto old = std::move(slots_);
  const std::size_t old_capacity = capacity_;
  slots_ = std::make_unique<Slot[]>(new_capacity);
  capacity_ = new_capacity;
  const std::size_t mask = capacity_ - 1;
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (!old[i].used) continue;
    // The home slot depends on the mask, so each entry is placed anew. Keys are already distinct
    // and need no comparison, and size_ does not change.
    std::size_t j = hash(old[i].entry.first) & mask;
    while (slots_[j].used) j = (j + 1) & mask;
    slots_[j].used = true;
    slots_[j].entry = std::move(old[i].entry);
  }
}

// The slot holding key, or a free slot claimed for it (the caller fills the row).
RowMap::Slot& RowMap::slot_for_insert(std::int32_t key) {
  // Keep the load at most 3/4 so probe sequences stay short.
  if ((size_ + 1) * 4 > capacity_ * 3) grow();
  // Taken after the possible growth, which changes the capacity. With 16 slots, 12 rows fit; at
  // the next call 13 * 4 = 52 exceeds 48 and the table doubles. This happens even when the key is
  // already present, so any insertion call can invalidate references and iterators.
  const std::size_t mask = capacity_ - 1;
  for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (!slot.used) {
      slot.used = true;
      slot.entry.first = key;
      ++size_;
      return slot;
    }
    if (slot.entry.first == key) return slot;
  }
}

// A new key gets a default row. The reference lasts only until a later insertion grows the table
// or an erasure shifts its entries.
BookRow& RowMap::operator[](std::int32_t key) {
  return slot_for_insert(key).entry.second;
}

bool RowMap::insert_or_assign(std::int32_t key, BookRow row) {
  const std::size_t before = size_;
  slot_for_insert(key).entry.second = std::move(row);
  // The size grows only when a slot was claimed, so true means the key was new.
  return size_ != before;
}

std::size_t RowMap::erase(std::int32_t key) {
  Slot* found = find_slot(key);
  if (!found) return 0;
  const std::size_t mask = capacity_ - 1;
  std::size_t hole = static_cast<std::size_t>(found - slots_.get());
  // Backward-shift deletion: move later members of the probe run into the hole so that every
  // remaining key stays reachable from its home slot without tombstones.
  for (std::size_t i = (hole + 1) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (!slot.used) break;
    // With 16 slots, the hole at 5 and an entry at 7: home 6 gives 1 < 2, so it stays, while home
    // 5 gives 2 < 2, so it moves. The mask keeps the distances right across the end of the table:
    // from slot 15 to slot 1 is 2.
    const std::size_t home = hash(slot.entry.first) & mask;
    // The entry may move into the hole when its home does not lie cyclically in (hole, i].
    const bool home_after_hole = ((i - home) & mask) < ((i - hole) & mask);
    if (home_after_hole) continue;
    slots_[hole].entry = std::move(slot.entry);
    // The slot just emptied is the new hole; its used flag stays set until the loop ends, when
    // only the last hole is released.
    hole = i;
  }
  slots_[hole].used = false;
  // Resets the row, so that a later operator[] claiming this slot finds default values rather than
  // the erased ones.
  slots_[hole].entry = value_type{};
  --size_;
  return 1;
}

void RowMap::clear() {
  slots_.reset();
  capacity_ = 0;
  size_ = 0;
}

// ---- levels ----

std::int64_t level_key(double price) {
  const double scaled = price * static_cast<double>(k_keys_per_dollar);
  // Must come first: NaN passes both range tests below, and converting it to an integer is
  // undefined.
  if (std::isnan(scaled)) return 0;
  // 2^63 is exactly representable; anything at or beyond it clamps.
  constexpr double k_limit = 9223372036854775808.0;
  if (scaled >= k_limit) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -k_limit) return std::numeric_limits<std::int64_t>::min();
  // Truncate, then round halves away from zero; x - trunc(x) is exact in this range.
  auto whole = static_cast<std::int64_t>(scaled);
  // The fraction keeps the sign of the price, hence the two branches: a scaled 2.5 gives 3 and
  // -2.5 gives -3.
  const double fraction = scaled - static_cast<double>(whole);
  if (fraction >= 0.5) {
    ++whole;
  } else if (fraction <= -0.5) {
    --whole;
  }
  return whole;
}

// ---- L2Book ----

L2Book::L2Book(std::string_view symbol) : symbol(symbol) {}

void L2Book::apply_update(const DepthUpdate& update) {
  // Empties both sides whatever side the update names, and returns before the update is counted.
  if (update.operation == DepthOperation::Clear) {
    bids.clear();
    asks.clear();
    return;
  }
  SideRows& rows = update.side == Side::Ask ? asks : bids;
  // A size of zero removes the row just as Delete does. Removing a position that holds no row
  // changes nothing but still counts as an update.
  if (update.operation != DepthOperation::Delete && update.size != 0) {
    BookRow& row = rows[update.position];
    row.market_maker = update.market_maker;
    row.price = update.price;
    row.size = update.size;
  } else {
    rows.erase(update.position);
  }
  ++update_count;
}

namespace {

template <class Better>
std::optional<double> best_price(const SideRows& rows, Better better) {
  std::optional<double> best;
  for (const auto& [position, row] : rows) {
    // A NaN taken as the first best would stay, since no comparison with it is true.
    if (std::isnan(row.price)) continue;
    if (!best || better(row.price, *best)) best = row.price;
  }
  return best;
}

}  // namespace

std::optional<double> L2Book::best_bid() const {
  return best_price(bids, [](double a, double b) { return a > b; });
}

std::optional<double> L2Book::best_ask() const {
  return best_price(asks, [](double a, double b) { return a < b; });
}

std::optional<double> L2Book::spread() const {
  const auto ask = best_ask();
  const auto bid = best_bid();
  if (!ask || !bid) return std::nullopt;
  // Negative when the best bid is above the best ask.
  return *ask - *bid;
}

namespace {

constexpr std::uint32_t k_none = std::numeric_limits<std::uint32_t>::max();

// A level under construction: rows are chained in scan order through RowRef::next.
struct LevelDraft {
  std::int64_t key = 0;
  double price = 0;
  std::int64_t total_size = 0;
  std::uint32_t first_row = k_none;
  std::uint32_t last_row = k_none;
  std::uint32_t row_count = 0;
  std::uint32_t order = 0;  // creation order, for a stable sort
};

// Links are indices, which stay valid when the vector grows; the row pointer requires that the
// side is not modified while levels are built.
struct RowRef {
  const BookRow* row = nullptr;
  std::uint32_t next = k_none;
};

// Small open-addressing table from level key to draft index, sized for the row count.
class LevelIndex {
 public:
  // There are at most as many levels as rows, so a table of twice the rows always has a free slot
  // to end a probe: 100 rows give 256 slots.
  explicit LevelIndex(std::size_t rows) {
    std::size_t capacity = 16;
    while (capacity < rows * 2) capacity *= 2;
    slots_.assign(capacity, k_none);
    mask_ = capacity - 1;
  }

  // The draft index for key, creating a draft when the key is new.
  std::uint32_t find_or_add(std::int64_t key, double price, std::vector<LevelDraft>& drafts) {
    // The key is made unsigned so that the multiplication wraps; the shift then takes the slot
    // from the upper bits of the product.
    std::size_t i = (static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull >> 40) & mask_;
    for (;; i = (i + 1) & mask_) {
      const std::uint32_t index = slots_[i];
      if (index == k_none) break;
      if (drafts[index].key == key) return index;
    }
    const auto index = static_cast<std::uint32_t>(drafts.size());
    // The first row seen sets the level's price; later rows with the same key add to the level
    // without changing it.
    drafts.push_back(LevelDraft{key, price, 0, k_none, k_none, 0, index});
    slots_[i] = index;
    return index;
  }

 private:
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

// Price order with levels whose price is not a number after all others; creation order breaks ties.
struct LevelOrder {
  bool descending;
  bool operator()(const LevelDraft& a, const LevelDraft& b) const {
    const bool a_nan = std::isnan(a.price);
    const bool b_nan = std::isnan(b.price);
    // NaN needs its own branch: it compares false with everything, which would break the strict
    // ordering the sort requires.
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.price != b.price) return descending ? a.price > b.price : a.price < b.price;
    return a.order < b.order;
  }
};

}  // namespace

std::vector<AggregatedLevel> L2Book::aggregate(const SideRows& rows, std::size_t max_levels,
                                               bool descending) {
  std::vector<AggregatedLevel> result;
  if (max_levels == 0 || rows.empty()) return result;

  std::vector<RowRef> refs;
  refs.reserve(rows.size());
  std::vector<LevelDraft> drafts;
  drafts.reserve(std::min<std::size_t>(rows.size(), 256));
  LevelIndex index(rows.size());

  for (const auto& [position, row] : rows) {
    const std::uint32_t level = index.find_or_add(level_key(row.price), row.price, drafts);
    const auto ref = static_cast<std::uint32_t>(refs.size());
    refs.push_back(RowRef{&row, k_none});
    // Taken only after find_or_add(), which may grow the vector and move its drafts.
    LevelDraft& draft = drafts[level];
    // Sizes add up to the limit of the type instead of overflowing.
    draft.total_size = saturating_add(draft.total_size, row.size);
    if (draft.last_row == k_none) {
      draft.first_row = ref;
    } else {
      refs[draft.last_row].next = ref;
    }
    draft.last_row = ref;
    ++draft.row_count;
  }

  // Only the kept levels need ordering and materialising.
  const LevelOrder order{descending};
  const std::size_t kept = std::min(max_levels, drafts.size());
  if (kept < drafts.size()) {
    // Sorting moves the drafts, so the indices held by the level index are stale from here on; the
    // row chains survive because they refer to refs.
    std::partial_sort(drafts.begin(), drafts.begin() + static_cast<std::ptrdiff_t>(kept), drafts.end(),
                      order);
  } else {
    std::sort(drafts.begin(), drafts.end(), order);
  }

  result.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const LevelDraft& draft = drafts[i];
    AggregatedLevel& level = result.emplace_back();
    level.price = draft.price;
    level.total_size = draft.total_size;
    level.contributors.reserve(draft.row_count);
    // Contributors keep the order in which the rows were scanned; they are not sorted by size or
    // position.
    for (std::uint32_t r = draft.first_row; r != k_none; r = refs[r].next) {
      level.contributors.emplace_back(refs[r].row->market_maker, refs[r].row->size);
    }
  }
  return result;
}

}  // namespace depthwarden::book
