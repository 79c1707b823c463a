/*
 * Converts MessagePack documents into typed records and back. decode_into runs read_envelope,
 * which walks the whole map once, checking bounds and noting in a KeyTable where each known key's
 * value starts; only then does read_message choose the record kind from "type" and read the noted
 * values. The typed reads do no bounds checks, so they are valid only after that walk. A problem
 * in the document is thrown as a Failure, caught in decode_into and handed back as a DecodeError.
 * In the other direction, encode visits the message with MessageWriter, which appends to a
 * Writer's string.
 */
#include "core/l2_types.hpp"

#include <msgpuck.h>

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

namespace depthwarden::l2_types {

namespace {

// ---- keys ----

// Every key any kind knows. A document's keys are looked up once; values of known keys are remembered
// and decoded once the kind is known (the order of keys is free, "type" may come last).
enum Key : std::uint8_t {
  // The values index k_key_names and KeyTable::values and serve as bit positions in the key masks,
  // so they must run from zero without gaps. A new key also needs its name at the same place in
  // k_key_names and a case in key_of.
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
  // One past the last valid index, so it must not index k_key_names or KeyTable::values; fail and
  // read_map test for it first.
  k_unknown = k_key_count,
};

constexpr std::array<std::string_view, k_key_count> k_key_names = {
    "seq",  "type",         "symbol", "position",  "operation", "side",     "price", "size", "exchange",
    "time", "total_volume", "vwap",   "long_name", "industry",  "category", "bids",  "asks", "message"};

// Reads name.size() bytes of text without knowing its length, so the caller must have matched the
// lengths already, as key_of does with its switch.
bool equals(const char* text, std::string_view name) {
  return std::memcmp(text, name.data(), name.size()) == 0;
}

// Narrows by length, then by first letter, so a key costs at most two comparisons. For example,
// "time" has length 4 and starts with 't', fails against "type" and then matches k_time. An empty
// key goes to the default case without text being read.
Key key_of(const char* text, std::uint32_t length) {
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

// The 18 keys fit a 32-bit mask; more than 32 would need a wider type here and in KeyTable.
// bit(k_exchange) is 1 << 8 = 256.
constexpr std::uint32_t bit(Key key) {
  return 1u << key;
}

// ---- errors ----

using Code = DecodeError::Code;

// Carries a DecodeError from the reading helpers up to decode_into; read_entries catches it on the
// way to add the entry's place.
struct Failure {
  DecodeError error;
};

// Errors tied to no key, such as Truncated, leave key at k_unknown, and error.key is then not set.
// Being [[noreturn]], it lets read_integer, read_number and read_entry end on a call to it without
// a return value.
[[noreturn]] void fail(Code code, Key key = k_unknown) {
  DecodeError error;
  error.code = code;
  if (key != k_unknown) error.key = k_key_names[key];
  throw Failure{std::move(error)};
}

// Readable form of outside bytes: printable ASCII as is, everything else as \xNN.
std::string printable(const char* text, std::size_t length) {
  constexpr std::size_t k_max = 64;
  std::string out;
  for (std::size_t i = 0; i < length && i < k_max; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Quotes and backslashes are escaped too, because text() puts the result between quotes; a
    // double quote becomes \x22.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char k_hex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(k_hex[c >> 4]);
      out.push_back(k_hex[c & 15]);
    }
  }
  if (length > k_max) out += "...";
  return out;
}

[[noreturn]] void fail_invalid_byte(unsigned char byte) {
  static constexpr char k_hex[] = "0123456789abcdef";
  DecodeError error;
  error.code = Code::InvalidByte;
  error.detail = {'0', 'x', k_hex[byte >> 4], k_hex[byte & 15]};
  throw Failure{std::move(error)};
}

// ---- structure walk ----

std::uint32_t load_be(const char* p, int bytes) {
  // Most significant byte first, as MessagePack stores lengths: bytes 01 02 give (1 << 8) | 2 =
  // 258. The unsigned char cast keeps bytes from 0x80 up from sign-extending. At most four bytes
  // fit.
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

// Checks that one value (and everything nested in it) lies within [pos, end) and moves pos past it.
// Iterative, with a pending-value counter instead of recursion: nesting depth costs nothing, and since
// every value takes at least one byte, a declared count larger than the bytes left is refused at once.
void skip_nested(const char*& pos, const char* end);

// Scalars and short strings (nearly every value) take one table look-up: msgpuck's parser hint is the
// number of bytes after the lead byte for every fixed-size value and fixstr.
inline void skip_value(const char*& pos, const char* end) {
  if (pos >= end) fail(Code::Truncated);
  const auto lead = static_cast<unsigned char>(*pos);
  const int hint = mp_parser_hint[lead];
  // A negative hint means the size is not fixed by the lead byte, which skip_nested handles.
  // MessagePack never uses 0xc1, so it is sent there as well, to end in fail_invalid_byte instead
  // of being skipped by its hint.
  if (hint >= 0 && lead != 0xc1) {
    // The value needs hint + 1 bytes counting its lead, so hint equal to the bytes left is already
    // one short.
    if (hint >= end - pos) fail(Code::Truncated);
    pos += 1 + hint;
    return;
  }
  skip_nested(pos, end);
}

void skip_nested(const char*& pos, const char* end) {
  // Values still to be walked. Each pass takes one off and a container adds its children: a map of
  // two pairs brings 1 down to 0 and then up to 4, for two keys and two values.
  std::uint64_t pending = 1;
  while (pending > 0) {
    if (pos >= end) fail(Code::Truncated);
    --pending;
    const auto lead = static_cast<unsigned char>(*pos);
    switch (mp_typeof(*pos)) {
      case MP_NIL:
      case MP_BOOL:
        ++pos;
        break;
      case MP_UINT:
        // The mp_check functions return a positive number when the bytes run out. They must come
        // before mp_next and the decode calls, which have no end to compare with.
        if (mp_check_uint(pos, end) > 0) fail(Code::Truncated);
        mp_next(&pos);
        break;
      case MP_INT:
        if (mp_check_int(pos, end) > 0) fail(Code::Truncated);
        mp_next(&pos);
        break;
      case MP_FLOAT:
        if (mp_check_float(pos, end) > 0) fail(Code::Truncated);
        mp_next(&pos);
        break;
      case MP_DOUBLE:
        if (mp_check_double(pos, end) > 0) fail(Code::Truncated);
        mp_next(&pos);
        break;
      case MP_STR: {
        if (mp_check_strl(pos, end) > 0) fail(Code::Truncated);
        const std::uint32_t length = mp_decode_strl(&pos);
        // mp_check_strl covers only the header, so the body needs its own check. Comparing lengths
        // before advancing avoids forming a pointer beyond end.
        if (length > static_cast<std::size_t>(end - pos)) fail(Code::Truncated);
        pos += length;
        break;
      }
      case MP_BIN: {
        if (mp_check_binl(pos, end) > 0) fail(Code::Truncated);
        const std::uint32_t length = mp_decode_binl(&pos);
        if (length > static_cast<std::size_t>(end - pos)) fail(Code::Truncated);
        pos += length;
        break;
      }
      case MP_ARRAY:
        if (mp_check_array(pos, end) > 0) fail(Code::Truncated);
        pending += mp_decode_array(&pos);
        break;
      case MP_MAP:
        if (mp_check_map(pos, end) > 0) fail(Code::Truncated);
        // The 2ull makes the product 64-bit; a declared count of 2^31 would otherwise wrap to zero
        // and hide the missing pairs.
        pending += 2ull * mp_decode_map(&pos);
        break;
      case MP_EXT: {
        std::size_t header = 0;
        std::size_t length = 0;
        if (lead >= 0xd4 && lead <= 0xd8) {  // fixext 1..16: lead, type, data
          header = 2;
          // 0xd6 gives 1 << 2 = 4 data bytes, 6 with the header.
          length = std::size_t{1} << (lead - 0xd4);
        } else if (lead >= 0xc7 && lead <= 0xc9) {  // ext 8/16/32: lead, length, type, data
          // 0xc8 gives width 2 and a header of 4: lead, two length bytes and type. The header must
          // be in bounds before load_be reads the length from it.
          const int width = 1 << (lead - 0xc7);
          header = 2 + static_cast<std::size_t>(width);
          if (static_cast<std::size_t>(end - pos) < header) fail(Code::Truncated);
          length = load_be(pos + 1, width);
        } else {
          fail_invalid_byte(lead);
        }
        // The order of the two tests matters: with fewer than header bytes left, the subtraction
        // in the second would wrap around.
        if (static_cast<std::size_t>(end - pos) < header ||
            length > static_cast<std::size_t>(end - pos) - header) {
          fail(Code::Truncated);
        }
        pos += header + length;
        break;
      }
    }
    // Keeps pending at or below the bytes left before the next pass, so adding a container's
    // children cannot overflow it.
    if (pending > static_cast<std::uint64_t>(end - pos)) fail(Code::Truncated);
  }
}

// ---- typed reads of values already walked (so in bounds) ----

bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t chunk;
      // memcpy works at any alignment, and the mask tests the top bit of all eight bytes, so byte
      // order does not matter. A block with a non-ASCII byte falls through to the code below,
      // which moves one character and then tries a block again.
      std::memcpy(&chunk, s + i, 8);
      if ((chunk & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // extra is the number of continuation bytes, min the smallest code point that needs this
    // length, and code starts with the lead byte's payload bits. For C3 A9, extra is 1 and code
    // goes from 3 to (3 << 6) | 0x29 = 233, which is above 0x80 and accepted.
    std::size_t extra = 0;
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    if ((c & 0xe0) == 0xc0) {
      extra = 1, min = 0x80, code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, min = 0x800, code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      code = (code << 6) | (s[i + k] & 0x3f);
    }
    // A value below min is an overlong form: C0 80 gives 0, under 0x80. The other limits refuse
    // code points past the Unicode range and surrogates, which UTF-8 may not carry.
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// A text value: string or binary data holding valid UTF-8.
std::string_view read_text(const char* pos, Key key) {
  // The returned view points into the document and is valid only as long as those bytes are;
  // read_text_into makes the copy that the records keep.
  const mp_type type = mp_typeof(*pos);
  if (type != MP_STR && type != MP_BIN) fail(Code::NotText, key);
  std::uint32_t length = 0;
  const char* text = mp_decode_strbin(&pos, &length);
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(text), length)) fail(Code::InvalidUtf8, key);
  return {text, length};
}

void read_text_into(const char* pos, Key key, std::string& out) {
  out.assign(read_text(pos, key));
}

// Takes integer encodings only: 5.0 sent as a double is NotInteger. The range is that of Int, so
// 2147483648 passes for std::int64_t but is OutOfRange for std::int32_t.
template <class Int>
Int read_integer(const char* pos, Key key) {
  switch (mp_typeof(*pos)) {
    case MP_UINT: {
      const std::uint64_t value = mp_decode_uint(&pos);
      if (value > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) fail(Code::OutOfRange, key);
      return static_cast<Int>(value);
    }
    case MP_INT: {
      const std::int64_t value = mp_decode_int(&pos);
      // A signed encoding may still hold zero or more, which an unsigned field accepts; only
      // negatives are refused.
      if constexpr (std::is_unsigned_v<Int>) {
        if (value < 0) fail(Code::OutOfRange, key);
      } else {
        if (value < std::numeric_limits<Int>::min() || value > std::numeric_limits<Int>::max()) {
          fail(Code::OutOfRange, key);
        }
      }
      return static_cast<Int>(value);
    }
    default:
      fail(Code::NotInteger, key);
  }
}

// Integers are accepted too, so a price of 100 need not be sent as a double; beyond 2^53 the
// conversion can round.
double read_number(const char* pos, Key key) {
  switch (mp_typeof(*pos)) {
    case MP_UINT:
      return static_cast<double>(mp_decode_uint(&pos));
    case MP_INT:
      return static_cast<double>(mp_decode_int(&pos));
    case MP_FLOAT:
      return static_cast<double>(mp_decode_float(&pos));
    case MP_DOUBLE:
      return mp_decode_double(&pos);
    default:
      fail(Code::NotNumber, key);
  }
}

// ---- maps ----

// The values of the known keys of one map, by key.
struct KeyTable {
  std::array<const char*, k_key_count> values;  // read only where `seen` has the bit: never zero-filled
  std::uint32_t seen = 0;
  // Repeats are marked rather than refused at once, because the kind is not known yet. check_keys
  // refuses only repeats of keys the kind uses, so "vwap" given twice in a depth document is
  // ignored.
  std::uint32_t repeated = 0;

  bool has(Key key) const { return (seen & bit(key)) != 0; }
  // Valid only once has or check_keys has confirmed the key; otherwise the pointer is
  // uninitialized.
  const char* at(Key key) const { return values[key]; }
};

// Reads a key (string or binary) at pos; the map's structure was already walked.
Key read_key(const char*& pos, const char* end) {
  const auto lead = static_cast<unsigned char>(*pos);
  if ((lead & 0xe0) == 0xa0) {  // fixstr, the usual key
    const std::uint32_t length = lead & 0x1f;
    if (length >= static_cast<std::size_t>(end - pos)) fail(Code::Truncated);
    const char* text = pos + 1;
    pos += 1 + length;
    return key_of(text, length);
  }
  const mp_type type = mp_typeof(*pos);
  if (type != MP_STR && type != MP_BIN) fail(Code::KeyNotText);
  // skip_value checks that the whole key is in bounds; pos is then put back so that
  // mp_decode_strbin can read the header and move past the key.
  const char* start = pos;
  skip_value(pos, end);
  pos = start;
  std::uint32_t length = 0;
  const char* text = mp_decode_strbin(&pos, &length);
  return key_of(text, length);
}

// Walks `pairs` key/value pairs starting at pos, checking every value's bounds and remembering where
// the values of known keys start.
void read_map(const char*& pos, const char* end, std::uint32_t pairs, KeyTable& table) {
  for (std::uint32_t i = 0; i < pairs; ++i) {
    if (pos >= end) fail(Code::Truncated);
    const Key key = read_key(pos, end);
    if (pos >= end) fail(Code::Truncated);
    if (key != k_unknown) {
      const std::uint32_t mask = bit(key);
      if (table.seen & mask) table.repeated |= mask;
      table.seen |= mask;
      table.values[key] = pos;
    }
    // Values of unknown keys are walked as well, so a malformed one fails the document although
    // its content is ignored.
    skip_value(pos, end);
  }
}

// The first of `keys` (in the given order) that is repeated, then the first required one that is
// missing, is an error.
void check_keys(const KeyTable& table, std::initializer_list<Key> keys, std::uint32_t optional = 0) {
  // With "price" given twice and "symbol" missing, the error names "price". The optional mask
  // lifts only the missing-key check, not this one.
  for (Key key : keys) {
    if (table.repeated & bit(key)) fail(Code::RepeatedKey, key);
  }
  for (Key key : keys) {
    if (!table.has(key) && !(optional & bit(key))) fail(Code::MissingKey, key);
  }
}

// ---- snapshot entries ----

SnapshotEntry read_entry(const char*& pos, const char* end) {
  // Starts fresh for each entry, so exchange stays empty when absent. Both forms leave pos just
  // past the entry, where read_entries expects the next one.
  SnapshotEntry entry;
  const mp_type type = mp_typeof(*pos);
  if (type == MP_MAP) {
    const std::uint32_t pairs = mp_decode_map(&pos);
    KeyTable table;
    read_map(pos, end, pairs, table);
    check_keys(table, {k_position, k_side, k_price, k_size, k_exchange}, bit(k_exchange));
    entry.position = read_integer<std::int32_t>(table.at(k_position), k_position);
    read_text_into(table.at(k_side), k_side, entry.side);
    entry.price = read_number(table.at(k_price), k_price);
    entry.size = read_integer<std::int64_t>(table.at(k_size), k_size);
    if (table.has(k_exchange)) read_text_into(table.at(k_exchange), k_exchange, entry.exchange);
    return entry;
  }
  if (type == MP_ARRAY) {
    const std::uint32_t count = mp_decode_array(&pos);
    if (count != 4 && count != 5) fail(Code::EntryLength);
    // The typed reads take the pointer by value and leave it in place, so a skip_value must follow
    // each one to reach the next element. The keys passed here only name the field in an error.
    const char* value = pos;
    entry.position = read_integer<std::int32_t>(value, k_position);
    skip_value(value, end);
    read_text_into(value, k_side, entry.side);
    skip_value(value, end);
    entry.price = read_number(value, k_price);
    skip_value(value, end);
    entry.size = read_integer<std::int64_t>(value, k_size);
    skip_value(value, end);
    if (count == 5) {
      read_text_into(value, k_exchange, entry.exchange);
      skip_value(value, end);
    }
    pos = value;
    return entry;
  }
  fail(Code::BadEntry);
}

void read_entries(const char* pos, const char* end, Key key, std::vector<SnapshotEntry>& out) {
  if (mp_typeof(*pos) != MP_ARRAY) fail(Code::NotArray, key);
  const std::uint32_t count = mp_decode_array(&pos);
  // No reserve from the declared count: the vector grows with the entries actually read.
  for (std::uint32_t i = 0; i < count; ++i) {
    try {
      out.push_back(read_entry(pos, end));
    } catch (Failure& failure) {
      // Records the side and the zero-based index. The failure is caught by reference, so the bare
      // throw passes on the object with these changes.
      failure.error.context = k_key_names[key];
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
  if (auto* existing = std::get_if<T>(&out)) return *existing;
  return out.emplace<T>();
}

void read_optional_text(const KeyTable& t, Key key, std::string& out) {
  if (t.has(key)) {
    read_text_into(t.at(key), key, out);
  } else {
    // A reused record may still hold the previous document's text, which would otherwise pass for
    // this one's.
    out.clear();
  }
}

// In each branch check_keys runs before reuse and before values are fetched, so a missing key
// leaves the old record untouched. A later error, such as a wrong value type, leaves the record
// partly overwritten.
void read_message(std::string_view tag, const KeyTable& t, const char* end, L2Message& out) {
  if (tag == "depth") {
    check_keys(t, {k_symbol, k_position, k_operation, k_side, k_price, k_size, k_exchange}, bit(k_exchange));
    Depth& depth = reuse<Depth>(out);
    read_text_into(t.at(k_symbol), k_symbol, depth.symbol);
    depth.position = read_integer<std::int32_t>(t.at(k_position), k_position);
    depth.operation = read_integer<std::int32_t>(t.at(k_operation), k_operation);
    read_text_into(t.at(k_side), k_side, depth.side);
    depth.price = read_number(t.at(k_price), k_price);
    depth.size = read_integer<std::int64_t>(t.at(k_size), k_size);
    read_optional_text(t, k_exchange, depth.exchange);
    return;
  }
  if (tag == "trade") {
    check_keys(t, {k_symbol, k_time, k_price, k_size, k_exchange}, bit(k_exchange));
    Trade& trade = reuse<Trade>(out);
    read_text_into(t.at(k_symbol), k_symbol, trade.symbol);
    read_text_into(t.at(k_time), k_time, trade.time);
    trade.price = read_number(t.at(k_price), k_price);
    trade.size = read_integer<std::int64_t>(t.at(k_size), k_size);
    read_optional_text(t, k_exchange, trade.exchange);
    return;
  }
  if (tag == "rt_volume") {
    check_keys(t, {k_symbol, k_total_volume, k_vwap});
    RtVolume& volume = reuse<RtVolume>(out);
    read_text_into(t.at(k_symbol), k_symbol, volume.symbol);
    volume.total_volume = read_number(t.at(k_total_volume), k_total_volume);
    volume.vwap = read_number(t.at(k_vwap), k_vwap);
    return;
  }
  if (tag == "contract_info") {
    check_keys(t, {k_symbol, k_long_name, k_industry, k_category});
    ContractInfo& info = reuse<ContractInfo>(out);
    read_text_into(t.at(k_symbol), k_symbol, info.symbol);
    read_text_into(t.at(k_long_name), k_long_name, info.long_name);
    read_text_into(t.at(k_industry), k_industry, info.industry);
    read_text_into(t.at(k_category), k_category, info.category);
    return;
  }
  if (tag == "snapshot") {
    check_keys(t, {k_symbol, k_bids, k_asks});
    Snapshot& snapshot = reuse<Snapshot>(out);
    // read_entries appends, so rows from the previous document in a reused record must go first.
    snapshot.bids.clear();
    snapshot.asks.clear();
    read_text_into(t.at(k_symbol), k_symbol, snapshot.symbol);
    read_entries(t.at(k_bids), end, k_bids, snapshot.bids);
    read_entries(t.at(k_asks), end, k_asks, snapshot.asks);
    return;
  }
  if (tag == "depth_status") {
    check_keys(t, {k_symbol, k_message});
    DepthStatus& status = reuse<DepthStatus>(out);
    read_text_into(t.at(k_symbol), k_symbol, status.symbol);
    read_text_into(t.at(k_message), k_message, status.message);
    return;
  }
  DecodeError error;
  error.code = Code::UnknownType;
  error.detail = printable(tag.data(), tag.size());
  throw Failure{std::move(error)};
}

void read_envelope(const char* pos, const char* end, L2Envelope& envelope) {
  if (pos >= end) fail(Code::Empty);
  if (mp_typeof(*pos) != MP_MAP) {
    // A lone invalid byte is reported as such rather than as "not a map".
    if (static_cast<unsigned char>(*pos) == 0xc1) fail_invalid_byte(0xc1);
    fail(Code::NotMap);
  }
  if (mp_check_map(pos, end) > 0) fail(Code::Truncated);
  const std::uint32_t pairs = mp_decode_map(&pos);
  // A pair takes at least two bytes: 3 pairs with 5 bytes left exceed 5 / 2 = 2 and are refused
  // before the walk.
  if (pairs > static_cast<std::uint64_t>(end - pos) / 2) fail(Code::Truncated);
  KeyTable table;
  read_map(pos, end, pairs, table);
  if (pos != end) fail(Code::TrailingBytes);

  // These two keys are checked here because the lists in read_message leave them out. The whole
  // map has been walked by now, so structural errors are reported ahead of key errors.
  if (table.repeated & bit(k_seq)) fail(Code::RepeatedKey, k_seq);
  if (table.repeated & bit(k_type)) fail(Code::RepeatedKey, k_type);
  if (!table.has(k_seq)) fail(Code::MissingKey, k_seq);
  if (!table.has(k_type)) fail(Code::MissingKey, k_type);
  // Written before the message is read, so after a failed decode seq may be new while message is
  // old or partly filled.
  envelope.seq = read_integer<std::uint64_t>(table.at(k_seq), k_seq);
  read_message(read_text(table.at(k_type), k_type), table, end, envelope.message);
}

}  // namespace

// A price sent as text in the third bid gives: in "bids" entry 2: "price" must be a number. The
// prefix appears only when read_entries has set context.
std::string DecodeError::text() const {
  std::string out;
  if (!context.empty()) {
    out += "in \"";
    out += context;
    out += "\" entry ";
    out += std::to_string(entry_index);
    out += ": ";
  }
  const auto quoted = [&] {
    out += '"';
    out += key;
    out += '"';
  };
  switch (code) {
    case Code::Empty:
      out += "empty document";
      break;
    case Code::Truncated:
      out += "truncated document";
      break;
    case Code::InvalidByte:
      out += "invalid MessagePack byte " + detail;
      break;
    case Code::TrailingBytes:
      out += "trailing bytes after the document";
      break;
    case Code::NotMap:
      out += "not a MessagePack map";
      break;
    case Code::KeyNotText:
      out += "map key is not text";
      break;
    case Code::MissingKey:
      out += "missing required key ";
      quoted();
      break;
    case Code::RepeatedKey:
      out += "key ";
      quoted();
      out += " given twice";
      break;
    case Code::NotInteger:
      quoted();
      out += " must be an integer";
      break;
    case Code::OutOfRange:
      quoted();
      // Mirrors the types given to read_integer: seq is unsigned 64-bit, size signed 64-bit,
      // position and operation signed 32-bit. An integer key of another width needs its own case.
      out += key == "seq"    ? " is out of range for an unsigned 64-bit integer"
             : key == "size" ? " is out of range for a signed 64-bit integer"
                             : " is out of range for a signed 32-bit integer";
      break;
    case Code::NotNumber:
      quoted();
      out += " must be a number";
      break;
    case Code::NotText:
      quoted();
      out += " must be text";
      break;
    case Code::InvalidUtf8:
      quoted();
      out += " is not valid UTF-8";
      break;
    case Code::NotArray:
      quoted();
      out += " must be an array";
      break;
    case Code::BadEntry:
      out += "snapshot entry must be a map or an array";
      break;
    case Code::EntryLength:
      out += "snapshot entry array must hold 4 or 5 values";
      break;
    case Code::UnknownType:
      out += "unknown message type \"" + detail + "\"";
      break;
  }
  return out;
}

// Returns nullopt on success; use the contents of out only then. Only Failure is caught, so other
// exceptions, such as std::bad_alloc, reach the caller.
std::optional<DecodeError> decode_into(std::string_view document, L2Envelope& out) {
  try {
    read_envelope(document.data(), document.data() + document.size(), out);
  } catch (Failure& failure) {
    return std::move(failure.error);
  }
  return std::nullopt;
}

DecodeResult decode(std::string_view document) {
  // Built in place: the records' strings are written once, never moved.
  DecodeResult result;
  // On error the whole result is replaced, so a partly filled envelope is not handed out.
  if (auto error = decode_into(document, result.value())) result = DecodeResult(std::move(*error));
  return result;
}

DecodeResult decode(std::span<const std::uint8_t> document) {
  return decode(std::string_view(reinterpret_cast<const char*>(document.data()), document.size()));
}

// ---- encoder ----

namespace {

// Each item is appended as it comes, and nothing checks that a container receives as many items as
// its header declared; callers must keep the two in step.
class Writer {
 public:
  void map(std::uint32_t pairs) { put(mp_encode_map(buffer_, pairs)); }
  void array(std::uint32_t count) { put(mp_encode_array(buffer_, count)); }
  void text(std::string_view value) {
    put(mp_encode_strl(buffer_, static_cast<std::uint32_t>(value.size())));
    out_.append(value);
  }
  void integer(std::int64_t value) {
    // msgpuck's mp_encode_int takes negative numbers only, so zero and up go through
    // mp_encode_uint. read_integer accepts both forms.
    put(value >= 0 ? mp_encode_uint(buffer_, static_cast<std::uint64_t>(value))
                   : mp_encode_int(buffer_, value));
  }
  void unsigned_integer(std::uint64_t value) { put(mp_encode_uint(buffer_, value)); }
  void number(double value) { put(mp_encode_double(buffer_, value)); }
  void field(std::string_view key, std::string_view value) { text(key), text(value); }
  void field_int(std::string_view key, std::int64_t value) { text(key), integer(value); }
  void field_number(std::string_view key, double value) { text(key), number(value); }

  std::string take() { return std::move(out_); }

 private:
  void put(char* written) { out_.append(buffer_, static_cast<std::size_t>(written - buffer_)); }
  // Holds one header or scalar at a time; the longest is nine bytes, a lead byte and a 64-bit
  // value. Text bodies bypass it.
  char buffer_[16];
  std::string out_;
};

void write_entry(Writer& w, const SnapshotEntry& entry) {
  // The count must match the fields written below. An empty exchange is left out, and the decoder
  // turns its absence back into an empty string.
  w.map(entry.exchange.empty() ? 4 : 5);
  w.field_int("position", entry.position);
  w.field("side", entry.side);
  w.field_number("price", entry.price);
  w.field_int("size", entry.size);
  if (!entry.exchange.empty()) w.field("exchange", entry.exchange);
}

struct MessageWriter {
  Writer& w;
  std::uint64_t seq;

  void head(std::uint32_t fields, std::string_view tag, const std::string& symbol) {
    // The 3 stands for seq, type and symbol, written here. A depth message with an exchange passes
    // 6 and so declares 9 pairs.
    w.map(fields + 3);
    w.text("seq");
    w.unsigned_integer(seq);
    w.field("type", tag);
    w.field("symbol", symbol);
  }
  void operator()(const Depth& m) {
    head(m.exchange.empty() ? 5 : 6, "depth", m.symbol);
    w.field_int("position", m.position);
    w.field_int("operation", m.operation);
    w.field("side", m.side);
    w.field_number("price", m.price);
    w.field_int("size", m.size);
    if (!m.exchange.empty()) w.field("exchange", m.exchange);
  }
  void operator()(const Trade& m) {
    head(m.exchange.empty() ? 3 : 4, "trade", m.symbol);
    w.field("time", m.time);
    w.field_number("price", m.price);
    w.field_int("size", m.size);
    if (!m.exchange.empty()) w.field("exchange", m.exchange);
  }
  void operator()(const RtVolume& m) {
    head(2, "rt_volume", m.symbol);
    w.field_number("total_volume", m.total_volume);
    w.field_number("vwap", m.vwap);
  }
  void operator()(const ContractInfo& m) {
    head(3, "contract_info", m.symbol);
    w.field("long_name", m.long_name);
    w.field("industry", m.industry);
    w.field("category", m.category);
  }
  void operator()(const Snapshot& m) {
    head(2, "snapshot", m.symbol);
    for (const auto* side : {&m.bids, &m.asks}) {
      w.text(side == &m.bids ? "bids" : "asks");
      w.array(static_cast<std::uint32_t>(side->size()));
      for (const auto& entry : *side) write_entry(w, entry);
    }
  }
  void operator()(const DepthStatus& m) {
    head(1, "depth_status", m.symbol);
    w.field("message", m.message);
  }
};

}  // namespace

std::string encode(const L2Envelope& envelope) {
  Writer writer;
  // std::visit needs a call operator for each kind in L2Message, so a new kind does not build
  // until MessageWriter handles it. read_message gives no such help: a tag without a branch there
  // becomes UnknownType at run time.
  std::visit(MessageWriter{writer, envelope.seq}, envelope.message);
  return writer.take();
}

}  // namespace depthwarden::l2_types
