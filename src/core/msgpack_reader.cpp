/*
 * Supplies the throwing helpers of the MessagePack reader and the general walk over one value. The
 * header's skip_value settles fixed-size values from a table and calls skip_nested for the rest,
 * which moves the caller's position forward only after the matching bounds check. Problems leave
 * as a thrown Failure, so no function here returns a status.
 */
#include "core/msgpack_reader.hpp"

#include <utility>

namespace depthwarden::msgpack {

namespace {

// The unsigned char cast stops bytes from 0x80 up being sign-extended where char is signed; the
// bytes 01 02 give 258.
std::uint32_t load_be(const char* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

}  // namespace

void fail(Code code, std::string_view key) {
  l2_types::DecodeError error;
  error.code = code;
  error.key = key;
  throw Failure{std::move(error)};
}

void fail_invalid_byte(unsigned char byte) {
  static constexpr char k_hex[] = "0123456789abcdef";
  l2_types::DecodeError error;
  error.code = Code::InvalidByte;
  error.detail = {'0', 'x', k_hex[byte >> 4], k_hex[byte & 15]};
  throw Failure{std::move(error)};
}

// pending counts the values still to walk. For the bytes 92 01 91 02 it goes 1, 2, 1, 1, 0: each
// container removes itself and adds its children.
void skip_nested(const char*& pos, const char* end) {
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
        // The 64-bit factor keeps a map32 count near 2^32 from wrapping when it is doubled into
        // keys and values.
        pending += 2ull * mp_decode_map(&pos);
        break;
      case MP_EXT: {
        std::size_t header = 0;
        std::size_t length = 0;
        if (lead >= 0xd4 && lead <= 0xd8) {  // fixext 1..16: lead, type, data
          header = 2;
          length = std::size_t{1} << (lead - 0xd4);
        } else if (lead >= 0xc7 && lead <= 0xc9) {  // ext 8/16/32: lead, length, type, data
          const int width = 1 << (lead - 0xc7);
          header = 2 + static_cast<std::size_t>(width);
          // The length bytes must be in bounds before load_be reads them; lead 0xc8 gives width 2
          // and a 4-byte header.
          if (static_cast<std::size_t>(end - pos) < header) fail(Code::Truncated);
          length = load_be(pos + 1, width);
        } else {
          fail_invalid_byte(lead);
        }
        // The header test comes first so that the subtraction cannot wrap below zero.
        if (static_cast<std::size_t>(end - pos) < header ||
            length > static_cast<std::size_t>(end - pos) - header) {
          fail(Code::Truncated);
        }
        pos += header + length;
        break;
      }
    }
    if (pending > static_cast<std::uint64_t>(end - pos)) fail(Code::Truncated);
  }
}

}  // namespace depthwarden::msgpack
