#pragma once
// A small append-only MessagePack writer over msgpuck's encoders, and the conversion of JSON values
// (as scripts give documents) into MessagePack.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace depthwarden::sim {

class MsgpackWriter {
 public:
  void map(std::uint32_t size);
  void array(std::uint32_t size);
  void str(std::string_view text);
  void bin(std::string_view bytes);
  void uint(std::uint64_t value);
  void sint(std::int64_t value);  // the smallest encoding; non-negative values go out as unsigned
  void dbl(double value);
  void boolean(bool value);
  void nil();
  // An unsigned integer always in its 9-byte form, so that it can be patched in place later.
  // Returns the offset of the 8 value bytes.
  std::size_t fixed_uint64(std::uint64_t value);

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }
  void clear() { out_.clear(); }

 private:
  char* grow(std::size_t n);
  template <class Encode>
  void put(std::size_t bound, Encode encode);
  std::string out_;
};

// Writes `value` big-endian into the 8 bytes at `at` (a slot made by fixed_uint64).
void patch_uint64(char* at, std::uint64_t value);

struct JsonEncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// JSON to MessagePack: objects become maps (key order kept), arrays arrays, strings str, integers
// int/uint, floating-point numbers float 64, true/false bool, null nil. An object of the single key
// "$bin" holding a string becomes MessagePack bin data with those bytes.
void encode_json(MsgpackWriter& out, const nlohmann::ordered_json& value);

}  // namespace depthwarden::sim
