// The broker feed's pure conversions: depth rows, sizes, RT Volume text, trades and their times, and the
// row-shift translation from TWS's row lists to the position-keyed book.

#include "broker/conversions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/book.hpp"
#include "trade_cases.hpp"

namespace depthwarden::ibkr {
namespace {

using book::DepthOperation;
using book::Side;

// Only side 1 becomes a bid: both 0 and 7 come out as asks. Operations 0 and 2 are insert and
// delete, and the other codes tried here, 1, 5 and -1, become updates. Sizes lose their fraction
// towards zero, so 12.9 gives 12 and -12.9 gives -12. Those outside the 64-bit range stop at its
// limits, and a not-a-number size gives 0.
TEST(ConvertDepthL2, Table) {
  struct Case {
    std::int32_t side;
    std::int32_t operation;
    double size;
    Side want_side;
    DepthOperation want_operation;
    std::int64_t want_size;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {0, 0, 100, Side::Ask, DepthOperation::Insert, 100},
      {1, 1, 12.9, Side::Bid, DepthOperation::Update, 12},
      {7, 2, -12.9, Side::Ask, DepthOperation::Delete, -12},
      {1, 5, 1e300, Side::Bid, DepthOperation::Update, std::numeric_limits<std::int64_t>::max()},
      {1, -1, -1e300, Side::Bid, DepthOperation::Update, std::numeric_limits<std::int64_t>::min()},
      {0, 1, nan, Side::Ask, DepthOperation::Update, 0},
      {0, 1, std::numeric_limits<double>::infinity(), Side::Ask, DepthOperation::Update,
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    // The negative position is deliberate: the conversion passes it through untouched, and it is
    // RowLists that ignores an update for a row it does not hold.
    L2Row row{-3, "NSDQ", c.operation, c.side, 343.84, c.size};
    const auto update = convert_depth_l2(row);
    EXPECT_EQ(update.side, c.want_side) << c.side;
    EXPECT_EQ(update.operation, c.want_operation) << c.operation;
    EXPECT_EQ(update.size, c.want_size) << c.size;
    EXPECT_EQ(update.position, -3);
    EXPECT_EQ(update.market_maker, "NSDQ");
    EXPECT_DOUBLE_EQ(update.price, 343.84);
  }
  EXPECT_EQ(convert_depth_l2(L2Row{0, "", 0, 1, 1, 1}).market_maker, "");
}

// The VWAP is the fifth field between semicolons, so four separators must come before it, while
// what follows is optional and not looked at. The whole field has to be a plain decimal number: a
// space on either side, a decimal comma, a doubled sign or a hex form refuses it. A number too
// large for a double, such as 1e999, gives infinity and is not refused.
TEST(ParseRtVolumeVwap, Table) {
  struct Case {
    const char* text;
    // An empty optional means the text was refused, which differs from a parsed value of 0.
    std::optional<double> want;
  };
  const Case cases[] = {
      {"701.28;1;1348075471534;67854;701.46918464;true", 701.46918464},
      {";0;1469805548873;240304;216.648653;true", 216.648653},
      {"1;2;3;4;701.469", 701.469},
      {"1;2;3;4;701.469;x;y;z", 701.469},
      {"1;2;3;4;-1.5e2;true", -150},
      {"1;2;3;4;+7.;true", 7},
      {"1;2;3;4;.5;true", 0.5},
      {"1;2;3;4;1e999;true", std::numeric_limits<double>::infinity()},
      {"1;2;3;4;INF;true", std::numeric_limits<double>::infinity()},
      {"1;2;3;4;-Infinity;true", -std::numeric_limits<double>::infinity()},
      {"1;2;3;4", std::nullopt},
      {"1;2;3;4;;true", std::nullopt},
      {"1;2;3;4; 701.469;true", std::nullopt},
      {"1;2;3;4;701.469 ;true", std::nullopt},
      {"1;2;3;4;7,5;true", std::nullopt},
      {"1;2;3;4;+-7;true", std::nullopt},
      {"1;2;3;4;0x1p3;true", std::nullopt},
      {"1;2;3;4;nan(1);true", std::nullopt},
      {"1;2;3;4;e5;true", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rtvolume_vwap(c.text), c.want) << c.text;
  }
  // NaN stands outside the table because it is unequal to itself, so the EXPECT_EQ above would
  // fail even on a correct result.
  const auto nan = parse_rtvolume_vwap("1;2;3;4;NaN;true");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(TradeTimeUtc, WhateverTheLocalZone) {
  // Kolkata is five and a half hours ahead of UTC, so a conversion that used the local zone would
  // turn second 1 into 05:30:01. The C library takes up the changed variable at tzset.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(trade_time_utc(1), "00:00:01");
  EXPECT_EQ(trade_time_utc(1767605405), "09:30:05");  // 2026-01-05 09:30:05 UTC
  EXPECT_EQ(trade_time_utc(86399), "23:59:59");
  // A time before the epoch counts back from midnight: -1 is the last second of the previous day,
  // not a negative time of day.
  EXPECT_EQ(trade_time_utc(-1), "23:59:59");
  // The environment belongs to the whole process, so without this the tests that run later would
  // inherit the Kolkata zone.
  unsetenv("TZ");
  tzset();
}

// The tape's time of a direct trade is the time of day in the run's zone.
TEST(ConvertTrade, TheTimeIsWrittenInTheRunsZone) {
  const tz::TimeZone* new_york = tz::TimeZone::find("America/New_York");
  ASSERT_NE(new_york, nullptr);
  // Both stamps are 09:30:07 UTC, 177 days apart. New York is five hours behind in January and
  // four in July, so a fixed offset would fail one of the two lines.
  EXPECT_EQ(convert_trade(1767605407, "NSDQ", 10.5, 100, *new_york)->time, "04:30:07");  // EST
  EXPECT_EQ(convert_trade(1782898207, "NSDQ", 10.5, 100, *new_york)->time, "05:30:07");  // EDT
  EXPECT_EQ(convert_trade(1767605407, "NSDQ", 10.5, 100)->time, "09:30:07") << "UTC unless told";
}

// The direct feed's tick-by-tick trades refuse what the relay decoder refuses; TWS sends sizes as
// decimals, and one that is not a whole share above 0 is no size.
TEST(ConvertTrade, RefusesTradesWithoutAPriceOrSizeAboveZero) {
  for (const auto& c : testing::k_trade_cases) {
    // The literal is split because a hex escape takes in every hex digit after it: unsplit, the D
    // would become part of the escape. The control character must be gone from the exchange name
    // checked below.
    const auto trade = convert_trade(1767605407,
                                     "NS\x01"
                                     "DQ",
                                     c.price, static_cast<double>(c.size));
    // This must be an ASSERT, as the lines below dereference the trade. Cases expected to be
    // refused leave the loop body at the next line.
    ASSERT_EQ(trade.has_value(), c.taken) << c.name;
    if (!trade) continue;
    EXPECT_EQ(trade->time, "09:30:07") << c.name;
    EXPECT_EQ(trade->exchange, "NSDQ") << c.name;
    EXPECT_EQ(trade->price, c.price) << c.name;
    EXPECT_EQ(trade->size, c.size) << c.name;
  }
  EXPECT_FALSE(convert_trade(0, "", 10.5, 0.5)) << "half a share is no trade";
  EXPECT_FALSE(convert_trade(0, "", 10.5, std::nan(""))) << "nor is a not-a-number size";
  // A fraction on top of a whole share is cut off, so 1.5 is taken as 1, whereas 0.5 leaves
  // nothing and is refused.
  EXPECT_EQ(convert_trade(0, "", 10.5, 1.5)->size, 1);
}

TEST(ScreenText, DropsControlCharacters) {
  // Only the escape byte itself goes. The printable rest of the terminal sequence, "[2J", stays,
  // and so does the ordinary space. DEL (0x7f) counts as a control character too.
  EXPECT_EQ(screen_text("APPLE\x1b[2J INC\n\t\x7f"), "APPLE[2J INC");
}

// A TWS update in its own terms: side 'b'/'a', operation 'i'/'u'/'d', position, market maker, size.
struct TwsChange {
  char side;
  char operation;
  std::int32_t position;
  const char* maker;
  std::int64_t size;
};

// The book after the translated updates: per side, position -> "MAKER:size".
using Rows = std::map<std::int32_t, std::string>;

// Translates every change first, then replays the collected updates on an empty book in the same
// order. The book therefore sees only what RowLists wrote out, and a shift that missed a row would
// show up as a stale or missing position.
std::pair<Rows, Rows> apply_all(RowLists& lists, const std::vector<TwsChange>& changes) {
  book::L2Book book("T");
  std::vector<book::DepthUpdate> out;
  for (const auto& c : changes) {
    book::DepthUpdate update;
    update.side = c.side == 'b' ? Side::Bid : Side::Ask;
    // Any letter other than 'i' and 'd' is read as an update, just as any side other than 'b' is
    // read as an ask, so a typing slip in a case is not reported.
    update.operation = c.operation == 'i'   ? DepthOperation::Insert
                       : c.operation == 'd' ? DepthOperation::Delete
                                            : DepthOperation::Update;
    update.position = c.position;
    update.market_maker = c.maker;
    update.price = 10;
    update.size = c.size;
    // apply adds to the end of out and keeps what is there. One change can add several updates:
    // deleting row 0 of A, B, C has to move B to 0 and C to 1 and also remove position 2 from the
    // book.
    lists.apply(update, out);
  }
  for (auto& u : out) book.apply_update(u);
  std::pair<Rows, Rows> sides;
  for (const auto& [position, row] : book.bids)
    sides.first[position] = row.market_maker + ":" + std::to_string(row.size);
  for (const auto& [position, row] : book.asks)
    sides.second[position] = row.market_maker + ":" + std::to_string(row.size);
  return sides;
}

TEST(RowLists, TwsSequencesGiveTheBookTwsHolds) {
  struct Case {
    const char* name;
    // The row count kept per side. With 2, inserting N above A and B leaves N and A; TWS's own
    // delete for row 2 then finds no such row.
    std::int32_t max_rows;
    std::vector<TwsChange> changes;
    Rows bids;
    Rows asks;
  };
  const Case cases[] = {
      {"inserts build the list",
       10,
       {{'b', 'i', 0, "A", 1}, {'b', 'i', 1, "B", 2}, {'a', 'i', 0, "C", 3}},
       {{0, "A:1"}, {1, "B:2"}},
       {{0, "C:3"}}},
      {"insert at the top shifts rows down",
       10,
       {{'b', 'i', 0, "A", 1}, {'b', 'i', 1, "B", 2}, {'b', 'i', 0, "N", 9}},
       {{0, "N:9"}, {1, "A:1"}, {2, "B:2"}},
       {}},
      {"insert in the middle",
       10,
       {{'b', 'i', 0, "A", 1}, {'b', 'i', 1, "B", 2}, {'b', 'i', 2, "C", 3}, {'b', 'i', 1, "N", 9}},
       {{0, "A:1"}, {1, "N:9"}, {2, "B:2"}, {3, "C:3"}},
       {}},
      {"delete moves rows up and frees the last",
       10,
       {{'a', 'i', 0, "A", 1}, {'a', 'i', 1, "B", 2}, {'a', 'i', 2, "C", 3}, {'a', 'd', 0, "", 0}},
       {},
       {{0, "B:2"}, {1, "C:3"}}},
      {"the last row falls off at the row count, TWS's delete past it is ignored",
       2,
       {{'b', 'i', 0, "A", 1}, {'b', 'i', 1, "B", 2}, {'b', 'i', 0, "N", 9}, {'b', 'd', 2, "", 0}},
       {{0, "N:9"}, {1, "A:1"}},
       {}},
      {"update and delete beyond the held rows are ignored",
       10,
       {{'b', 'i', 0, "A", 1}, {'b', 'u', 4, "X", 7}, {'b', 'd', 3, "", 0}, {'b', 'u', -1, "X", 7}},
       {{0, "A:1"}},
       {}},
      {"update replaces one row only",
       10,
       {{'b', 'i', 0, "A", 1}, {'b', 'i', 1, "B", 2}, {'b', 'u', 1, "Z", 5}},
       {{0, "A:1"}, {1, "Z:5"}},
       {}},
      {"an insert past the end joins the end",
       10,
       {{'a', 'i', 0, "A", 1}, {'a', 'i', 5, "B", 2}},
       {},
       {{0, "A:1"}, {1, "B:2"}}},
      {"sides are independent",
       10,
       {{'b', 'i', 0, "A", 1}, {'a', 'i', 0, "B", 2}, {'a', 'd', 0, "", 0}},
       {{0, "A:1"}},
       {}},
  };
  for (const auto& c : cases) {
    // Each case needs its own lists, since the held rows carry over from one apply to the next.
    RowLists lists(c.max_rows);
    const auto [bids, asks] = apply_all(lists, c.changes);
    EXPECT_EQ(bids, c.bids) << c.name;
    EXPECT_EQ(asks, c.asks) << c.name;
  }
}

TEST(RowLists, ResetEmptiesBothSidesThenNewRowsFollow) {
  RowLists lists(10);
  std::vector<book::DepthUpdate> out;
  book::L2Book book("T");
  for (const auto side : {Side::Bid, Side::Ask}) {
    for (int p = 0; p < 3; ++p) {
      book::DepthUpdate u;
      u.side = side;
      u.operation = DepthOperation::Insert;
      u.position = p;
      u.size = 5;
      u.market_maker = "M";
      lists.apply(u, out);
    }
  }
  // Drops the updates of the six inserts, so that the count below covers the reset alone.
  out.clear();
  lists.reset(out);
  // Three rows on each of two sides give six deletes, one per held row and not one per possible
  // row, which would be twenty.
  ASSERT_EQ(out.size(), 6u);
  for (const auto& u : out) EXPECT_EQ(u.operation, DepthOperation::Delete);
  EXPECT_EQ(lists.rows(Side::Bid), 0u);
  EXPECT_EQ(lists.rows(Side::Ask), 0u);
  // After the reset an insert at 0 starts a fresh list (no shifting of voided rows).
  out.clear();
  book::DepthUpdate u;
  u.side = Side::Bid;
  u.operation = DepthOperation::Insert;
  u.size = 1;
  lists.apply(u, out);
  // One update proves the list was really empty: had the three old bids still been held, inserting
  // at the top would have had to move them down and write further updates.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].position, 0);
  EXPECT_EQ(lists.rows(Side::Bid), 1u);
}

}  // namespace
}  // namespace depthwarden::ibkr
