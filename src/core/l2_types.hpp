#pragma once
// The relay's market-data documents: one MessagePack map per frame, datagram or stream message, holding
// "seq", "type" and the fields of that kind at the same level. The decoder (core/l2_decode.hpp) reads a
// document straight into these records; the encoder (core/l2_encode.hpp) writes them as the relay does.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace depthwarden::l2_types {

struct Depth {
  std::string symbol;
  std::int32_t position = 0;
  std::int32_t operation = 0;
  std::string side;
  double price = 0;
  std::int64_t size = 0;
  std::string exchange;  // empty when absent
  friend bool operator==(const Depth&, const Depth&) = default;
};

struct Trade {
  std::string symbol;
  std::string time;
  double price = 0;
  std::int64_t size = 0;
  std::string exchange;  // empty when absent
  friend bool operator==(const Trade&, const Trade&) = default;
};

struct RtVolume {
  std::string symbol;
  double total_volume = 0;
  double vwap = 0;
  friend bool operator==(const RtVolume&, const RtVolume&) = default;
};

struct ContractInfo {
  std::string symbol;
  std::string long_name;
  std::string industry;
  std::string category;
  friend bool operator==(const ContractInfo&, const ContractInfo&) = default;
};

// One row of a snapshot side; on the wire a map with these keys or an array in this order (the
// exchange may be left out).
struct SnapshotEntry {
  std::int32_t position = 0;
  std::string side;
  double price = 0;
  std::int64_t size = 0;
  std::string exchange;  // empty when absent
  friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

struct Snapshot {
  std::string symbol;
  std::vector<SnapshotEntry> bids;
  std::vector<SnapshotEntry> asks;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct DepthStatus {
  std::string symbol;
  std::string message;
  friend bool operator==(const DepthStatus&, const DepthStatus&) = default;
};

using L2Message = std::variant<Depth, Trade, RtVolume, ContractInfo, Snapshot, DepthStatus>;

struct L2Envelope {
  std::uint64_t seq = 0;
  L2Message message;
  friend bool operator==(const L2Envelope&, const L2Envelope&) = default;
};

}  // namespace depthwarden::l2_types
