#pragma once
// What a TWS client holds of one symbol's book, kept from the relay documents of the market (or of
// the recording) that feeds it: the market's rows by relay position, and the best rows per side as
// TWS sends them (smart depth: rows best first, an insert or delete shifting the rows behind it).

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "documents.hpp"

namespace depthwarden::sim::tws {

inline constexpr int k_ask = 0;  // TWS's side numbers
inline constexpr int k_bid = 1;

struct DepthRow {
  double price = 0;
  double size = 0;
  std::string maker;
  bool operator==(const DepthRow&) const = default;
};

// One market depth message; operation 0 insert, 1 update, 2 delete (the row then unused).
struct RowChange {
  int side = k_ask;
  int position = 0;
  int operation = 0;
  DepthRow row;
};

class BookView {
 public:
  // A depth request: the rows per side the client asked for; it holds none yet.
  void request(std::size_t rows) {
    rows_ = rows;
    for (auto& side : held_) side.clear();
  }
  // The market's rows from a snapshot, or changed by one depth document.
  void reset(const SnapshotDoc& book);
  void apply(const DepthDoc& doc);
  // The messages that bring the client's rows to the market's best rows, in order.
  std::vector<RowChange> sync();
  // Every row the client holds, as inserts: the first book, and the book again after a reset.
  std::vector<RowChange> whole() const;
  const std::vector<DepthRow>& held(int side) const { return held_[static_cast<std::size_t>(side)]; }

 private:
  std::vector<DepthRow> best(int side) const;
  void sync_side(int side, std::vector<RowChange>& out);

  std::array<std::map<std::int32_t, DepthRow>, 2> market_;  // by relay position, rows present
  std::array<std::vector<DepthRow>, 2> held_;
  std::size_t rows_ = 0;
};

}  // namespace depthwarden::sim::tws
