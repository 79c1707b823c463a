/*
 * Appends MessagePack values to one growing byte string and turns JSON trees into the same form.
 * The typed methods give put a size bound and a msgpuck encoder that writes straight into the
 * string's own memory. Containers get only a header with a count, so the caller must follow it
 * with that many items, as encode_json does by recursion.
 */
#include "msgpack_writer.hpp"

#include <msgpuck.h>

namespace depthwarden::sim {

char* MsgpackWriter::grow(std::size_t n) {
  const std::size_t at = out_.size();
  out_.resize(at + n);
  return out_.data() + at;
}

// Reserves the worst case of one encoding, then trims to what msgpuck wrote.
template <class Encode>
void MsgpackWriter::put(std::size_t bound, Encode encode) {
  // The start is kept as an offset because the resize inside grow may move the buffer.
  const std::size_t start = out_.size();
  char* begin = grow(bound);
  char* end = encode(begin);
  // For example, uint(5) reserves 9 bytes, msgpuck writes one, and the string ends at start + 1.
  out_.resize(start + static_cast<std::size_t>(end - begin));
}

void MsgpackWriter::map(std::uint32_t size) {
  put(5, [&](char* begin) { return mp_encode_map(begin, size); });
}
void MsgpackWriter::array(std::uint32_t size) {
  put(5, [&](char* begin) { return mp_encode_array(begin, size); });
}
void MsgpackWriter::uint(std::uint64_t value) {
  put(9, [&](char* begin) { return mp_encode_uint(begin, value); });
}
void MsgpackWriter::dbl(double value) {
  put(9, [&](char* begin) { return mp_encode_double(begin, value); });
}
void MsgpackWriter::boolean(bool value) {
  put(1, [&](char* begin) { return mp_encode_bool(begin, value); });
}
void MsgpackWriter::nil() {
  put(1, [&](char* begin) { return mp_encode_nil(begin); });
}

void MsgpackWriter::sint(std::int64_t value) {
  // mp_encode_int takes negative numbers only, so zero and above must go through uint.
  if (value >= 0) return uint(static_cast<std::uint64_t>(value));
  put(9, [&](char* begin) { return mp_encode_int(begin, value); });
}

void MsgpackWriter::str(std::string_view text) {
  const auto len = static_cast<std::uint32_t>(text.size());
  put(mp_sizeof_str(len), [&](char* begin) { return mp_encode_str(begin, text.data(), len); });
}

void MsgpackWriter::bin(std::string_view bytes) {
  const auto len = static_cast<std::uint32_t>(bytes.size());
  put(mp_sizeof_bin(len), [&](char* begin) { return mp_encode_bin(begin, bytes.data(), len); });
}

// Returns an offset, not a pointer, since later appends may move the string. In an empty writer
// the marker is byte 0 and the result is 1.
std::size_t MsgpackWriter::fixed_uint64(std::uint64_t value) {
  char* at = grow(9);
  at[0] = static_cast<char>(0xcf);
  patch_uint64(at + 1, value);
  return out_.size() - 8;
}

void patch_uint64(char* at, std::uint64_t value) {
  // Fills from the last byte backwards, so 0x0102 leaves 1 in at[6] and 2 in at[7].
  for (int i = 7; i >= 0; --i) {
    at[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

void encode_json(MsgpackWriter& out, const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object:
      // With a second key beside "$bin" the object is written as an ordinary map.
      if (value.size() == 1 && value.contains("$bin")) {
        if (!value["$bin"].is_string()) throw JsonEncodeError("\"$bin\" must hold a string");
        return out.bin(value["$bin"].get_ref<const std::string&>());
      }
      out.map(static_cast<std::uint32_t>(value.size()));
      for (const auto& [key, item] : value.items()) {
        out.str(key);
        encode_json(out, item);
      }
      return;
    case Type::array:
      out.array(static_cast<std::uint32_t>(value.size()));
      for (const auto& item : value) encode_json(out, item);
      return;
    case Type::string:
      return out.str(value.get_ref<const std::string&>());
    case Type::number_unsigned:
      return out.uint(value.get<std::uint64_t>());
    case Type::number_integer:
      return out.sint(value.get<std::int64_t>());
    case Type::number_float:
      return out.dbl(value.get<double>());
    case Type::boolean:
      return out.boolean(value.get<bool>());
    case Type::null:
      return out.nil();
    default:
      // Bytes appended before the throw stay in the writer.
      throw JsonEncodeError("value has no MessagePack form");
  }
}

}  // namespace depthwarden::sim
