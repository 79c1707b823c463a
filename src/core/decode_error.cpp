/*
 * Renders a DecodeError as one line of English for logs and tests. text() writes the place first
 * when there is one, then append_reason() adds a phrase chosen by the code, filling in the key or
 * the detail where that phrase uses it. Neither field is checked, so one left empty simply leaves
 * a gap in the sentence.
 */
#include "core/decode_error.hpp"

namespace depthwarden::l2_types {

namespace {

// The width named after "is out of range": the relay's integer fields name theirs; any other key (a
// recording's "start_us") is reported without one.
std::string_view range_of(std::string_view key) {
  // The phrases start with a space because they are appended straight after "is out of range"; the
  // empty result for other keys lets the sentence end there.
  if (key == "seq") return " for an unsigned 64-bit integer";
  if (key == "size") return " for a signed 64-bit integer";
  if (key == "position" || key == "operation") return " for a signed 32-bit integer";
  return {};
}

// What went wrong, without where: "missing required key \"seq\"".
void append_reason(std::string& out, DecodeError::Code code, std::string_view key,
                   const std::string& detail) {
  using Code = DecodeError::Code;
  // Appends to out at once, so each case calls it exactly where the key belongs in its sentence.
  const auto quoted = [&] {
    out += '"';
    out += key;
    out += '"';
  };
  // With no default, a compiler that warns about unhandled enumerators points here when a code is
  // added.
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
      out += " is out of range";
      out += range_of(key);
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
    case Code::RefusedTrade:
      out += "trade refused: " + detail + " (a finite price and a size above 0 are needed)";
      break;
  }
}

}  // namespace

std::string DecodeError::text() const {
  std::string out;
  // entry_index is read only when context is set, so its default 0 never shows for errors outside
  // a snapshot. Context "bids", index 3 and a missing "size" give: in "bids" entry 3: missing
  // required key "size".
  if (!context.empty()) {
    out += "in \"";
    out += context;
    out += "\" entry ";
    out += std::to_string(entry_index);
    out += ": ";
  }
  append_reason(out, code, key, detail);
  return out;
}

}  // namespace depthwarden::l2_types
