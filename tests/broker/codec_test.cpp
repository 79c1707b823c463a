// TWS API codec: framing, the handshake, request encoders and message decoders against byte fixtures
// written out from the protocol's field lists.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/tws/messages.hpp"
#include "broker/tws/wire.hpp"

namespace depthwarden::tws {
namespace {

using namespace std::string_literals;

// A frame written out by hand: big-endian length, then each field followed by NUL.
std::string fields_frame(const std::vector<std::string>& fields) {
  std::string payload;
  // Every field gets its NUL, an empty one too, so {"9", ""} becomes 9 NUL NUL. An empty list
  // gives an empty payload.
  for (const auto& f : fields) payload += f + '\0';
  std::string frame;
  // The length counts the payload only, not its own four bytes. Shifting by 24 first puts the high
  // byte first: {"9", "1", "1"} has a 6-byte payload, so its frame starts 00 00 00 06.
  for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  return frame + payload;
}

// The decoders take a payload without its length prefix. A frame from fields_frame has at least
// those four bytes; substr would throw on a shorter string.
std::string payload_of(const std::string& frame) {
  return frame.substr(4);
}

TEST(TwsCodec, HandshakeAndStartApiBytes) {
  // The "API" prefix and its NUL stand outside the frame. The length 9 counts "v100..187" alone,
  // which has no closing NUL. The s suffix matters: a plain C string would end at the first NUL.
  EXPECT_EQ(encode_handshake(), "API\0\x00\x00\x00\x09v100..187"s);
  // The payload is 3 + 2 + 2 + 1 = 8 bytes, the last being an empty field. Each field is its own
  // literal because "\0" followed by a digit would be read as a longer octal escape, and "\x08"
  // would take in the digits of "71".
  EXPECT_EQ(encode_start_api(7),
            "\x00\x00\x00\x08"
            "71\0"
            "2\0"
            "7\0"
            "\0"s);
}

TEST(TwsCodec, RequestBytes) {
  const StockContract aapl{"AAPL"};
  // The protocol's own byte example of a smart-depth request and its cancel.
  const std::string depth =
      "\x00\x00\x00\x2c"
      "10\0"
      "5\0"
      "2\0"
      "0\0"
      "AAPL\0"
      "STK\0"
      "\0"
      "0.0\0"
      "\0"
      "\0"
      "SMART\0"
      "\0"
      "USD\0"
      "\0"
      "\0"
      "10\0"
      "1\0"
      "\0"s;
  // 0x2c is 44, the sum of the 18 fields with their NULs. The request id 2 is the third field and
  // the row count 10 the sixteenth, after the contract's twelve.
  EXPECT_EQ(encode_market_depth(2, aapl, 10), depth);
  EXPECT_EQ(encode_cancel_market_depth(2),
            "\x00\x00\x00\x09"
            "11\0"
            "1\0"
            "2\0"
            "1\0"s);

  // The contract's twelve fields, in the same order as in the depth bytes above. The next three
  // requests differ only in what stands before and after them.
  const std::vector<std::string> contract{"0", "AAPL", "STK", "", "0.0", "", "", "SMART", "", "USD", "", ""};
  // The head is taken by value, so the lambda can extend its own copy: head, then contract, then
  // tail.
  auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), contract.begin(), contract.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return fields_frame(head);
  };
  EXPECT_EQ(encode_contract_details(3, aapl), with({"9", "8", "3"}, {"0", "", "", ""}));
  // Here the request id follows the message id directly, while requests 9 and 1 have one more
  // field in between. The cancels below differ in the same way: 98 goes without that field, 2 has
  // it.
  EXPECT_EQ(encode_tick_by_tick_last(4, aapl), with({"97", "4"}, {"AllLast", "0", "0"}));
  EXPECT_EQ(encode_market_data(5, aapl, "233"), with({"1", "11", "5"}, {"0", "233", "0", "0", ""}));
  EXPECT_EQ(encode_cancel_tick_by_tick(4), fields_frame({"98", "4"}));
  EXPECT_EQ(encode_cancel_market_data(5), fields_frame({"2", "2", "5"}));
}

TEST(TwsCodec, ServerHello) {
  const auto hello = decode_server_hello(
      "187\0"
      "20260105 09:30:00 Greenwich Mean Time\0"s);
  EXPECT_EQ(hello.server_version, 187);
  EXPECT_EQ(hello.connection_time, "20260105 09:30:00 Greenwich Mean Time");
  // 176 is the lowest version accepted. The second field is not checked as a time: "x" passes.
  EXPECT_EQ(decode_server_hello("176\0"
                                "x\0"s)
                .server_version,
            176);
  // 175 and 188 lie just outside 176 to 187. The handshake offers versions from 100, so the lower
  // limit is enforced here, on the reply. Text that is no number and an empty field are refused
  // too.
  for (const auto* bad : {"175", "188", "194", "-1", "abc", ""}) {
    // The std::string has to come first, since adding '\0' to a char pointer would only be pointer
    // arithmetic. As a char, '\0' is really appended; as the C string "\0" it would add nothing.
    EXPECT_THROW(decode_server_hello(std::string(bad) + '\0' + "127.0.0.1:4001" + '\0'), ProtocolError)
        << bad;
  }
}

TEST(TwsCodec, DecodesTheMessagesInUse) {
  Message m;
  // Message 13 carries the market maker between position and operation. The operation 0 comes
  // before the side 1, and the two differ here so that a swap would show.
  decode(payload_of(fields_frame({"13", "1", "2", "0", "NSDQ", "0", "1", "343.84", "100", "1"})), 187, m);
  EXPECT_EQ(m.kind, Message::Kind::Depth);
  EXPECT_EQ(m.req_id, 2);
  EXPECT_EQ(m.position, 0);
  EXPECT_EQ(m.market_maker, "NSDQ");
  EXPECT_EQ(m.operation, 0);
  EXPECT_EQ(m.side, 1);
  EXPECT_DOUBLE_EQ(m.price, 343.84);
  EXPECT_DOUBLE_EQ(m.size, 100);

  // The same Message reused for a row without market maker: the old one is cleared.
  decode(payload_of(fields_frame({"12", "1", "2", "3", "2", "0", "0", "0.02492743"})), 187, m);
  EXPECT_EQ(m.kind, Message::Kind::Depth);
  EXPECT_EQ(m.position, 3);
  EXPECT_EQ(m.market_maker, "");
  // Message 12 has no market maker field, so the operation comes straight after the position: 3 is
  // the position, 2 the operation.
  EXPECT_EQ(m.operation, 2);
  EXPECT_EQ(m.side, 0);
  // Sizes are doubles, so a fraction of a share survives decoding.
  EXPECT_DOUBLE_EQ(m.size, 0.02492743);

  decode(payload_of(fields_frame({"2", "6", "5", "8", "1.5"})), 187, m);
  EXPECT_EQ(m.kind, Message::Kind::TickSize);
  EXPECT_EQ(m.req_id, 5);
  EXPECT_EQ(m.tick_type, 8);
  EXPECT_DOUBLE_EQ(m.size, 1.5);

  decode(payload_of(fields_frame({"46", "6", "5", "48", "701.28;1;1348075471534;67854;701.46918464;true"})),
         187, m);
  EXPECT_EQ(m.kind, Message::Kind::TickString);
  EXPECT_EQ(m.tick_type, 48);
  // The text is kept whole, semicolons included. Splitting it is left to parse_rtvolume_vwap,
  // which reads the fifth part.
  EXPECT_EQ(m.text, "701.28;1;1348075471534;67854;701.46918464;true");

  decode(payload_of(fields_frame({"99", "4", "2", "1767605405", "343.84", "42", "2", "", " 4 I"})), 187, m);
  EXPECT_EQ(m.kind, Message::Kind::Trade);
  EXPECT_EQ(m.req_id, 4);
  // Seconds since 1970 in UTC, here 2026-01-05 09:30:05.
  EXPECT_EQ(m.time, 1767605405);
  EXPECT_DOUBLE_EQ(m.price, 343.84);
  EXPECT_DOUBLE_EQ(m.size, 42);
  // The empty exchange lies between "2" and " 4 I", so reading one field too early or too late
  // would give text here.
  EXPECT_EQ(m.exchange, "");

  decode(payload_of(fields_frame({"9", "1", "1"})), 187, m);
  EXPECT_EQ(m.kind, Message::Kind::NextValidId);
  // The third field goes to order_id here, not to req_id as in the messages above.
  EXPECT_EQ(m.order_id, 1);

  decode(payload_of(fields_frame({"52", "1", "3"})), 187, m);
  EXPECT_EQ(m.kind, Message::Kind::ContractEnd);
  EXPECT_EQ(m.req_id, 3);
}

TEST(TwsCodec, ErrMsg326AndRequestErrors) {
  Message m;
  decode(payload_of(fields_frame(
             {"4", "2", "-1", "326",
              "Unable to connect as the client id is already in use. Retry with a unique client id.", ""})),
         187, m);
  EXPECT_EQ(m.kind, Message::Kind::Error);
  // The wire's -1 means that the error belongs to no request, so it must come out as k_no_request
  // and not match a stream's id.
  EXPECT_EQ(m.req_id, k_no_request);
  EXPECT_EQ(m.code, 326);
  EXPECT_EQ(m.text, "Unable to connect as the client id is already in use. Retry with a unique client id.");

  decode(payload_of(fields_frame({"4", "2", "7", "317",
                                  "Market depth data has been RESET. Please empty deep book "
                                  "contents before applying any new entries.",
                                  ""})),
         187, m);
  EXPECT_EQ(m.req_id, 7);
  EXPECT_EQ(m.code, 317);
  // Whether a code is a notice depends on the code alone, not on the request id: 317 came with
  // request 7 and still counts as one. 354 and 200 do not.
  EXPECT_TRUE(is_notice_code(317));
  EXPECT_TRUE(is_notice_code(2152));
  EXPECT_FALSE(is_notice_code(354));
  EXPECT_FALSE(is_notice_code(200));
}

// A stock's contract record: 44 fields at 187 (one sec id); below 186 no ineligibility count, below 182
// no separate last trade date.
std::vector<std::string> contract_record(int version) {
  std::vector<std::string> f{"10", "3", "AAPL", "STK", ""};
  // This field sits near the front, so it moves everything after it by one place. A decoder that
  // ignored the version would read each later field from its neighbour.
  if (version >= 182) f.push_back("");
  const std::vector<std::string> rest{"0",
                                      "",
                                      "SMART",
                                      "USD",
                                      "AAPL",
                                      "NMS",
                                      "NMS",
                                      "265598",
                                      "0.01",
                                      "",
                                      "ACTIVETIM,AD,ADJUST",
                                      "SMART,AMEX,NYSE",
                                      "1",
                                      "0",
                                      "APPLE INC",
                                      "NASDAQ",
                                      "",
                                      "Technology",
                                      "Computers",
                                      "Computers",
                                      "US/Eastern",
                                      "20260105:0400-20260105:2000",
                                      "20260105:0930-20260105:1600",
                                      "",
                                      "",
                                      "1",
                                      "ISIN",
                                      "US0378331005",
                                      "1",
                                      "",
                                      "",
                                      "26,26,26",
                                      "",
                                      "COMMON",
                                      "0.0001",
                                      "0.0001",
                                      "100"};
  f.insert(f.end(), rest.begin(), rest.end());
  // The count goes at the very end, so unlike the date it moves no other field.
  if (version >= 186) f.push_back("0");  // ineligibility reasons
  return f;
}

TEST(TwsCodec, ContractDataAtBothLayouts) {
  // 187 has both optional fields. 181, just below the first threshold, and 176, the lowest
  // accepted, have neither.
  for (const int version : {187, 181, 176}) {
    const auto fields = contract_record(version);
    // Checks the fixture itself, 5 + 37 fields plus the optional ones, so that a miscounted record
    // is not taken for a decoder failure.
    EXPECT_EQ(fields.size(), version >= 186 ? 44u : version >= 182 ? 43u : 42u);
    Message m;
    decode(payload_of(fields_frame(fields)), version, m);
    EXPECT_EQ(m.kind, Message::Kind::ContractData) << version;
    EXPECT_EQ(m.req_id, 3);
    // With fields counted from 0, the long name is number 20 at version 187 and number 19 at 181
    // and 176.
    EXPECT_EQ(m.long_name, "APPLE INC") << version;
    EXPECT_EQ(m.industry, "Technology") << version;
    EXPECT_EQ(m.category, "Computers") << version;
  }
}

TEST(TwsCodec, UnknownIdsExtraFieldsAndMalformedNumbers) {
  Message m;
  for (const auto& unknown :
       {fields_frame({"15", "1", "DU1234567,"}), fields_frame({"81", "5", "0.01", "9c0001", "3"}),
        fields_frame({"58", "1", "5", "1"}), fields_frame({"1", "6", "5", "1", "343.8", "4", "0"}),
        fields_frame({"9999", "whatever"})}) {
    decode(payload_of(unknown), 187, m);
    // An unknown id is no error: the message comes back as Other and the caller can skip it. The
    // printed substr(4, 4) skips the length and shows the start of the payload, where the id is.
    EXPECT_EQ(m.kind, Message::Kind::Other) << unknown.substr(4, 4);
  }
  // A newer peer's extra trailing fields are ignored.
  decode(payload_of(fields_frame({"2", "6", "5", "8", "1200", "extra", "more"})), 187, m);
  EXPECT_EQ(m.kind, Message::Kind::TickSize);
  EXPECT_DOUBLE_EQ(m.size, 1200);
  // Empty numbers read as 0; missing trailing fields read as empty.
  decode(payload_of(fields_frame({"12", "1", "2", "1", "1", "1", "", ""})), 187, m);
  EXPECT_DOUBLE_EQ(m.price, 0);
  decode(payload_of(fields_frame({"2", "6", "5"})), 187, m);
  // The frame ends after the request id, so both the tick type and the size are missing.
  EXPECT_EQ(m.tick_type, 0);

  // Absent and empty numbers are 0, but a number that is present must parse to its last character.
  // Refused here are a letter, a decimal comma, a trailing space, a request id out of range and a
  // message id with a letter after it.
  for (const auto& bad : {fields_frame({"13", "1", "2", "x", "NSDQ", "0", "1", "1", "1", "1"}),
                          fields_frame({"13", "1", "2", "0", "NSDQ", "0", "1", "1,5", "1", "1"}),
                          fields_frame({"2", "6", "5", "8", "12 "}),
                          fields_frame({"13", "1", "99999999999", "0", "NSDQ", "0", "1", "1", "1", "1"}),
                          fields_frame({"4x"})}) {
    EXPECT_THROW(decode(payload_of(bad), 187, m), ProtocolError);
  }
}

TEST(TwsFraming, CutAtEveryByteAndMerged) {
  // The third of the four frames has no fields, so it is a bare length of 0.
  const std::string stream = fields_frame({"9", "1", "1"}) +
                             fields_frame({"13", "1", "2", "0", "NSDQ", "0", "1", "1", "1", "1"}) +
                             fields_frame({}) + fields_frame({"52", "1", "3"});
  // Both ends are included: at 0 the first append is empty, at stream.size() the second. The cuts
  // between fall inside lengths, inside payloads and on frame borders.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameReader reader;
    // The payloads are stored as strings of their own, so the checks below do not depend on the
    // reader's buffer after the second append.
    std::vector<std::string> payloads;
    reader.append(std::string_view(stream).substr(0, cut));
    while (auto p = reader.next()) payloads.emplace_back(*p);
    reader.append(std::string_view(stream).substr(cut));
    while (auto p = reader.next()) payloads.emplace_back(*p);
    ASSERT_EQ(payloads.size(), 4u) << cut;
    EXPECT_EQ(payloads[0],
              "9\0"
              "1\0"
              "1\0"s);
    // An empty payload is still a frame. If next() reported it as nothing, the loop would stop
    // here and the fourth frame would be left unread.
    EXPECT_EQ(payloads[2], "");
    EXPECT_EQ(payloads[3],
              "52\0"
              "1\0"
              "3\0"s);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(TwsFraming, LengthOverTheLimitIsAProtocolError) {
  FrameReader at_limit;
  // 0x00FFFFFF, or 16777215 bytes, is the largest length accepted; 0x01000000 below is one more.
  // That one throws on the four length bytes alone, before any payload has arrived.
  at_limit.append("\x00\xFF\xFF\xFF"s);
  EXPECT_FALSE(at_limit.next());  // legal, waiting for the bytes
  FrameReader over;
  over.append("\x01\x00\x00\x00"s);
  EXPECT_THROW(over.next(), ProtocolError);
}

TEST(TwsFraming, NumbersAreLocaleFree) {
  FieldWriter out;
  // Whole decimals are written without a fraction, -1 rather than -1.0, and small values in
  // exponent form. The integer is the lowest 32-bit value.
  out.decimal(343.84).decimal(-1).decimal(6.2e-7).integer(-2147483648LL);
  // The writer is used up by finish(), hence the move. The result already has its length prefix.
  EXPECT_EQ(std::move(out).finish(), fields_frame({"343.84", "-1", "6.2e-07", "-2147483648"}));
  EXPECT_DOUBLE_EQ(*parse_double("6.2E-7"), 6.2e-7);
  // The largest finite double has to parse without overflowing.
  EXPECT_DOUBLE_EQ(*parse_double("1.7976931348623157E308"), 1.7976931348623157e308);
  EXPECT_FALSE(parse_double("1,5"));
  EXPECT_FALSE(parse_double("0x10"));
}

}  // namespace
}  // namespace depthwarden::tws
