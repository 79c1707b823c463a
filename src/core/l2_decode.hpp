#pragma once
// The relay decoder: one document read straight into the records of core/l2_types.hpp (no intermediate
// object tree) through the MessagePack reader, which says what every read checks. The keys of the kind
// must each be given once; keys of other kinds and unknown keys are skipped. Hostile declared sizes cost
// nothing: storage grows only with elements actually present.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "core/decode_error.hpp"
#include "core/l2_types.hpp"

namespace depthwarden::l2_types {

// Holds the decoded envelope or the error.
class DecodeResult {
 public:
  DecodeResult() : value_(std::in_place_index<0>) {}
  DecodeResult(L2Envelope envelope) : value_(std::move(envelope)) {}  // NOLINT: implicit by design
  DecodeResult(DecodeError error) : value_(std::move(error)) {}       // NOLINT: implicit by design

  bool ok() const { return value_.index() == 0; }
  explicit operator bool() const { return ok(); }
  L2Envelope& value() & { return std::get<0>(value_); }
  L2Envelope&& value() && { return std::get<0>(std::move(value_)); }
  const L2Envelope& value() const& { return std::get<0>(value_); }
  const DecodeError& error() const { return std::get<1>(value_); }

 private:
  std::variant<L2Envelope, DecodeError> value_;
};

DecodeResult decode(std::span<const std::uint8_t> document);
DecodeResult decode(std::string_view document);

// The hot path: decodes into `out`, reusing the record (and its strings' storage) when `out` already
// holds the same kind, so a stream of documents of one kind allocates nothing and zero-fills nothing.
// On an error `out` holds a partly written record and must not be used.
std::optional<DecodeError> decode_into(std::string_view document, L2Envelope& out);

}  // namespace depthwarden::l2_types
