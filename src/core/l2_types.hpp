#pragma once
// The relay's market-data documents: one MessagePack map per frame, datagram or stream message, holding
// "seq", "type" and the fields of that kind at the same level.
//
// The decoder reads one document straight into these records (no intermediate object tree): every read
// is bounds-checked against the end of the document, unknown keys are skipped (nested values too,
// iteratively), a repeated key of the kind is an error, text may be a string or binary data and must be
// valid UTF-8, integer fields refuse floats and out-of-range values, number fields take any integer or
// float. Hostile declared sizes cost nothing: storage grows only with elements actually present.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Why a document did not decode. Small and cheap to build; text() renders the readable message.
struct DecodeError {
  enum class Code : std::uint8_t {
    Empty,          // "empty document"
    Truncated,      // "truncated document"
    InvalidByte,    // "invalid MessagePack byte 0xc1"
    TrailingBytes,  // "trailing bytes after the document"
    NotMap,         // "not a MessagePack map"
    KeyNotText,     // "map key is not text"
    MissingKey,     // "missing required key \"size\""
    RepeatedKey,    // "key \"seq\" given twice"
    NotInteger,     // "\"size\" must be an integer"
    OutOfRange,     // "\"position\" is out of range"
    NotNumber,      // "\"price\" must be a number"
    NotText,        // "\"side\" must be text"
    InvalidUtf8,    // "\"symbol\" is not valid UTF-8"
    NotArray,       // "\"bids\" must be an array"
    BadEntry,       // "snapshot entry must be a map or an array"
    EntryLength,    // "snapshot entry array must hold 4 or 5 values"
    UnknownType,    // "unknown message type \"Depth\""
  };

  Code code = Code::Truncated;
  std::string_view key;           // the key concerned (a static name), when there is one
  std::string detail;             // the unknown tag (at most 64 bytes) or the invalid byte
  std::string_view context;       // "bids" / "asks" for errors inside a snapshot entry
  std::uint32_t entry_index = 0;  // index of that entry

  std::string text() const;
};

// Holds the decoded envelope or the error.
class DecodeResult {
 public:
  DecodeResult() : value_(std::in_place_index<0>) {}
  DecodeResult(L2Envelope envelope) : value_(std::move(envelope)) {}  // NOLINT: implicit by design
  DecodeResult(DecodeError error) : value_(std::move(error)) {}       // NOLINT: implicit by design

  bool ok() const { return value_.index() == 0; }
  explicit operator bool() const { return ok(); }
  L2Envelope& value() & { return std::get<0>(value_); }
  L2Envelope&& value() && { return std::get<0>(std::move(value_)); }
  const L2Envelope& value() const& { return std::get<0>(value_); }
  const DecodeError& error() const { return std::get<1>(value_); }

 private:
  std::variant<L2Envelope, DecodeError> value_;
};

DecodeResult decode(std::span<const std::uint8_t> document);
DecodeResult decode(std::string_view document);

// The hot path: decodes into `out`, reusing the record (and its strings' storage) when `out` already
// holds the same kind, so a stream of documents of one kind allocates nothing and zero-fills nothing.
// On an error `out` holds a partly written record and must not be used.
std::optional<DecodeError> decode_into(std::string_view document, L2Envelope& out);

// Encodes an envelope as the relay does (keys "seq", "type", then the fields; snapshot entries as maps;
// an empty exchange is left out). For tests, benchmarks and tools.
std::string encode(const L2Envelope& envelope);

}  // namespace depthwarden::l2_types
