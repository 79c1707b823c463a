#pragma once
// Why a document did not decode: the one error of the MessagePack reader, of the relay decoder built on
// it and of the recording's own kinds, with its readable texts (logs and tests show them).

#include <cstdint>
#include <string>
#include <string_view>

namespace depthwarden::l2_types {

// Small and cheap to build; text() renders the readable message.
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
    OutOfRange,     // "\"position\" is out of range for a signed 32-bit integer"
    NotNumber,      // "\"price\" must be a number"
    NotText,        // "\"side\" must be text"
    InvalidUtf8,    // "\"symbol\" is not valid UTF-8"
    NotArray,       // "\"bids\" must be an array"
    BadEntry,       // "snapshot entry must be a map or an array"
    EntryLength,    // "snapshot entry array must hold 4 or 5 values"
    UnknownType,    // "unknown message type \"Depth\""
    RefusedTrade,   // "trade refused: price -5, size -100 (a finite price and a size above 0 are needed)"
  };

  Code code = Code::Truncated;
  std::string_view key;           // the key concerned (a static name), when there is one
  std::string detail;             // the unknown tag, the invalid byte or the refused trade's figures
  std::string_view context;       // "bids" / "asks" for errors inside a snapshot entry
  std::uint32_t entry_index = 0;  // index of that entry

  std::string text() const;
};

}  // namespace depthwarden::l2_types
