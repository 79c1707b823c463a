#pragma once
// The pure conversions of the broker feed: TWS depth rows into the position-keyed book updates,
// RT Volume text, trades, their times and sizes. No I/O; the hot path of the depth stream.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/book.hpp"
#include "core/feed.hpp"
#include "core/time_zone.hpp"

namespace depthwarden::ibkr {

// One TWS market-depth row change as it arrives (market maker empty for a row without one).
struct L2Row {
  std::int32_t position = 0;
  std::string market_maker;
  std::int32_t operation = 0;  // 0 insert, 1 update, 2 delete
  std::int32_t side = 0;       // 0 ask, 1 bid
  double price = 0;
  double size = 0;
};

// The row change as a DepthUpdate in TWS's own terms (position and operation copied, side 1 bid and
// anything else ask, operation 0 insert, 2 delete, anything else update, size as size_to_int).
book::DepthUpdate convert_depth_l2(const L2Row& row);

// A size made a signed 64-bit integer: truncated toward zero, clamped to the range, NaN gives 0.
std::int64_t size_to_int(double size);

// The VWAP (fifth ';'-separated field) of an RT Volume text: sign, digits, optional point and
// exponent, or inf/infinity/nan in any case; nothing around it. None when absent or malformed.
std::optional<double> parse_rtvolume_vwap(std::string_view text);

// "HH:MM:SS" in UTC of a Unix time in seconds, whatever the machine's time zone.
std::string trade_time_utc(std::int64_t unix_seconds);

// A tick-by-tick trade as the tape shows it (time of day in `zone`, exchange as screen text, size as
// size_to_int); none for a trade no market prints (feed::plausible_trade), which the caller drops.
std::optional<feed::TradeUpdate> convert_trade(std::int64_t unix_seconds, std::string_view exchange,
                                               double price, double size,
                                               const tz::TimeZone& zone = tz::TimeZone::utc());

// Outside text for the screen: control characters removed.
std::string screen_text(std::string_view outside_text);

// TWS keeps market depth as a list of rows per side: an insert at p moves the rows from p down by one
// (the last falls off at the requested row count) and a delete at p moves the rows below it up. The
// book is keyed by position and never shifts, so this keeps TWS's lists and turns each change into the
// position-keyed updates that make the book equal to them: the changed and moved positions, and a
// Delete at a position that fell empty. Changes beyond the rows held are ignored, as TWS may send them.
class RowLists {
 public:
  explicit RowLists(std::int32_t max_rows)
      : max_rows_(max_rows < 1 ? 1 : static_cast<std::size_t>(max_rows)) {}

  // `change` is a convert_depth_l2 result (TWS positions and operations); appends to `out`.
  void apply(book::DepthUpdate change, std::vector<book::DepthUpdate>& out);
  // TWS voided its rows (error 317): a Delete for every held row, both sides, and empty lists.
  void reset(std::vector<book::DepthUpdate>& out);

  std::size_t rows(book::Side side) const { return lists_[index(side)].size(); }

 private:
  struct Row {
    std::string market_maker;
    double price = 0;
    std::int64_t size = 0;
  };
  static std::size_t index(book::Side side) { return side == book::Side::Bid ? 0 : 1; }
  static void emit(std::vector<book::DepthUpdate>& out, book::Side side, std::size_t position, const Row& row,
                   book::DepthOperation operation);
  static void emit_delete(std::vector<book::DepthUpdate>& out, book::Side side, std::size_t position);

  std::size_t max_rows_;
  std::array<std::vector<Row>, 2> lists_;
};

}  // namespace depthwarden::ibkr
