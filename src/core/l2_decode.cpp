/*
 * Decodes one MessagePack document into an envelope of a sequence number and a typed record.
 * read_envelope first collects the known keys in a KeyTable, then read_message picks the record by
 * the type tag and reads that kind's fields. Decoding errors are thrown as Failure from wherever
 * they arise, and decode_into turns them into a returned DecodeError. A caller can pass
 * decode_into the same envelope again to reuse its storage, while decode builds a new one per
 * call.
 */
#include "core/l2_decode.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/feed.hpp"
#include "core/msgpack_reader.hpp"

namespace depthwarden::l2_types {

namespace {

using msgpack::bit;
using msgpack::fail;
using msgpack::Failure;
using Code = DecodeError::Code;

// ---- keys ----

// Every key any kind knows. A document's keys are looked up once; values of known keys are remembered
// and decoded once the kind is known (the order of keys is free, "type" may come last).
enum Key : std::uint8_t {
  // The order has to match RelayKeys::k_names, which name() indexes by these values; a new key
  // goes at the same place in both and into RelayKeys::of.
  k_seq,
  k_type,
  k_symbol,
  k_position,
  k_operation,
  k_side,
  k_price,
  k_size,
  k_exchange,
  k_time,
  k_total_volume,
  k_vwap,
  k_long_name,
  k_industry,
  k_category,
  k_bids,
  k_asks,
  k_message,
  k_key_count,
  k_unknown = k_key_count,
};

// Compares name.size() bytes without checking that `text` has them; of() calls it only where the
// length already matches.
bool equals(const char* text, std::string_view name) {
  return std::memcmp(text, name.data(), name.size()) == 0;
}

struct RelayKeys {
  static constexpr std::size_t k_count = k_key_count;
  static constexpr std::array<std::string_view, k_count> k_names = {
      "seq",  "type",         "symbol", "position",  "operation", "side",     "price", "size", "exchange",
      "time", "total_volume", "vwap",   "long_name", "industry",  "category", "bids",  "asks", "message"};

  // Switching on length, then in the crowded lengths on the first letter, leaves at most two
  // comparisons per key: "time" goes to length 4, letter t, fails against "type" and then matches.
  static unsigned of(const char* text, std::uint32_t length) {
    switch (length) {
      case 3:
        return equals(text, "seq") ? k_seq : k_unknown;
      case 4:
        switch (text[0]) {
          case 't':
            return equals(text, "type") ? k_type : equals(text, "time") ? k_time : k_unknown;
          case 's':
            return equals(text, "side") ? k_side : equals(text, "size") ? k_size : k_unknown;
          case 'v':
            return equals(text, "vwap") ? k_vwap : k_unknown;
          case 'b':
            return equals(text, "bids") ? k_bids : k_unknown;
          case 'a':
            return equals(text, "asks") ? k_asks : k_unknown;
          default:
            return k_unknown;
        }
      case 5:
        return equals(text, "price") ? k_price : k_unknown;
      case 6:
        return equals(text, "symbol") ? k_symbol : k_unknown;
      case 7:
        return equals(text, "message") ? k_message : k_unknown;
      case 8:
        switch (text[0]) {
          case 'p':
            return equals(text, "position") ? k_position : k_unknown;
          case 'e':
            return equals(text, "exchange") ? k_exchange : k_unknown;
          case 'i':
            return equals(text, "industry") ? k_industry : k_unknown;
          case 'c':
            return equals(text, "category") ? k_category : k_unknown;
          default:
            return k_unknown;
        }
      case 9:
        return equals(text, "operation") ? k_operation : equals(text, "long_name") ? k_long_name : k_unknown;
      case 12:
        return equals(text, "total_volume") ? k_total_volume : k_unknown;
      default:
        return k_unknown;
    }
  }
};

using KeyTable = msgpack::KeyTable<RelayKeys>;

constexpr std::string_view name(Key key) {
  return RelayKeys::k_names[key];
}

// Readable form of outside bytes: printable ASCII as is, everything else as \xNN.
std::string printable(std::string_view text) {
  // Counts input bytes; each may become four characters, so the result has at most 259 with the
  // dots.
  constexpr std::size_t k_max = 64;
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < k_max; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Quotes and backslashes are escaped too, so a backslash in the output always starts an
    // escape: a backslash in the input comes out as \x5c.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char k_hex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(k_hex[c >> 4]);
      out.push_back(k_hex[c & 15]);
    }
  }
  if (text.size() > k_max) out += "...";
  return out;
}

// ---- snapshot entries ----

void read_text_into(const char* pos, Key key, std::string& out) {
  out.assign(msgpack::read_text(pos, name(key)));
}

// Accepts an entry as a map with named fields or as an array in fixed order: position, side,
// price, size and, when there are five, exchange. read_entries calls it in a loop with the same
// `pos`, so it has to leave `pos` after the entry.
SnapshotEntry read_entry(const char*& pos, const char* end) {
  SnapshotEntry entry;
  const mp_type type = mp_typeof(*pos);
  if (type == MP_MAP) {
    const std::uint32_t pairs = mp_decode_map(&pos);
    KeyTable table;
    table.read_pairs(pos, end, pairs);
    table.require({k_position, k_side, k_price, k_size, k_exchange}, bit(k_exchange));
    entry.position = table.integer<std::int32_t>(k_position);
    table.text_into(k_side, entry.side);
    entry.price = table.number(k_price);
    entry.size = table.integer<std::int64_t>(k_size);
    if (table.has(k_exchange)) table.text_into(k_exchange, entry.exchange);
    return entry;
  }
  if (type == MP_ARRAY) {
    const std::uint32_t count = mp_decode_array(&pos);
    if (count != 4 && count != 5) fail(Code::EntryLength);
    const char* value = pos;
    // skip_value is what moves `value` on, so each read needs one after it, including the last, to
    // reach the next entry.
    entry.position = msgpack::read_integer<std::int32_t>(value, name(k_position));
    msgpack::skip_value(value, end);
    read_text_into(value, k_side, entry.side);
    msgpack::skip_value(value, end);
    entry.price = msgpack::read_number(value, name(k_price));
    msgpack::skip_value(value, end);
    entry.size = msgpack::read_integer<std::int64_t>(value, name(k_size));
    msgpack::skip_value(value, end);
    if (count == 5) {
      read_text_into(value, k_exchange, entry.exchange);
      msgpack::skip_value(value, end);
    }
    pos = value;
    return entry;
  }
  fail(Code::BadEntry);
}

void read_entries(const char* pos, const char* end, Key key, std::vector<SnapshotEntry>& out) {
  if (mp_typeof(*pos) != MP_ARRAY) fail(Code::NotArray, name(key));
  const std::uint32_t count = mp_decode_array(&pos);
  // No reserve from the declared count: the vector grows with the entries actually read.
  for (std::uint32_t i = 0; i < count; ++i) {
    try {
      out.push_back(read_entry(pos, end));
    } catch (Failure& failure) {
      // This loop knows which entry failed, so it adds the list's name and the index from 0 to the
      // error in flight: a fault in the third bid gives "bids" and 2. The bare throw passes on the
      // same, changed object.
      failure.error.context = name(key);
      failure.error.entry_index = i;
      throw;
    }
  }
}

// ---- kinds ----

// The record of kind T in `out`, reusing it (and its strings' storage) when `out` already holds that
// kind: a connection decodes every document into the same envelope. Every field is then written.
template <class T>
T& reuse(L2Message& out) {
  // An existing record still holds the previous document's values, so a field that read_message
  // left out would carry over.
  if (auto* existing = std::get_if<T>(&out)) return *existing;
  return out.emplace<T>();
}

// A trade no market prints (price 0 or below or not finite, size 0 or below) is refused as the document's
// error, so that it is dropped and logged as an undecodable document is.
void refuse_implausible(const Trade& trade) {
  if (feed::plausible_trade(trade.price, trade.size)) return;
  DecodeError error;
  error.code = Code::RefusedTrade;
  error.detail = fmt::format("price {}, size {}", trade.price, trade.size);
  throw Failure{std::move(error)};
}

// Each known kind checks its required keys before it touches `out`. A bad value found after that
// throws with some fields possibly overwritten already.
void read_message(std::string_view tag, const KeyTable& t, const char* end, L2Message& out) {
  if (tag == "depth") {
    t.require({k_symbol, k_position, k_operation, k_side, k_price, k_size, k_exchange}, bit(k_exchange));
    Depth& depth = reuse<Depth>(out);
    t.text_into(k_symbol, depth.symbol);
    depth.position = t.integer<std::int32_t>(k_position);
    depth.operation = t.integer<std::int32_t>(k_operation);
    t.text_into(k_side, depth.side);
    depth.price = t.number(k_price);
    depth.size = t.integer<std::int64_t>(k_size);
    // Called without testing for the key, as a reused record may still hold the last document's
    // exchange; read_entry can test first because its entry starts fresh.
    t.optional_text_into(k_exchange, depth.exchange);
    return;
  }
  if (tag == "trade") {
    t.require({k_symbol, k_time, k_price, k_size, k_exchange}, bit(k_exchange));
    Trade& trade = reuse<Trade>(out);
    t.text_into(k_symbol, trade.symbol);
    t.text_into(k_time, trade.time);
    trade.price = t.number(k_price);
    trade.size = t.integer<std::int64_t>(k_size);
    t.optional_text_into(k_exchange, trade.exchange);
    // Runs once the fields are filled, so on refusal `out` already holds the refused trade.
    refuse_implausible(trade);
    return;
  }
  if (tag == "rt_volume") {
    t.require({k_symbol, k_total_volume, k_vwap});
    RtVolume& volume = reuse<RtVolume>(out);
    t.text_into(k_symbol, volume.symbol);
    volume.total_volume = t.number(k_total_volume);
    volume.vwap = t.number(k_vwap);
    return;
  }
  if (tag == "contract_info") {
    t.require({k_symbol, k_long_name, k_industry, k_category});
    ContractInfo& info = reuse<ContractInfo>(out);
    t.text_into(k_symbol, info.symbol);
    t.text_into(k_long_name, info.long_name);
    t.text_into(k_industry, info.industry);
    t.text_into(k_category, info.category);
    return;
  }
  if (tag == "snapshot") {
    t.require({k_symbol, k_bids, k_asks});
    Snapshot& snapshot = reuse<Snapshot>(out);
    // read_entries appends, so without clearing, a reused snapshot would add its rows to the
    // previous ones.
    snapshot.bids.clear();
    snapshot.asks.clear();
    t.text_into(k_symbol, snapshot.symbol);
    read_entries(t.at(k_bids), end, k_bids, snapshot.bids);
    read_entries(t.at(k_asks), end, k_asks, snapshot.asks);
    return;
  }
  if (tag == "depth_status") {
    t.require({k_symbol, k_message});
    DepthStatus& status = reuse<DepthStatus>(out);
    t.text_into(k_symbol, status.symbol);
    t.text_into(k_message, status.message);
    return;
  }
  DecodeError error;
  error.code = Code::UnknownType;
  // The tag is the sender's text, so it is made printable, and cut after 64 bytes, before it goes
  // into the error.
  error.detail = printable(tag);
  throw Failure{std::move(error)};
}

void read_envelope(std::string_view document, L2Envelope& envelope) {
  KeyTable table;
  msgpack::read_document(document, table);
  table.require({k_seq, k_type});
  // Written before the message is decoded, so a document refused later still leaves its number in
  // the envelope.
  envelope.seq = table.integer<std::uint64_t>(k_seq);
  read_message(table.text(k_type), table, document.data() + document.size(), envelope.message);
}

}  // namespace

// On an error `out` is not restored: it may pair the new seq with the old message or a
// half-written one, so use it only when no error is returned. Only Failure is caught; anything
// else, such as a failed allocation, passes to the caller.
std::optional<DecodeError> decode_into(std::string_view document, L2Envelope& out) {
  try {
    read_envelope(document, out);
  } catch (Failure& failure) {
    return std::move(failure.error);
  }
  return std::nullopt;
}

DecodeResult decode(std::string_view document) {
  // Built in place: the records' strings are written once, never moved.
  DecodeResult result;
  // A failed decode may have filled part of the value; assigning the error replaces it, so the
  // caller gets one or the other.
  if (auto error = decode_into(document, result.value())) result = DecodeResult(std::move(*error));
  return result;
}

DecodeResult decode(std::span<const std::uint8_t> document) {
  return decode(std::string_view(reinterpret_cast<const char*>(document.data()), document.size()));
}

}  // namespace depthwarden::l2_types
