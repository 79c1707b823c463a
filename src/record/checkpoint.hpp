#pragma once
// What a replay has shown by an entry of a recording, and the checkpoint document that carries it.
//
// A MarketState is the screen's data after the entries applied to it: the book's rows by position (and
// its update count), the newest trades, volume and VWAP, company, LULD bands, status, the feed's
// connection and the heatmap's seconds. It applies records exactly as a run's forwarders do, so a state
// built while recording equals what a replay of the file shows at the same entry. The writer thread keeps
// one per section and writes it as a checkpoint every few seconds of market time; a seek loads the
// checkpoint before its target and applies the entries from there.
//
//   checkpoint = {"seq": 0, "type": "checkpoint", "symbol": S, "state": [time_us, update_count, bids,
//                 asks, trades, volume, vwap, company | nil, [limit_up, limit_down], status, connected,
//                 reason, outage_from_us, heat_open, heat, session, last_side, sizes]}
//   bids, asks = flat [position, price, size, market_maker, ...]
//   trades     = flat [time, exchange, price, size, time_us, ...], oldest first
//   heat       = [[second, closed, base, best_bid, best_ask, [offset, size, ...], [offset, size, tick, ...]],
//                 ...]: the heatmap's seconds from the previous checkpoint's open second on
//   session    = flat [key, bought, sold, ...]: the section's volume by price, ascending key
//   last_side  = 0 bought, 1 sold: the side an unchanged tick between the best prices takes next
//   sizes      = flat [bucket, count, ...]: the trade-size histogram's buckets that hold trades

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/book.hpp"
#include "core/feed.hpp"
#include "core/heatmap_history.hpp"
#include "core/trade_sizes.hpp"
#include "record/format.hpp"

namespace depthwarden::record {

// Market time between two checkpoints of a section.
inline constexpr std::int64_t k_checkpoint_interval_us = 4'000'000;
// Trades a state keeps: as many as the chart's price history (the tape shows the newest 200 of them).
inline constexpr std::size_t k_state_trades = 300;

struct MarketState {
  book::L2Book book{""};
  std::deque<feed::TradeUpdate> trades;
  double volume = 0;
  double vwap = 0;
  std::optional<feed::CompanyInfo> company;
  feed::LuldUpdate bands;
  std::string status;
  bool connected = true;
  std::string reason;               // why the feed was not connected; empty while it was
  std::int64_t outage_from_us = 0;  // when the connection was lost; 0 while connected
  heatmap::History heatmap;         // with the session's volume by price and the last trade's side
  trade_sizes::TradeSizes sizes;
  std::int64_t time_us = 0;  // the recorded time of the last entry applied

  // A new section's state: an empty book of `symbol`, nothing else known.
  void reset(std::string_view symbol);
  // A depth update at its market time, as the depth forwarder applies it.
  void apply_depth(const book::DepthUpdate& update, std::int64_t at_us);
  // A decoded entry of a recording at its recorded time, as a replay hands it to the forwarders. A
  // section start or a checkpoint changes nothing.
  void apply(Decoded& document, std::int64_t time_us);
};

// True for a checkpoint document (a cheap look at its first keys).
bool is_checkpoint_document(std::string_view document);

// Appends the checkpoint of `state` for the section of `symbol`, with the heatmap's seconds from
// `heat_from` (Unix seconds) on.
void append_checkpoint(Bytes& out, const MarketState& state, std::string_view symbol, std::int64_t heat_from);

// The recorded time a checkpoint stands at; nullopt when the document is no readable checkpoint.
std::optional<std::int64_t> checkpoint_time(std::string_view document);

// Reads a checkpoint into `state`: with `heat_only`, only its heatmap seconds (restored over what the
// history holds); otherwise everything, the open second included. False when the document is no
// readable checkpoint (the state may then be partly written).
bool read_checkpoint(std::string_view document, MarketState& state, bool heat_only);

}  // namespace depthwarden::record
