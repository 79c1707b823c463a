#pragma once
// The MessagePack writer of every document we encode (relay documents and a recording's own kinds):
// msgpuck's inline encoders writing at a raw position into room the caller reserved beforehand, so there
// is no size check per value. The bounds below say how much room a document needs.

#include <msgpuck.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace depthwarden::msgpack {

class Writer {
 public:
  // The room a text value takes at most: its bytes and the longest header (str32).
  static constexpr std::size_t text_bound(std::string_view value) { return value.size() + 5; }

  explicit Writer(char* at) : p_(at) {}
  char* end() const { return p_; }

  void map(std::uint32_t pairs) { p_ = mp_encode_map(p_, pairs); }
  void array(std::uint32_t count) { p_ = mp_encode_array(p_, count); }
  void text(std::string_view value) {
    p_ = mp_encode_strl(p_, static_cast<std::uint32_t>(value.size()));
    std::memcpy(p_, value.data(), value.size());
    p_ += value.size();
  }
  // The shortest form: a non-negative value as an unsigned integer.
  void integer(std::int64_t value) {
    p_ = value >= 0 ? mp_encode_uint(p_, static_cast<std::uint64_t>(value)) : mp_encode_int(p_, value);
  }
  void unsigned_integer(std::uint64_t value) { p_ = mp_encode_uint(p_, value); }
  void number(double value) { p_ = mp_encode_double(p_, value); }

  // A key and its value.
  void field(std::string_view key, std::string_view value) { text(key), text(value); }
  void field_int(std::string_view key, std::int64_t value) { text(key), integer(value); }
  void field_number(std::string_view key, double value) { text(key), number(value); }

 private:
  char* p_;
};

}  // namespace depthwarden::msgpack
