/*
 * Turns raw TWS values into the types the book and the tape take, bringing odd input to a defined
 * result: sizes are clamped, and malformed VWAP text or an implausible trade gives no value. A
 * depth row passes through convert_depth_l2 first and then RowLists::apply, which replays it on a
 * private copy of TWS's shifting list and writes out what changed by position. That copy is the
 * only state here, so changes must be applied in the order they arrived.
 */
#include "broker/conversions.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "broker/tws/wire.hpp"

namespace depthwarden::ibkr {

std::int64_t size_to_int(double size) {
  // NaN compares false with both limits below, so without this test it would reach the cast, which
  // is undefined for it.
  if (std::isnan(size)) return 0;
  // 2^63 is exactly representable; everything at or above it clamps.
  constexpr double k_limit = 9223372036854775808.0;
  // The limits come before the cast because casting a double outside the 64-bit range is undefined
  // behaviour.
  if (size >= k_limit) return std::numeric_limits<std::int64_t>::max();
  if (size <= -k_limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(size);
}

book::DepthUpdate convert_depth_l2(const L2Row& row) {
  book::DepthUpdate update;
  update.market_maker = row.market_maker;
  update.price = row.price;
  update.size = size_to_int(row.size);
  update.position = row.position;
  update.side = row.side == 1 ? book::Side::Bid : book::Side::Ask;
  update.operation = row.operation == 0   ? book::DepthOperation::Insert
                     : row.operation == 2 ? book::DepthOperation::Delete
                                          : book::DepthOperation::Update;
  return update;
}

std::optional<double> parse_rtvolume_vwap(std::string_view text) {
  // Cuts off four fields, each with its semicolon: "185.1;100;1700000000;5000;185.05;true" leaves
  // "185.05;true", and the next step takes "185.05". A fifth field that ends the text is accepted
  // too, since substr with npos takes the rest.
  for (int field = 0; field < 4; ++field) {
    const auto semicolon = text.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    text.remove_prefix(semicolon + 1);
  }
  const auto vwap = text.substr(0, text.find(';'));
  return tws::parse_double(vwap);
}

std::string trade_time_utc(std::int64_t unix_seconds) {
  constexpr std::int64_t k_day = 86400;
  // The remainder takes the sign of the dividend, so a time before 1970 needs the correction: -1
  // becomes 86399, shown as 23:59:59.
  std::int64_t of_day = unix_seconds % k_day;
  if (of_day < 0) of_day += k_day;
  return fmt::format("{:02}:{:02}:{:02}", of_day / 3600, of_day / 60 % 60, of_day % 60);
}

std::optional<feed::TradeUpdate> convert_trade(std::int64_t unix_seconds, std::string_view exchange,
                                               double price, double size, const tz::TimeZone& zone) {
  // Plausibility is judged on the whole-share size that would be shown, so a size of 0.5 is judged
  // as 0.
  const std::int64_t shares = size_to_int(size);
  if (!feed::plausible_trade(price, shares)) return std::nullopt;
  feed::TradeUpdate trade;
  trade.time = tz::clock_text(unix_seconds, zone);
  trade.exchange = screen_text(exchange);
  trade.price = price;
  trade.size = shares;
  return trade;
}

std::string screen_text(std::string_view outside_text) {
  std::string out;
  out.reserve(outside_text.size());
  for (const char c : outside_text) {
    const auto byte = static_cast<unsigned char>(c);
    // The byte is compared unsigned: where char is signed, the bytes of multi-byte UTF-8
    // characters would be negative and get dropped as control characters.
    if (byte >= 0x20 && byte != 0x7F) out.push_back(c);
  }
  return out;
}

void RowLists::emit(std::vector<book::DepthUpdate>& out, book::Side side, std::size_t position,
                    const Row& row, book::DepthOperation operation) {
  book::DepthUpdate& update = out.emplace_back();
  update.market_maker = row.market_maker;
  update.price = row.price;
  update.size = row.size;
  update.position = static_cast<std::int32_t>(position);
  update.side = side;
  update.operation = operation;
}

void RowLists::emit_delete(std::vector<book::DepthUpdate>& out, book::Side side, std::size_t position) {
  book::DepthUpdate& update = out.emplace_back();
  update.position = static_cast<std::int32_t>(position);
  update.side = side;
  update.operation = book::DepthOperation::Delete;
}

void RowLists::apply(book::DepthUpdate change, std::vector<book::DepthUpdate>& out) {
  auto& rows = lists_[index(change.side)];
  // Must come before the cast: -1 as a size_t would be a huge position, and an Insert would then
  // join the row at the end.
  if (change.position < 0) return;
  const auto position = static_cast<std::size_t>(change.position);
  if (change.operation == book::DepthOperation::Update) {
    if (position >= rows.size()) return;
    Row& row = rows[position];
    row.market_maker = std::move(change.market_maker);
    row.price = change.price;
    row.size = change.size;
    emit(out, change.side, position, row, book::DepthOperation::Update);
  } else if (change.operation == book::DepthOperation::Delete) {
    if (position >= rows.size()) return;
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(position));
    // Each row below the gap is sent again at its new position, and the position left over at the
    // end is deleted. Deleting position 0 of A, B, C gives Update 0 to B, Update 1 to C, Delete 2.
    for (std::size_t p = position; p < rows.size(); ++p) {
      emit(out, change.side, p, rows[p], book::DepthOperation::Update);
    }
    emit_delete(out, change.side, rows.size());
  } else if (change.operation == book::DepthOperation::Insert) {
    // An insert past the end of the list joins it at the end.
    const std::size_t at = position < rows.size() ? position : rows.size();
    // Reached when the list is full and the insert lies past its end: the row would fall off at
    // once, so nothing is sent.
    if (at >= max_rows_) return;
    const std::size_t old_size = rows.size();
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at),
                Row{std::move(change.market_maker), change.price, change.size});
    if (rows.size() > max_rows_) rows.pop_back();
    // Positions the book already held are updated and a new last one is inserted. With X inserted
    // at 1 into A, B and room for three, this sends Update 1 to X and Insert 2 to B; into a full
    // A, B, C it sends Update 1 to X and Update 2 to B, and C is gone.
    for (std::size_t p = at; p < rows.size(); ++p) {
      emit(out, change.side, p, rows[p],
           p < old_size ? book::DepthOperation::Update : book::DepthOperation::Insert);
    }
  }
}

void RowLists::reset(std::vector<book::DepthUpdate>& out) {
  for (const auto side : {book::Side::Bid, book::Side::Ask}) {
    auto& rows = lists_[index(side)];
    // Positions can count upwards because a Delete in the book does not shift the rows after it.
    for (std::size_t p = 0; p < rows.size(); ++p) emit_delete(out, side, p);
    rows.clear();
  }
}

}  // namespace depthwarden::ibkr
