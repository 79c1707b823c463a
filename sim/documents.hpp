#pragma once
// The relay's MessagePack documents: one map holding "seq", "type" and the fields of that kind,
// flat in the same map. Documents are encoded once, with "seq" first in its 9-byte form, and each
// connection stamps its own sequence number into a copy (stamp_seq), so one market step can be
// shared by every subscriber while each connection still numbers its documents 1, 2, 3, ...

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace depthwarden::sim {

enum class BookSide : std::uint8_t { Bid, Ask };
enum class RowOperation : std::int32_t { Insert = 0, Update = 1, Delete = 2 };

std::string_view side_text(BookSide side);

struct DepthDoc {
  std::int32_t position = 0;
  RowOperation operation = RowOperation::Insert;
  BookSide side = BookSide::Bid;
  double price = 0;
  std::int64_t size = 0;
  std::string exchange;
};

struct SnapshotRow {
  std::int32_t position = 0;
  BookSide side = BookSide::Bid;
  double price = 0;
  std::int64_t size = 0;
  std::string exchange;
};

struct TradeDoc {
  std::string time;
  double price = 0;
  std::int64_t size = 0;
  std::string exchange;
};

struct RtVolumeDoc {
  double total_volume = 0;
  double vwap = 0;
};

struct SnapshotDoc {
  std::vector<SnapshotRow> bids;
  std::vector<SnapshotRow> asks;
};

// What a relay document says, for the endpoints that speak another protocol than the relay's;
// std::monostate for a kind they do not use.
using DocumentFacts = std::variant<std::monostate, DepthDoc, TradeDoc, RtVolumeDoc, SnapshotDoc>;

// A relay document, encoded once, with what it says.
struct Document {
  std::string bytes;
  DocumentFacts facts;
};

// Offset of the 8 bytes of the sequence number in every document made here.
inline constexpr std::size_t k_seq_offset = 6;

// Writes `seq` into the sequence slot of an encoded document.
void stamp_seq(std::string& document, std::uint64_t seq);
void stamp_seq(char* document, std::uint64_t seq);

std::string encode_depth(std::string_view symbol, const DepthDoc& doc);
std::string encode_trade(std::string_view symbol, const TradeDoc& doc);
std::string encode_rt_volume(std::string_view symbol, double total_volume, double vwap);
std::string encode_contract_info(std::string_view symbol, std::string_view long_name,
                                 std::string_view industry, std::string_view category);
std::string encode_snapshot(std::string_view symbol, const SnapshotDoc& book);
std::string encode_depth_status(std::string_view symbol, std::string_view message);

}  // namespace depthwarden::sim
