#pragma once
// Relay documents as the relay writes them: one map per document holding "seq", "type" and "symbol"
// first, then the fields of the kind in a fixed order (snapshot entries as maps; an empty exchange is
// left out). The kinds are written from field values, so a recording writes its records as the very
// same documents without building relay records first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/l2_types.hpp"
#include "core/msgpack_writer.hpp"

namespace depthwarden::l2_types {

class DocumentWriter {
 public:
  // The room a document takes at most: this fixed part (keys, headers, numbers, the longest tag) plus
  // Writer::text_bound of each of its texts (and k_entry_bound per snapshot entry).
  static constexpr std::size_t k_fixed_bound = 160;
  static constexpr std::size_t k_entry_bound = 64;
  static constexpr std::size_t bound(std::size_t texts) { return k_fixed_bound + texts; }

  DocumentWriter(msgpack::Writer& w, std::uint64_t seq, std::string_view symbol)
      : w_(w), seq_(seq), symbol_(symbol) {}

  // The map of "seq", "type", "symbol" and `fields` more pairs, up to "symbol"'s value.
  void head(std::uint32_t fields, std::string_view tag) {
    w_.map(fields + 3);
    w_.text("seq");
    w_.unsigned_integer(seq_);
    w_.field("type", tag);
    w_.field("symbol", symbol_);
  }

  // Inlined into its callers (a recording's depth batches), so the write position stays in a register.
  [[gnu::always_inline]] void depth(std::int32_t position, std::int32_t operation, std::string_view side,
                                    double price, std::int64_t size, std::string_view exchange) {
    head(exchange.empty() ? 5 : 6, "depth");
    w_.field_int("position", position);
    w_.field_int("operation", operation);
    w_.field("side", side);
    w_.field_number("price", price);
    w_.field_int("size", size);
    if (!exchange.empty()) w_.field("exchange", exchange);
  }
  void trade(std::string_view time, double price, std::int64_t size, std::string_view exchange) {
    head(exchange.empty() ? 3 : 4, "trade");
    w_.field("time", time);
    w_.field_number("price", price);
    w_.field_int("size", size);
    if (!exchange.empty()) w_.field("exchange", exchange);
  }
  void rt_volume(double total_volume, double vwap) {
    head(2, "rt_volume");
    w_.field_number("total_volume", total_volume);
    w_.field_number("vwap", vwap);
  }
  void contract_info(std::string_view long_name, std::string_view industry, std::string_view category) {
    head(3, "contract_info");
    w_.field("long_name", long_name);
    w_.field("industry", industry);
    w_.field("category", category);
  }
  void depth_status(std::string_view message) {
    head(1, "depth_status");
    w_.field("message", message);
  }
  void snapshot(const std::vector<SnapshotEntry>& bids, const std::vector<SnapshotEntry>& asks);

 private:
  msgpack::Writer& w_;
  std::uint64_t seq_;
  std::string_view symbol_;
};

// Encodes an envelope as the relay does. For tests, benchmarks and tools.
std::string encode(const L2Envelope& envelope);

}  // namespace depthwarden::l2_types
