#pragma once
// The recording file format.
//
//   file    = header, then zstd frames (a new frame at least every second) holding one stream of entries
//   header  = magic "\x89DWR\r\n\x1a\n" (8 bytes), format version (1 byte)
//   entry   = time since the previous entry in microseconds (unsigned LEB128 varint), one MessagePack
//             document
//
// Documents are relay documents ("depth", "trade", "rt_volume", "contract_info", "depth_status",
// "snapshot"; "seq" 0, written first, as in every document) plus kinds of our own: "luld" ("limit_up",
// "limit_down") for the LULD bands; "section" ("symbol", "transport", "start_us": microseconds since the
// Unix epoch, UTC), which opens every symbol section; "connection" ("connected": 1 or 0, "reason": the
// feed line's text, empty while connected), written when the feed connects or loses its connection, so
// a replay shows the outage; and "mark" ("time_us": the market time it marks, UTC, "label": the user's
// text, may be empty), a moment the user marked while recording. A file holds one section per symbol
// run, in run order.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/book.hpp"
#include "core/decode_error.hpp"
#include "core/feed.hpp"
#include "core/l2_types.hpp"

namespace depthwarden::record {

inline constexpr std::string_view k_magic{
    "\x89"
    "DWR\r\n\x1a\n",
    8};
// Version 2 adds checkpoints (record/checkpoint.hpp) and the index at the end (record/seek_index.hpp);
// a reader takes version 1 too.
inline constexpr std::uint8_t k_format_version = 2;
inline constexpr std::size_t k_header_size = k_magic.size() + 1;
// Longest document a reader accepts; a longer one is taken as corruption.
inline constexpr std::size_t k_max_document = 1 << 20;
inline constexpr std::size_t k_max_varint = 10;
// Largest compression window a reader allows (2^23 = 8 MiB): the writer's levels up to 19 stay within it,
// and a frame that asks for more (up to the gigabytes zstd itself would allow) is refused, so a small
// hostile file cannot make the reader reserve a large window.
inline constexpr int k_max_window_log = 23;

struct StatusText {
  std::string text;
  friend bool operator==(const StatusText&, const StatusText&) = default;
};

// The feed connected or lost its connection; `reason` is what the screen's feed line said (empty
// while connected).
struct ConnectionChange {
  bool connected = false;
  std::string reason;
  friend bool operator==(const ConnectionChange&, const ConnectionChange&) = default;
};

// A moment the user marked while recording: the market time on screen and an optional label.
struct Mark {
  std::int64_t time_us = 0;
  std::string label;
  friend bool operator==(const Mark&, const Mark&) = default;
};

// Everything a run applies to its cells, and what the run itself adds to its recording.
using Record = std::variant<book::DepthUpdate, feed::TradeUpdate, feed::RtVolumeUpdate, feed::CompanyInfo,
                            StatusText, feed::LuldUpdate, ConnectionChange, Mark>;

struct Section {
  std::string symbol;
  std::string transport;  // "ws", "quic" or "direct"
  std::int64_t start_us = 0;
  friend bool operator==(const Section&, const Section&) = default;
};

// A growable byte buffer that the encoders write into through a raw pointer: no zero fill and no size
// check per MessagePack value (each document reserves its bound first). clear() keeps the storage, so
// a reused buffer does not allocate.
class Bytes {
 public:
  Bytes() = default;
  Bytes(Bytes&& other) noexcept { swap(other); }
  Bytes& operator=(Bytes&& other) noexcept {
    Bytes taken(std::move(other));
    swap(taken);
    return *this;
  }

  // Room for `more` bytes at the end; the bytes written there count once commit() is called.
  char* reserve(std::size_t more) {
    if (capacity_ - size_ < more) grow(more);
    return data_.get() + size_;
  }
  void commit(const char* end) {
    assert(end >= data_.get() + size_ && end <= data_.get() + capacity_ && "wrote past the reserved room");
    size_ = static_cast<std::size_t>(end - data_.get());
  }
  void append(std::string_view bytes);

  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }

 private:
  void grow(std::size_t more);
  void swap(Bytes& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Unsigned LEB128.
void append_varint(Bytes& out, std::uint64_t value);
// True when a well-formed document is a section start (a cheap look at its first keys).
bool is_section_document(std::string_view document);

// Reads a varint from the front of `bytes`: the value and its length; length 0 when more bytes are
// needed, nullopt when the varint is malformed (longer than 10 bytes or above 64 bits).
struct Varint {
  std::uint64_t value = 0;
  std::size_t length = 0;
};
std::optional<Varint> read_varint(std::string_view bytes);

// Appends the document of a record (relay kinds carry `symbol`) or of a section.
void append_document(Bytes& out, const Record& record, std::string_view symbol);
void append_document(Bytes& out, const book::DepthUpdate& update, std::string_view symbol);
void append_document(Bytes& out, const Section& section);
// Depth updates that arrived together, as FileWriter::append_encoded takes them: the first document,
// then each of the rest as a whole entry of time 0.
void append_group(Bytes& out, std::span<const book::DepthUpdate> updates, std::string_view symbol);

// A decoded document: a relay message, LULD bands, a section, a connection change or a mark.
struct Decoded {
  enum class Kind : std::uint8_t { Relay, Luld, Section, Connection, Mark, Checkpoint };
  Kind kind = Kind::Relay;
  l2_types::L2Envelope envelope;
  feed::LuldUpdate bands;
  Section section;
  ConnectionChange connection;
  Mark mark;
  // A checkpoint is left undecoded (a replay passes over it; a seek reads it): its bytes, valid as long
  // as the document they were decoded from.
  std::string_view checkpoint;
};
// Decodes one document into `out` (a relay message into `out.envelope`, reusing its storage); on failure
// returns why (its text() is the readable reason).
std::optional<l2_types::DecodeError> decode_document(std::string_view document, Decoded& out);

// Whether a decoded depth document is the book clear a reconnection starts with: written as a depth
// document with operation 3, which a relay never sends (to a relay client it would be an update).
bool is_book_clear(const l2_types::L2Message& message);

// "2026-12-17T09:31:05.123456Z": microseconds since the epoch as UTC text.
std::string utc_text(std::int64_t epoch_us);

}  // namespace depthwarden::record
