#pragma once
// The synthetic market of one symbol: a two-sided book of numbered rows quoted by several market
// makers (crowded levels: several rows at one price), a mid price that walks as the touch is swept
// or re-quoted, trades at the touch, and day volume and VWAP that follow the trades.
// Not thread-safe: the server drives every market from its one I/O thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "documents.hpp"

namespace depthwarden::sim {

struct CompanyProfile {
  std::string long_name;
  std::string industry;
  std::string category;
  double reference_price = 0;
  bool tier1 = false;  // LULD tier 1 (large caps): narrower bands
};

// The built-in profile of a well-known symbol, or a generic one made from the symbol's name.
CompanyProfile company_profile(std::string_view symbol);

struct LuldBands {
  double upper = 0;
  double lower = 0;
  bool operator==(const LuldBands&) const = default;
};

// The LULD band width around `reference` for a stock of this tier.
LuldBands luld_bands_around(double reference, bool tier1);

class Market {
 public:
  static constexpr int k_levels = 10;         // price levels per side
  static constexpr int k_rows_per_side = 20;  // book positions per side
  static constexpr int k_max_rows_per_level = 4;

  // With `wall_every` above zero the market now and then grows one row near the touch into a wall
  // (see place_wall), about that often; zero: no walls.
  Market(std::string symbol, std::uint64_t seed,
         std::chrono::duration<double> wall_every = std::chrono::duration<double>::zero());

  const std::string& symbol() const { return symbol_; }
  const CompanyProfile& profile() const { return profile_; }

  // Advances the market by one event and appends its documents (sequence slot unstamped).
  // One event gives one to a dozen documents (a sweep of the touch gives several).
  void step(std::vector<Document>& out);

  // Every row of the book by position; positions without a row have size 0.
  SnapshotDoc book() const;
  // The whole book as one snapshot document; positions without a row are sent with size 0,
  // which clears whatever a reconnecting client still holds there.
  std::string snapshot_document() const;
  std::string contract_info_document() const;
  std::string rt_volume_document() const;

  double best_bid() const;
  double best_ask() const;
  double mid() const { return (best_bid() + best_ask()) / 2; }
  double total_volume() const { return volume_; }
  double vwap() const { return volume_ > 0 ? notional_ / volume_ : 0; }

  // `count` depth documents for a firehose: size changes of the rows in the book, cycling over
  // them, so the client's book keeps its shape however many are sent. The market is not changed.
  std::vector<std::string> firehose_documents(std::size_t count);

  // Bands around a reference price that follows the mid once it has moved 1 % away.
  LuldBands luld_bands();

 private:
  struct Row {
    std::int64_t price_ticks = 0;
    std::int64_t size = 0;
    std::string market_maker;
    bool present = false;
  };

  double price_of(std::int64_t ticks) const { return static_cast<double>(ticks) * tick_; }
  std::int64_t level_price(BookSide side, int level) const;
  std::vector<int> rows_at(BookSide side, std::int64_t price_ticks) const;
  std::vector<int> present_rows(BookSide side) const;
  std::string market_maker_for(BookSide side, std::int64_t price_ticks);
  std::int64_t random_size(int level);
  int random_int(int lo, int hi);
  bool chance(double p);

  void build_book();
  DepthDoc depth_doc(BookSide side, int position, RowOperation operation) const;
  void emit_depth(std::vector<Document>& out, BookSide side, int position, RowOperation operation);
  void emit_trade(std::vector<Document>& out, double price, std::int64_t size, const std::string& venue);
  void emit_rt_volume(std::vector<Document>& out) const;

  void resize_row(std::vector<Document>& out);
  void trade_at_touch(std::vector<Document>& out);
  void move_row(std::vector<Document>& out);
  void delete_row(std::vector<Document>& out);
  void insert_row(std::vector<Document>& out);
  void walk(std::vector<Document>& out);
  void sweep_touch(std::vector<Document>& out, BookSide side, bool with_trades);
  void improve_touch(std::vector<Document>& out, BookSide side);

  // Walls: a large resting order near the touch. One row of the book grows to tens of thousands of
  // shares and stands: trades at the touch only nibble at it, and the touch does not move through it
  // while it stands. When its time is up it is pulled (back to an ordinary size) or, at the touch,
  // traded through (the touch swept with trades, the price moving on). At most one wall at a time; a
  // wall moved or taken by the ordinary events is gone. Walls draw on their own random numbers, so the
  // market's other events stay as they were.
  struct Wall {
    BookSide side = BookSide::Bid;
    int position = 0;
    std::int64_t price_ticks = 0;
    std::chrono::steady_clock::time_point ends;
  };
  // Places or ends a wall when one is due; true when it emitted documents.
  bool wall_event(std::vector<Document>& out);
  void place_wall(std::vector<Document>& out, std::chrono::steady_clock::time_point now);
  void end_wall(std::vector<Document>& out);
  void absorb_into_wall(std::vector<Document>& out);
  std::chrono::steady_clock::duration wall_period();
  bool is_wall(BookSide side, int position) const;
  bool wall_at_touch_of(const Wall& wall) const;
  bool wall_at_touch(BookSide side) const;
  void forget_wall_if_gone();

  std::string symbol_;
  CompanyProfile profile_;
  double tick_ = 0.01;
  std::mt19937_64 rng_;
  std::array<std::vector<Row>, 2> rows_;
  std::array<std::int64_t, 2> touch_{};  // best bid and best ask, in ticks
  double volume_ = 0;
  double notional_ = 0;
  double luld_reference_ = 0;

  std::chrono::steady_clock::duration wall_every_{};
  std::mt19937_64 wall_rng_;
  std::optional<Wall> wall_;
  std::chrono::steady_clock::time_point next_wall_;
};

}  // namespace depthwarden::sim
