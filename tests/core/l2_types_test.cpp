/*
 * Checks how L2 messages are decoded from MessagePack: which documents are accepted, what values
 * come out, and the exact error text for those refused. Valid envelopes make the round trip
 * through encode and decode and are compared whole. Forms that a hand must write, such as shuffled
 * keys, wrong types or cut-off data, are assembled with Doc, whose chained calls append to one
 * string that is then passed to decode. Doc checks neither counts nor types, so a test must
 * declare as many map pairs or array elements as it appends unless the mismatch is the point.
 */
#include <gtest/gtest.h>
#include <msgpuck.h>

#include <string>
#include <vector>

#include "core/l2_decode.hpp"
#include "core/l2_encode.hpp"
#include "trade_cases.hpp"

namespace depthwarden::l2_types {
namespace {

// A tiny MessagePack writer for hand-made (also malformed) documents.
class Doc {
 public:
  // Writes only the header for n pairs; the keys and values must follow as separate calls. A wrong
  // n makes the decoder stop early or run past the end, and the test would then see a truncation
  // or trailing-bytes error instead of the one it is after.
  Doc& map(std::uint32_t n) { return put(mp_encode_map(buf_, n)); }
  Doc& array(std::uint32_t n) { return put(mp_encode_array(buf_, n)); }
  // Only the length header goes through buf_; the text is appended straight to out_, so its length
  // is not bound by the 16-byte buffer. The bytes are not checked, which lets a test store invalid
  // UTF-8 as a string.
  Doc& str(std::string_view s) {
    put(mp_encode_strl(buf_, static_cast<std::uint32_t>(s.size())));
    out_.append(s);
    return *this;
  }
  Doc& bin(std::string_view s) {
    put(mp_encode_binl(buf_, static_cast<std::uint32_t>(s.size())));
    out_.append(s);
    return *this;
  }
  Doc& uint(std::uint64_t v) { return put(mp_encode_uint(buf_, v)); }
  // For negative values only: msgpuck's mp_encode_int expects a number below zero, and anything
  // from zero up goes through uint.
  Doc& sint(std::int64_t v) { return put(mp_encode_int(buf_, v)); }
  Doc& dbl(double v) { return put(mp_encode_double(buf_, v)); }
  Doc& nil() { return put(mp_encode_nil(buf_)); }
  // Appends bytes with no header, for headers whose declared count the document does not honour.
  Doc& raw(std::string_view bytes) {
    out_.append(bytes);
    return *this;
  }
  Doc& kv(std::string_view k, std::string_view v) { return str(k).str(v); }
  Doc& ku(std::string_view k, std::uint64_t v) { return str(k).uint(v); }
  Doc& kd(std::string_view k, double v) { return str(k).dbl(v); }
  const std::string& bytes() const { return out_; }

 private:
  // Each mp_encode call returns the position just past what it wrote, so end - buf_ is the encoded
  // length. The longest items written here are a 64-bit integer or a double, 9 bytes with the type
  // byte, which fit in the 16 bytes of buf_.
  Doc& put(char* end) {
    out_.append(buf_, static_cast<std::size_t>(end - buf_));
    return *this;
  }
  char buf_[16];
  std::string out_;
};

// A complete depth document; `extra` pairs are appended (the map count includes them).
Doc depth_doc(std::uint32_t extra = 0, bool with_size = true) {
  Doc d;
  // Eight pairs are the full set without an exchange. For example, depth_doc(1, false) declares 8
  // + 1 - 1 = 8: seven written here and one the caller must append.
  d.map(8 + extra - (with_size ? 0 : 1)).ku("seq", 7).kv("type", "depth").kv("symbol", "AAPL");
  d.ku("position", 3).ku("operation", 1).kv("side", "bid").kd("price", 189.5);
  if (with_size) d.ku("size", 300);
  return d;
}

TEST(L2Decode, DepthWithAndWithoutExchangeAndInAnyKeyOrder) {
  auto result = decode(depth_doc(1).kv("exchange", "ARCA").bytes());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result.value().seq, 7u);
  EXPECT_EQ(std::get<Depth>(result.value().message), (Depth{"AAPL", 3, 1, "bid", 189.5, 300, "ARCA"}));

  // "type" last, price as an integer, exchange absent, unknown keys with nested values skipped.
  Doc d;
  // Ten pairs, of which "note" and "extra" are unknown. The value of "note" nests a map, an array,
  // a nil and an empty map, so skipping it has to consume the whole tree to land on the next key.
  d.map(10).kv("symbol", "MSFT").str("note").map(1).str("deep").array(2).nil().map(0);
  d.ku("size", 5).str("position").sint(-2).ku("operation", 9).kv("side", "BID").ku("price", 10);
  // The bytes under "extra" are not valid UTF-8, which does not matter because the key is unknown
  // and its value is never taken as text.
  d.ku("seq", 1).str("extra").bin("\xff\xfe").kv("type", "depth");
  result = decode(d.bytes());
  ASSERT_TRUE(result) << result.error().text();
  // Operation 9 and the upper-case side come through unchanged, the integer price 10 becomes 10.0,
  // and the absent exchange reads as an empty string.
  EXPECT_EQ(std::get<Depth>(result.value().message), (Depth{"MSFT", -2, 9, "BID", 10.0, 5, ""}));
}

TEST(L2Decode, EveryKind) {
  // The values also probe the edges: empty exchanges, a line break in a text, the largest 64-bit
  // seq, and a depth row with negative position, price and size, which is accepted although a
  // trade like that is refused.
  const L2Envelope envelopes[] = {
      {1, Trade{"AAPL", "14:30:01.250", 189.25, 100, "NSDQ"}},
      {2, Trade{"AAPL", "anything", 1.5, 3, ""}},
      {3, RtVolume{"AAPL", 0.0, 12.5}},
      {4, ContractInfo{"AAPL", "Apple Inc", "Technology", "Computers"}},
      {5,
       Snapshot{
           "AAPL", {{0, "bid", 10.0, 100, "ARCA"}, {1, "bid", 9.9, 50, ""}}, {{0, "ask", 10.1, 70, "X"}}}},
      {6, DepthStatus{"AAPL", "depth unavailable\nfor now"}},
      {std::numeric_limits<std::uint64_t>::max(), Depth{"A", -7, 2, "ask", -0.5, -9, ""}},
  };
  for (const auto& envelope : envelopes) {
    auto result = decode(encode(envelope));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result.value(), envelope);
  }
  // Decoding into one reused envelope leaves nothing of the previous document behind: each kind follows
  // another kind and itself (an exchange or snapshot rows must not survive into the next record).
  L2Envelope reused;
  // The inner loop makes each kind follow itself; the second round adds the step from the last
  // envelope back to the first, Depth to Trade.
  for (int round = 0; round < 2; ++round) {
    for (const auto& envelope : envelopes) {
      for (int twice = 0; twice < 2; ++twice) {
        // The result reads the other way round from decode: a value here is the error, and an
        // empty one means success.
        auto error = decode_into(encode(envelope), reused);
        ASSERT_FALSE(error) << error->text();
        EXPECT_EQ(reused, envelope);
      }
    }
  }
}

TEST(L2Decode, SnapshotEntriesAsArraysAndTextAsBinary) {
  Doc d;
  d.map(5).ku("seq", 9).kv("type", "snapshot").str("symbol").bin("AAPL");
  d.str("bids").array(2);
  // An entry given as an array goes by order: position, side, price, size, and an optional fifth
  // value for the exchange.
  d.array(4).uint(0).str("bid").dbl(10.0).uint(100);
  d.array(5).uint(1).bin("bid").uint(9).uint(50).str("ARCA");
  // An entry given as a map goes by key, in any order. Its side says "bid" although it sits under
  // "asks", and the decoder keeps it as sent.
  d.str("asks").array(1).map(4).kv("side", "bid").ku("size", 1).kd("price", 11).ku("position", 4);
  auto result = decode(d.bytes());
  ASSERT_TRUE(result) << result.error().text();
  const auto& snapshot = std::get<Snapshot>(result.value().message);
  EXPECT_EQ(snapshot.symbol, "AAPL");
  EXPECT_EQ(snapshot.bids,
            (std::vector<SnapshotEntry>{{0, "bid", 10.0, 100, ""}, {1, "bid", 9.0, 50, "ARCA"}}));
  EXPECT_EQ(snapshot.asks, (std::vector<SnapshotEntry>{{4, "bid", 11.0, 1, ""}}));
}

// Every class of decode error, with its text.
TEST(L2Decode, Errors) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  auto missing_size = depth_doc(0, false);
  // The value is whole, but its MessagePack type is a double, and that alone gets it refused.
  auto float_size = depth_doc(1, false).kd("size", 100.0);
  auto repeated = depth_doc(1).ku("seq", 8);
  // An optional key may not repeat either. The count is 8 + 2 = 10, so the document is well formed
  // apart from the repetition.
  auto repeated_exchange = depth_doc(2).kv("exchange", "A").kv("exchange", "B");
  Doc wrong_position;
  // 1ull << 31 is 2147483648, one more than a signed 32-bit integer can hold.
  wrong_position.map(8).ku("seq", 1).kv("type", "depth").kv("symbol", "A").ku("position", 1ull << 31);
  wrong_position.ku("operation", 0).kv("side", "bid").kd("price", 1).ku("size", 1);
  Doc negative_seq;
  // This document also lacks "message", yet the expected error is the range of "seq", so the bad
  // value is reported ahead of the missing key.
  negative_seq.map(3).str("seq").sint(-1).kv("type", "depth_status").kv("symbol", "A");
  Doc capital_type;
  capital_type.map(2).ku("seq", 1).kv("type", "Depth");
  Doc price_text;
  price_text.map(6).ku("seq", 1).kv("type", "trade").kv("symbol", "A").kv("time", "t").kv("price", "1");
  price_text.ku("size", 1);
  Doc missing_category;
  missing_category.map(5).ku("seq", 1).kv("type", "contract_info").kv("symbol", "A").kv("long_name", "L");
  missing_category.kv("industry", "I");
  Doc symbol_number;
  symbol_number.map(4).ku("seq", 1).kv("type", "depth_status").ku("symbol", 5).kv("message", "m");
  Doc bad_utf8;
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  bad_utf8.map(4).ku("seq", 1).kv("type", "depth_status").kv("symbol", "A").str("message").bin("\xc3\x28");
  Doc overlong;
  // 0xc0 0xaf spells "/" (0x2f) in two bytes where one is enough, a form UTF-8 forbids.
  overlong.map(4).ku("seq", 1).kv("type", "depth_status").kv("symbol", "A").kv("message", "\xc0\xaf");
  Doc bids_map;
  bids_map.map(5)
      .ku("seq", 1)
      .kv("type", "snapshot")
      .kv("symbol", "A")
      .str("bids")
      .map(0)
      .str("asks")
      .array(0);
  Doc entry_short;
  entry_short.map(5).ku("seq", 1).kv("type", "snapshot").kv("symbol", "A").str("bids").array(0).str("asks");
  // The first entry has four values and is fine; the second has three. Entries count from 0, so
  // the error names entry 1.
  entry_short.array(2).array(4).uint(0).str("ask").uint(1).uint(1).array(3).uint(0).str("ask").uint(1);
  Doc entry_missing;
  entry_missing.map(5).ku("seq", 1).kv("type", "snapshot").kv("symbol", "A").str("bids").array(1);
  entry_missing.map(3).ku("position", 0).kv("side", "bid").ku("size", 1).str("asks").array(0);
  Doc entry_scalar;
  entry_scalar.map(5).ku("seq", 1).kv("type", "snapshot").kv("symbol", "A").str("bids").array(1).uint(3);
  entry_scalar.str("asks").array(0);
  Doc int_key;
  int_key.map(2).uint(1).uint(2).ku("seq", 1);
  Doc no_type;
  no_type.map(1).ku("seq", 1);
  Doc huge_array;  // declares four billion entries in a few bytes
  huge_array.map(5)
      .ku("seq", 1)
      .kv("type", "snapshot")
      .kv("symbol", "A")
      .str("bids")
      .raw("\xdd\xff\xff\xff\xff");
  Doc huge_map;
  huge_map.raw("\xdf\x80\x00\x00\x00").ku("seq", 1);
  // "x" is unknown to this kind, so its value goes through the skipping code, which meets the end
  // of the data before the innermost array gets its element.
  std::string deep = Doc().map(3).ku("seq", 1).kv("type", "depth_status").str("x").bytes();
  deep += std::string(100000, '\x91');  // nested one-element arrays, never closed
  // The last pair is "size" with 300, which takes three bytes, so cutting three bytes off leaves
  // that key without a value.
  const std::string full = depth_doc().bytes();

  const Case cases[] = {
      {"empty", "", "empty document"},
      {"not a map", Doc().array(1).uint(1).bytes(), "not a MessagePack map"},
      {"never-used byte", "\xc1", "invalid MessagePack byte 0xc1"},
      {"truncated", full.substr(0, full.size() - 3), "truncated document"},
      {"trailing bytes", full + "\x01", "trailing bytes after the document"},
      {"missing size", missing_size.bytes(), "missing required key \"size\""},
      {"float size", float_size.bytes(), "\"size\" must be an integer"},
      {"position beyond int32", wrong_position.bytes(),
       "\"position\" is out of range for a signed 32-bit integer"},
      {"negative seq", negative_seq.bytes(), "\"seq\" is out of range for an unsigned 64-bit integer"},
      {"repeated seq", repeated.bytes(), "key \"seq\" given twice"},
      {"repeated exchange", repeated_exchange.bytes(), "key \"exchange\" given twice"},
      {"capital tag", capital_type.bytes(), "unknown message type \"Depth\""},
      {"price as text", price_text.bytes(), "\"price\" must be a number"},
      {"missing category", missing_category.bytes(), "missing required key \"category\""},
      {"symbol as number", symbol_number.bytes(), "\"symbol\" must be text"},
      {"invalid UTF-8 in binary", bad_utf8.bytes(), "\"message\" is not valid UTF-8"},
      {"overlong UTF-8 in string", overlong.bytes(), "\"message\" is not valid UTF-8"},
      {"bids not an array", bids_map.bytes(), "\"bids\" must be an array"},
      {"short entry array", entry_short.bytes(),
       "in \"asks\" entry 1: snapshot entry array must hold 4 or 5 values"},
      {"entry missing price", entry_missing.bytes(), "in \"bids\" entry 0: missing required key \"price\""},
      {"scalar entry", entry_scalar.bytes(), "in \"bids\" entry 0: snapshot entry must be a map or an array"},
      {"integer key", int_key.bytes(), "map key is not text"},
      {"missing type", no_type.bytes(), "missing required key \"type\""},
      {"huge declared array", huge_array.bytes(), "truncated document"},
      {"huge declared map", huge_map.bytes(), "truncated document"},
      {"deep nesting", deep, "truncated document"},
  };
  for (const auto& c : cases) {
    auto result = decode(c.bytes);
    // Must end the test on failure, since the next line reads an error that an accepted document
    // does not have.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.text) << c.name;
  }
}

// A trade no market prints is refused as the document's error, so every relay client and the replay
// drop it and log it as they do an undecodable document; the prices a market does print are taken.
TEST(L2Decode, TradesWithoutAPriceOrSizeAboveZeroAreRefused) {
  for (const auto& c : testing::k_trade_cases) {
    const L2Envelope trade{9, Trade{"AAPL", "09:30:07", c.price, c.size, "NSDQ"}};
    // encode writes a refused trade like any other; the refusal happens in decode.
    auto result = decode(encode(trade));
    if (c.taken) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().text();
      EXPECT_EQ(result.value(), trade) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, DecodeError::Code::RefusedTrade) << c.name;
    // Only the opening is compared, because the rest of the text carries the price and size of the
    // case.
    EXPECT_TRUE(result.error().text().starts_with("trade refused: price ")) << result.error().text();
  }
  // A price sent as an integer is still a price, and refused by its value as a number would be.
  Doc integer_price;
  integer_price.map(6).ku("seq", 1).kv("type", "trade").kv("symbol", "A").kv("time", "t");
  integer_price.str("price").sint(-5).str("size").sint(-100);
  auto result = decode(integer_price.bytes());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "trade refused: price -5, size -100 (a finite price and a size above 0 are needed)");
}

TEST(L2Decode, UnknownKeysOfTheKindAreIgnoredEvenWhenRepeatedOrMistyped) {
  // "position" means nothing to a trade.
  Doc d;
  d.map(7).ku("seq", 1).kv("type", "trade").kv("symbol", "A").kv("time", "t").ku("size", 2).ku("price", 3);
  // In a depth document this text would be a type error, as "position" must be an integer there.
  d.str("position").str("not a number");
  auto result = decode(d.bytes());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(std::get<Trade>(result.value().message).size, 2);
}

TEST(L2Decode, DeeplyNestedUnknownValueIsSkippedWithoutRecursion) {
  Doc d;
  d.map(4).ku("seq", 1).kv("type", "depth_status").kv("symbol", "A").kv("message", "m");
  std::string bytes = d.bytes();
  // A map of up to 15 pairs keeps its count in the low half of its first byte, so changing 0x84 to
  // 0x85 makes room for one more pair without rebuilding the document.
  bytes[0] = static_cast<char>(0x85);  // five pairs
  // The closing 0xc0 is a nil, the element of the innermost array, so unlike the deep case in
  // Errors this document is complete and must decode. A skipper that called itself per level would
  // need 200000 nested calls here.
  bytes += Doc().str("junk").bytes() + std::string(200000, '\x91') + std::string(1, '\xc0');
  auto result = decode(bytes);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(std::get<DepthStatus>(result.value().message).message, "m");
}

}  // namespace
}  // namespace depthwarden::l2_types
