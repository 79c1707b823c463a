/*
 * Encodes records and sections as MessagePack documents, reads them back, and handles the varints
 * that stand before each document in a recording. The encoders share one pattern: reserve an upper
 * bound in a Bytes buffer, let a MessagePack writer fill it through the raw pointer, then commit
 * the end it reached. Decoding tries the cheapest or likeliest reading first: a checkpoint is
 * passed through undecoded, then the relay decoder runs, and the reader for our own kinds gets
 * only documents whose type the relay decoder does not know.
 */
#include "record/format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "core/l2_decode.hpp"
#include "core/l2_encode.hpp"
#include "core/msgpack_reader.hpp"
#include "core/msgpack_writer.hpp"
#include "record/checkpoint.hpp"

namespace depthwarden::record {
namespace {

using l2_types::DocumentWriter;
using msgpack::Writer;

// Inlined into its callers, so the write position stays in a register.
[[gnu::always_inline]] inline void write_depth(Writer& w, const book::DepthUpdate& u,
                                               std::string_view symbol) {
  // The operation goes out as its plain number, so a book clear survives the round trip and
  // is_book_clear can recognise it by the same cast.
  DocumentWriter(w, 0, symbol)
      .depth(u.position, static_cast<std::int32_t>(u.operation), u.side == book::Side::Bid ? "bid" : "ask",
             u.price, u.size, u.market_maker);
}

// A record's document: the relay's document of its kind, or our own "luld". "seq" is 0 and first
// (readers that renumber rely on it).
struct RecordWriter {
  // A reference, not a copy: append_document commits w.end() after the visit, so the fields have
  // to move the caller's writer.
  Writer& w;
  std::string_view symbol;

  void operator()(const book::DepthUpdate& u) { write_depth(w, u, symbol); }
  void operator()(const feed::TradeUpdate& t) { document().trade(t.time, t.price, t.size, t.exchange); }
  void operator()(const feed::RtVolumeUpdate& v) { document().rt_volume(v.total_volume, v.vwap); }
  void operator()(const feed::CompanyInfo& c) {
    document().contract_info(c.long_name, c.industry, c.category);
  }
  void operator()(const StatusText& s) { document().depth_status(s.text); }
  void operator()(const feed::LuldUpdate& b) {
    // The 2 counts the fields written after the head; it must change along with them, or the map's
    // declared size no longer fits its contents.
    document().head(2, "luld");
    w.field_number("limit_up", b.limit_up);
    w.field_number("limit_down", b.limit_down);
  }
  void operator()(const ConnectionChange& c) {
    document().head(2, "connection");
    w.field_int("connected", c.connected ? 1 : 0);
    w.field("reason", c.reason);
  }
  void operator()(const Mark& m) {
    document().head(2, "mark");
    w.field_int("time_us", m.time_us);
    w.field("label", m.label);
  }
  DocumentWriter document() { return DocumentWriter(w, 0, symbol); }
};

// The room a record's document may take.
std::size_t document_bound(const Record& record, std::string_view symbol) {
  // Only the texts vary in length, so each overload adds up the texts its RecordWriter counterpart
  // writes. A text field added there must be counted here too, because the writer fills the
  // reserved room without a size check per value.
  struct Texts {
    std::size_t operator()(const book::DepthUpdate& u) const { return Writer::text_bound(u.market_maker); }
    std::size_t operator()(const feed::TradeUpdate& t) const {
      return Writer::text_bound(t.time) + Writer::text_bound(t.exchange);
    }
    std::size_t operator()(const feed::RtVolumeUpdate&) const { return 0; }
    std::size_t operator()(const feed::CompanyInfo& c) const {
      return Writer::text_bound(c.long_name) + Writer::text_bound(c.industry) +
             Writer::text_bound(c.category);
    }
    std::size_t operator()(const StatusText& s) const { return Writer::text_bound(s.text); }
    std::size_t operator()(const feed::LuldUpdate&) const { return 0; }
    std::size_t operator()(const ConnectionChange& c) const { return Writer::text_bound(c.reason); }
    std::size_t operator()(const Mark& m) const { return Writer::text_bound(m.label); }
  };
  return DocumentWriter::bound(Writer::text_bound(symbol) + std::visit(Texts{}, record));
}

// The keys of our own kinds.
enum OwnKey : unsigned {
  k_type,
  k_symbol,
  k_transport,
  k_start,
  k_up,
  k_down,
  k_connected,
  k_reason,
  k_time,
  k_label,
  k_own_key_count
};

struct OwnKeys {
  static constexpr std::size_t k_count = k_own_key_count;
  // In the order of OwnKey, since a name's position is its key number.
  static constexpr std::array<std::string_view, k_count> k_names = {
      "type",       "symbol",    "transport", "start_us", "limit_up",
      "limit_down", "connected", "reason",    "time_us",  "label"};
  // A key that is not listed gives k_count, as std::find then returns the end; "seq" is such a
  // key.
  static unsigned of(const char* text, std::uint32_t length) {
    const std::string_view key(text, length);
    return static_cast<unsigned>(std::find(k_names.begin(), k_names.end(), key) - k_names.begin());
  }
};

// Reads a document of our own kinds into `out`; throws msgpack::Failure.
void read_own_document(std::string_view document, Decoded& out) {
  msgpack::KeyTable<OwnKeys> table;
  msgpack::read_document(document, table);
  // The type has to be known to be present before it can choose which other keys are required.
  // Each branch sets `kind` before it reads its fields, so after a throw `out` may be partly
  // filled.
  table.require({k_type});
  const std::string_view tag = table.text(k_type);
  if (tag == "luld") {
    table.require({k_up, k_down});
    out.kind = Decoded::Kind::Luld;
    out.bands = feed::LuldUpdate{table.number(k_up), table.number(k_down)};
  } else if (tag == "section") {
    table.require({k_symbol, k_transport, k_start});
    out.kind = Decoded::Kind::Section;
    table.text_into(k_symbol, out.section.symbol);
    table.text_into(k_transport, out.section.transport);
    out.section.start_us = table.integer<std::int64_t>(k_start);
  } else if (tag == "connection") {
    table.require({k_connected, k_reason});
    const auto connected = table.integer<std::uint8_t>(k_connected);
    // Values 2 to 255 fit the integer type but are refused rather than read as true.
    if (connected > 1) msgpack::fail(msgpack::Code::OutOfRange, "connected");
    out.kind = Decoded::Kind::Connection;
    out.connection.connected = connected == 1;
    table.text_into(k_reason, out.connection.reason);
  } else if (tag == "mark") {
    table.require({k_time, k_label});
    out.kind = Decoded::Kind::Mark;
    out.mark.time_us = table.integer<std::int64_t>(k_time);
    table.text_into(k_label, out.mark.label);
  } else {
    // The tag as the file holds it: a recording's reader has always named it so.
    l2_types::DecodeError error;
    error.code = l2_types::DecodeError::Code::UnknownType;
    error.detail = std::string(tag);
    throw msgpack::Failure{std::move(error)};
  }
}

}  // namespace

// At least doubles, so many small appends cost few copies: with 90 of 100 bytes used, 20 more give
// a capacity of 200, while 300 more give 390. Only committed bytes move to the new storage, and
// earlier pointers and views into the buffer become invalid.
void Bytes::grow(std::size_t more) {
  const std::size_t wanted = std::max(size_ + more, capacity_ * 2);
  auto grown = std::make_unique_for_overwrite<char[]>(wanted);
  if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  capacity_ = wanted;
}

// `bytes` must not lie in this buffer, because reserve() may free the storage it points to before
// the copy.
void Bytes::append(std::string_view bytes) {
  char* at = reserve(bytes.size());
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  commit(at + bytes.size());
}

// Low seven bits first, with the high bit set on every byte but the last: 300 becomes 0xAC 0x02. A
// 64-bit value needs at most ten bytes, which is the room reserved.
void append_varint(Bytes& out, std::uint64_t value) {
  char* p = out.reserve(k_max_varint);
  while (value >= 0x80) {
    *p++ = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<char>(value);
  out.commit(p);
}

// Relies on append_document writing "seq" 0 and the type first and exactly five pairs, the 0x85.
// The prefix length is given explicitly because the zero byte would end a C string; a document
// shorter than the prefix compares unequal.
bool is_section_document(std::string_view document) {
  // Sections are written as {"seq": 0, "type": "section", ...}.
  static constexpr std::string_view k_prefix{"\x85\xa3seq\x00\xa4type\xa7section", 19};
  return document.substr(0, k_prefix.size()) == k_prefix;
}

std::optional<Varint> read_varint(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    // Nine bytes carry 63 bits, so the tenth may add only bit 63; a larger byte would overflow or
    // continue the varint.
    if (i == k_max_varint - 1 && byte > 1) return std::nullopt;  // beyond 64 bits
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return Varint{value, i + 1};
    if (i + 1 == k_max_varint) return std::nullopt;
  }
  // The bytes ran out before a final byte, or there were none. Length 0 tells this apart from a
  // real zero, which has length 1.
  return Varint{};
}

void append_document(Bytes& out, const book::DepthUpdate& update, std::string_view symbol) {
  Writer w(out.reserve(
      DocumentWriter::bound(Writer::text_bound(symbol) + Writer::text_bound(update.market_maker))));
  write_depth(w, update, symbol);
  out.commit(w.end());
}

void append_group(Bytes& out, std::span<const book::DepthUpdate> updates, std::string_view symbol) {
  // The extra byte is for the zero varint in front of each document after the first.
  const std::size_t fixed = DocumentWriter::bound(Writer::text_bound(symbol)) + 1;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const auto& update = updates[i];
    // Reserved anew for each update, since growing moves the storage and would leave an older
    // pointer dangling.
    char* at = out.reserve(fixed + Writer::text_bound(update.market_maker));
    // The first document gets no time here: FileWriter::append_encoded writes the group's delta
    // before it.
    if (i > 0) *at++ = 0;  // varint 0
    Writer w(at);
    write_depth(w, update, symbol);
    out.commit(w.end());
  }
}

void append_document(Bytes& out, const Record& record, std::string_view symbol) {
  Writer w(out.reserve(document_bound(record, symbol)));
  std::visit(RecordWriter{w, symbol}, record);
  out.commit(w.end());
}

void append_document(Bytes& out, const Section& section) {
  Writer w(out.reserve(
      DocumentWriter::bound(Writer::text_bound(section.symbol) + Writer::text_bound(section.transport))));
  // "seq", "type" and "symbol" plus the two fields below make the five pairs is_section_document
  // looks for.
  DocumentWriter(w, 0, section.symbol).head(2, "section");
  w.field("transport", section.transport);
  w.field_int("start_us", section.start_us);
  out.commit(w.end());
}

std::optional<l2_types::DecodeError> decode_document(std::string_view document, Decoded& out) {
  if (is_checkpoint_document(document)) {
    out.kind = Decoded::Kind::Checkpoint;
    // A view into `document`, so it must not outlive those bytes.
    out.checkpoint = document;
    return std::nullopt;
  }
  auto error = l2_types::decode_into(document, out.envelope);
  if (!error) {
    out.kind = Decoded::Kind::Relay;
    return std::nullopt;
  }
  out.envelope = {};  // partly written
  // Any other error means the document itself is bad, and is returned as it is; only an unknown
  // type may still be one of our own kinds.
  if (error->code != l2_types::DecodeError::Code::UnknownType) return error;
  try {
    read_own_document(document, out);
  } catch (msgpack::Failure& failure) {
    return std::move(failure.error);
  }
  return std::nullopt;
}

bool is_book_clear(const l2_types::L2Message& message) {
  const auto* depth = std::get_if<l2_types::Depth>(&message);
  // The pointer is null for every message other than a depth update, which is then no clear.
  return depth != nullptr && depth->operation == static_cast<std::int32_t>(book::DepthOperation::Clear);
}

std::string utc_text(std::int64_t epoch_us) {
  std::int64_t seconds = epoch_us / 1'000'000;
  std::int64_t micros = epoch_us % 1'000'000;
  // Division truncates towards zero, so times before 1970 leave a negative remainder. Borrowing a
  // second fixes it: -1 becomes second -1 and 999999 µs, shown as 1969-12-31T23:59:59.999999Z.
  if (micros < 0) {
    micros += 1'000'000;
    --seconds;
  }
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // A recording's start comes from the file: a time no calendar holds is shown as such.
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year > 9999 - 1900 || tm.tm_year < -1900) {
    return fmt::format("{} µs from 1970 (no calendar date)", epoch_us);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace depthwarden::record
