/*
 * Keeps a symbol's market rows per side and turns their changes into the messages a TWS client
 * needs. reset and apply write market_, which is keyed by relay position; best ranks it by price
 * and cuts it to the requested depth. sync compares that ranking with held_, emits the difference
 * and stores the new ranking as held, so its result has to be sent or the client's book drifts.
 * whole replays held_ without changing it.
 */
#include "tws/book_view.hpp"

#include <algorithm>

namespace depthwarden::sim::tws {

namespace {

std::size_t side_index(BookSide side) {
  return side == BookSide::Bid ? k_bid : k_ask;
}

DepthRow row_of(double price, std::int64_t size, const std::string& maker) {
  return {price, static_cast<double>(size), maker};
}

}  // namespace

void BookView::reset(const SnapshotDoc& book) {
  for (auto& side : market_) side.clear();
  for (const auto* rows : {&book.bids, &book.asks}) {
    for (const auto& row : *rows) {
      // The side comes from the row itself, not from the list it was found in. Rows without size
      // are left out, so a position in market_ means a row is present.
      if (row.size > 0) market_[side_index(row.side)][row.position] = row_of(row.price, row.size, row.exchange);
    }
  }
}

void BookView::apply(const DepthDoc& doc) {
  auto& rows = market_[side_index(doc.side)];
  if (doc.operation == RowOperation::Delete) {
    rows.erase(doc.position);
  } else {
    rows[doc.position] = row_of(doc.price, doc.size, doc.exchange);
  }
}

std::vector<DepthRow> BookView::best(int side) const {
  std::vector<DepthRow> rows;
  for (const auto& [position, row] : market_[static_cast<std::size_t>(side)]) rows.push_back(row);
  // The map yields rows in relay position order and the sort is stable, so rows at equal prices
  // keep that order and do not cause needless changes.
  std::stable_sort(rows.begin(), rows.end(), [side](const DepthRow& a, const DepthRow& b) {
    return side == k_ask ? a.price < b.price : a.price > b.price;
  });
  rows.resize(std::min(rows.size(), rows_));
  return rows;
}

std::vector<RowChange> BookView::sync() {
  std::vector<RowChange> out;
  for (int side : {k_ask, k_bid}) sync_side(side, out);
  return out;
}

// One row inserted (the last row falling off a full side) or one deleted (a row coming up from
// behind) goes out as TWS sends it; any other difference row by row.
void BookView::sync_side(int side, std::vector<RowChange>& out) {
  auto& held = held_[static_cast<std::size_t>(side)];
  const auto target = best(side);
  if (target == held) return;
  // The first index where the two differ, or held.size() when held is a prefix of target.
  const auto at = static_cast<std::size_t>(
      std::mismatch(held.begin(), held.end(), target.begin(), target.end()).first - held.begin());
  const auto change = [&](std::size_t position, int operation, const DepthRow& row) {
    out.push_back({side, static_cast<int>(position), operation, row});
  };
  if (at < target.size()) {
    auto inserted = held;
    inserted.insert(inserted.begin() + static_cast<std::ptrdiff_t>(at), target[at]);
    // With rows_ 3, held 10, 11, 12 and target 10, 10.5, 11, inserting at 1 gives four rows;
    // dropping the last matches, so an insert at 1 and a delete at 3 go out.
    const bool overflows = inserted.size() > rows_;
    if (overflows) inserted.pop_back();
    if (inserted == target) {
      change(at, 0, target[at]);
      if (overflows) change(rows_, 2, {});  // the fallen row, past what the client holds
      held = target;
      return;
    }
  }
  if (at < held.size()) {
    auto removed = held;
    removed.erase(removed.begin() + static_cast<std::ptrdiff_t>(at));
    const bool refilled = removed.size() + 1 == target.size();
    // The size test comes first because std::equal reads as many target rows as removed has. Held
    // 10, 11, 12 against target 10, 12, 13 sends a delete at 1, then an insert at 2.
    if ((refilled || removed.size() == target.size()) &&
        std::equal(removed.begin(), removed.end(), target.begin())) {
      change(at, 2, {});
      if (refilled) change(removed.size(), 0, target.back());
      held = target;
      return;
    }
  }
  for (std::size_t p = 0; p < std::min(held.size(), target.size()); ++p) {
    if (held[p] != target[p]) change(p, 1, target[p]);
  }
  for (std::size_t p = held.size(); p < target.size(); ++p) change(p, 0, target[p]);
  // Deleting from the end keeps the positions of the remaining rows unchanged between messages.
  for (std::size_t p = held.size(); p > target.size(); --p) change(p - 1, 2, {});
  held = target;
}

std::vector<RowChange> BookView::whole() const {
  std::vector<RowChange> out;
  for (int side : {k_ask, k_bid}) {
    const auto& rows = held_[static_cast<std::size_t>(side)];
    for (std::size_t p = 0; p < rows.size(); ++p) out.push_back({side, static_cast<int>(p), 0, rows[p]});
  }
  return out;
}

}  // namespace depthwarden::sim::tws
