#pragma once
// The MessagePack reader every document goes through (relay documents and a recording's own kinds): a
// bounds-checked walk of a map whose keys are text, remembering where the values of known keys start,
// then typed reads of those values once the caller knows which it needs (the order of keys is free).
//
// Every read is checked against the end of the document; unknown keys are skipped (nested values too,
// iteratively), a repeated known key is an error when the caller asks for that key, text may be a
// string or binary data and must be valid UTF-8, integer reads refuse floats and out-of-range values,
// number reads take any integer or float. Hostile declared sizes cost nothing.
//
// A failed read throws Failure (a DecodeError inside): the entry point of a decoder catches it, so the
// hot path carries no error checks from value to value.

#include <msgpuck.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/decode_error.hpp"
#include "core/utf8.hpp"

namespace depthwarden::msgpack {

using Code = l2_types::DecodeError::Code;

struct Failure {
  l2_types::DecodeError error;
};

[[noreturn]] void fail(Code code, std::string_view key = {});
[[noreturn]] void fail_invalid_byte(unsigned char byte);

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
  if (hint >= 0 && lead != 0xc1) {
    if (hint >= end - pos) fail(Code::Truncated);
    pos += 1 + hint;
    return;
  }
  skip_nested(pos, end);
}

// ---- typed reads of a value already walked (so in bounds); `key` names it in errors ----

// A text value: string or binary data holding valid UTF-8.
inline std::string_view read_text(const char* pos, std::string_view key) {
  const mp_type type = mp_typeof(*pos);
  if (type != MP_STR && type != MP_BIN) fail(Code::NotText, key);
  std::uint32_t length = 0;
  const char* text = mp_decode_strbin(&pos, &length);
  const std::string_view value(text, length);
  if (!utf8::is_valid(value)) fail(Code::InvalidUtf8, key);
  return value;
}

template <class Int>
Int read_integer(const char* pos, std::string_view key) {
  switch (mp_typeof(*pos)) {
    case MP_UINT: {
      const std::uint64_t value = mp_decode_uint(&pos);
      if (value > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) fail(Code::OutOfRange, key);
      return static_cast<Int>(value);
    }
    case MP_INT: {
      const std::int64_t value = mp_decode_int(&pos);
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

inline double read_number(const char* pos, std::string_view key) {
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

// A set of known keys, numbered from 0:
//   struct Keys {
//     static constexpr std::size_t k_count = ...;  // at most 32
//     static constexpr std::array<std::string_view, k_count> k_names = {...};
//     static unsigned of(const char* text, std::uint32_t length);  // k_count when not known
//   };
constexpr std::uint32_t bit(unsigned key) {
  return 1u << key;
}

// The values of the known keys of one map, by key.
template <class Keys>
class KeyTable {
 public:
  static_assert(Keys::k_count <= 32);

  // Walks `pairs` key/value pairs starting at pos, checking every value's bounds and remembering where
  // the values of known keys start.
  void read_pairs(const char*& pos, const char* end, std::uint32_t pairs) {
    for (std::uint32_t i = 0; i < pairs; ++i) {
      if (pos >= end) fail(Code::Truncated);
      const unsigned key = read_key(pos, end);
      if (pos >= end) fail(Code::Truncated);
      if (key < Keys::k_count) {
        const std::uint32_t mask = bit(key);
        if (seen_ & mask) repeated_ |= mask;
        seen_ |= mask;
        values_[key] = pos;
      }
      skip_value(pos, end);
    }
  }

  // The first of `keys` (in the given order) that is repeated, then the first one that is missing
  // (unless its bit is in `optional`), is an error.
  void require(std::initializer_list<unsigned> keys, std::uint32_t optional = 0) const {
    for (unsigned key : keys) {
      if (repeated_ & bit(key)) fail(Code::RepeatedKey, Keys::k_names[key]);
    }
    for (unsigned key : keys) {
      if (!has(key) && !(optional & bit(key))) fail(Code::MissingKey, Keys::k_names[key]);
    }
  }

  bool has(unsigned key) const { return (seen_ & bit(key)) != 0; }

  // Typed reads of a key that is present.
  std::string_view text(unsigned key) const { return read_text(values_[key], Keys::k_names[key]); }
  void text_into(unsigned key, std::string& out) const { out.assign(text(key)); }
  // The text, or empty when the key is absent.
  void optional_text_into(unsigned key, std::string& out) const {
    if (has(key)) {
      text_into(key, out);
    } else {
      out.clear();
    }
  }
  template <class Int>
  Int integer(unsigned key) const {
    return read_integer<Int>(values_[key], Keys::k_names[key]);
  }
  double number(unsigned key) const { return read_number(values_[key], Keys::k_names[key]); }
  // Where the key's value starts, for reads of nested values.
  const char* at(unsigned key) const { return values_[key]; }

 private:
  // Reads a key (string or binary) at pos; the map's structure was not walked yet.
  static unsigned read_key(const char*& pos, const char* end) {
    const auto lead = static_cast<unsigned char>(*pos);
    if ((lead & 0xe0) == 0xa0) {  // fixstr, the usual key
      const std::uint32_t length = lead & 0x1f;
      if (length >= static_cast<std::size_t>(end - pos)) fail(Code::Truncated);
      const char* text = pos + 1;
      pos += 1 + length;
      return Keys::of(text, length);
    }
    const mp_type type = mp_typeof(*pos);
    if (type != MP_STR && type != MP_BIN) fail(Code::KeyNotText);
    const char* start = pos;
    skip_value(pos, end);
    pos = start;
    std::uint32_t length = 0;
    const char* text = mp_decode_strbin(&pos, &length);
    return Keys::of(text, length);
  }

  std::array<const char*, Keys::k_count> values_;  // read only where seen_ has the bit: never zero-filled
  std::uint32_t seen_ = 0;
  std::uint32_t repeated_ = 0;
};

// Reads a whole document, which must be one map and nothing after it, into `table`.
template <class Keys>
void read_document(std::string_view document, KeyTable<Keys>& table) {
  const char* pos = document.data();
  const char* end = pos + document.size();
  if (pos >= end) fail(Code::Empty);
  if (mp_typeof(*pos) != MP_MAP) {
    // A lone invalid byte is reported as such rather than as "not a map".
    if (static_cast<unsigned char>(*pos) == 0xc1) fail_invalid_byte(0xc1);
    fail(Code::NotMap);
  }
  if (mp_check_map(pos, end) > 0) fail(Code::Truncated);
  const std::uint32_t pairs = mp_decode_map(&pos);
  if (pairs > static_cast<std::uint64_t>(end - pos) / 2) fail(Code::Truncated);
  table.read_pairs(pos, end, pairs);
  if (pos != end) fail(Code::TrailingBytes);
}

}  // namespace depthwarden::msgpack
