// Framing rules for frames a server sends, and the frames and handshake values the client makes.
#include "feeds/ws/ws_frame.hpp"

#include <gtest/gtest.h>

#include <boost/beast/websocket/error.hpp>
#include <cstring>
#include <vector>

namespace depthwarden::ws_frame {
namespace {

namespace wserr = boost::beast::websocket;

// Only a view: the vector has to outlive the span.
std::span<const std::uint8_t> bytes(const std::vector<std::uint8_t>& v) {
  return {v.data(), v.size()};
}

TEST(WsFrame, ParsesServerHeadersAndRefusesProtocolErrors) {
  // Rows that need more bytes give just the first three members, and the loop checks only the
  // result for them. Header fields are compared for accepted rows, the error for refused ones.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    Parse expected;
    Opcode opcode = Opcode::Continuation;
    bool fin = false;
    std::size_t header_size = 0;
    std::uint64_t payload_size = 0;
    wserr::error error = {};
  };
  // The second byte holds the length up to 125. A 126 announces two more bytes, so 01 00 gives 256
  // with a header of 4 bytes; a 127 announces eight, so a 1 followed by four zero bytes gives 2^32
  // with a header of 10. In the refused rows 0xC2 adds a reserved bit to 0x82, 0x81 is the mask
  // bit with length 1, and the long ping claims 126 bytes where control frames may have 125.
  const Case cases[] = {
      {"binary, 7-bit length", {0x82, 0x05}, Parse::Ok, Opcode::Binary, true, 2, 5},
      {"text fragment", {0x01, 0x03}, Parse::Ok, Opcode::Text, false, 2, 3},
      {"16-bit length", {0x82, 126, 0x01, 0x00}, Parse::Ok, Opcode::Binary, true, 4, 256},
      {"64-bit length", {0x82, 127, 0, 0, 0, 1, 0, 0, 0, 0}, Parse::Ok, Opcode::Binary, true, 10, 1ull << 32},
      {"close", {0x88, 0x02}, Parse::Ok, Opcode::Close, true, 2, 2},
      {"one byte", {0x82}, Parse::NeedMore},
      {"16-bit length cut", {0x82, 126, 0x01}, Parse::NeedMore},
      {"64-bit length cut", {0x82, 127, 0, 0, 0}, Parse::NeedMore},
      {"reserved bit", {0xC2, 0x00}, Parse::Error, {}, {}, 0, 0, wserr::error::bad_reserved_bits},
      {"unknown opcode", {0x83, 0x00}, Parse::Error, {}, {}, 0, 0, wserr::error::bad_opcode},
      {"masked by the server", {0x82, 0x81}, Parse::Error, {}, {}, 0, 0, wserr::error::bad_masked_frame},
      {"fragmented ping", {0x09, 0x00}, Parse::Error, {}, {}, 0, 0, wserr::error::bad_control_fragment},
      {"long ping", {0x89, 126, 0x00, 0x7E}, Parse::Error, {}, {}, 0, 0, wserr::error::bad_control_size},
      {"top length bit",
       {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0},
       Parse::Error,
       {},
       {},
       0,
       0,
       wserr::error::bad_size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Header header;
    std::error_code error;
    ASSERT_EQ(parse_server_header(bytes(c.bytes), header, error), c.expected);
    if (c.expected == Parse::Ok) {
      EXPECT_EQ(header.opcode, c.opcode);
      EXPECT_EQ(header.fin, c.fin);
      EXPECT_EQ(header.header_size, c.header_size);
      EXPECT_EQ(header.payload_size, c.payload_size);
    } else if (c.expected == Parse::Error) {
      // Beast's make_error_code gives a Boost error code, which is converted to the standard type
      // that the parser reports.
      EXPECT_EQ(error, std::error_code(wserr::make_error_code(c.error)));
    }
  }
}

TEST(WsFrame, ClientFramesAreMaskedWithTheRightLengthForm) {
  const std::array<std::uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
  // The sizes lie on both sides of each change of form: 125 is the last to fit the second byte and
  // 65535 the last to fit two extra bytes.
  for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    SCOPED_TRACE(size);
    const std::string payload(size, 'x');
    std::string frame;
    append_client_frame(frame, Opcode::Binary, payload, mask);
    // For 126 bytes of payload the frame has 2 + 2 + 4 + 126 = 134 bytes: fixed header, extended
    // length, mask and data.
    const std::size_t length_bytes = size < 126 ? 0 : size <= 0xFFFF ? 2 : 8;
    ASSERT_EQ(frame.size(), 2 + length_bytes + 4 + size);
    EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x82);
    EXPECT_EQ(static_cast<std::uint8_t>(frame[1]) & 0x80, 0x80) << "mask bit";
    // Without the mask bit this is the length itself or, for longer payloads, just the mark of the
    // extended form. In that case it is replaced by the bytes that follow, highest byte first.
    std::uint64_t length = static_cast<std::uint8_t>(frame[1]) & 0x7F;
    if (length_bytes > 0) {
      length = 0;
      for (std::size_t i = 0; i < length_bytes; ++i)
        length = (length << 8) | static_cast<std::uint8_t>(frame[2 + i]);
    }
    EXPECT_EQ(length, size);
    const std::size_t start = 2 + length_bytes + 4;
    for (std::size_t i = 0; i < size; ++i) {
      // XOR with the same mask byte undoes the masking. The mask index counts from the start of
      // the payload, not of the frame.
      ASSERT_EQ(static_cast<std::uint8_t>(frame[start + i]) ^ mask[i % 4], 'x') << i;
    }
  }
}

TEST(WsFrame, ClosePayloadsAndHandshakeValues) {
  // An empty payload is valid and gives code 0. Otherwise the first two bytes are the code, high
  // byte first: 03 E8 is 1000, and 03 E9 is 1001 with the five letters of a reason behind it. A
  // single byte is half a code and is refused.
  EXPECT_EQ(parse_close_payload("").code, 0);
  EXPECT_FALSE(parse_close_payload("").error);
  EXPECT_EQ(parse_close_payload(std::string("\x03\xE8", 2)).code, 1000);
  EXPECT_FALSE(parse_close_payload(std::string("\x03\xE9going", 7)).error);
  EXPECT_EQ(parse_close_payload("x").error,
            std::error_code(wserr::make_error_code(wserr::error::bad_close_size)));
  for (const char* reserved : {"\x03\xEC", "\x03\xED", "\x03\xF7", "\x0B\xB7"}) {  // 1004, 1005, 1015, 2999
    EXPECT_EQ(parse_close_payload(std::string(reserved, 2)).error,
              std::error_code(wserr::make_error_code(wserr::error::bad_close_code)));
  }
  // The example key and accept value of the WebSocket standard.
  EXPECT_EQ(handshake_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // 16 bytes in base64 take 24 characters, padding included. A second call must give another key,
  // as each handshake needs a fresh one.
  const auto key = make_handshake_key();
  EXPECT_EQ(key.size(), 24u);
  EXPECT_NE(key, make_handshake_key());
}

// A frame as a server sends it (never masked).
std::string server_frame(Opcode opcode, std::string_view payload, bool fin = true) {
  std::string out;
  // The top bit marks the last frame of a message, and the opcode goes into the low bits. Passing
  // fin as false makes a fragment that a continuation has to follow.
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode)));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else {
    // Writes the two-byte length form only, so payloads have to stay below 65536 bytes. For 300
    // bytes the length bytes are 01 2C.
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  out.append(payload);
  return out;
}

// Hands bytes to the reader the way a socket read would: ask for room, fill it, then commit the
// count. Nothing is parsed here; events come from next().
void feed(Reader& reader, std::string_view bytes) {
  auto room = reader.prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  reader.commit(bytes.size());
}

using Kind = Reader::Event::Kind;

// Every event until the reader wants more bytes, as "kind:data" strings.
std::vector<std::string> drain(Reader& reader) {
  std::vector<std::string> out;
  // Close and Error have to leave the loop just as NeedMore does: the reader keeps returning them,
  // so going on would never end.
  for (;;) {
    const auto event = reader.next();
    switch (event.kind) {
      case Kind::NeedMore:
        return out;
      case Kind::Message:
        out.push_back((event.text ? "text:" : "binary:") + std::string(event.data));
        break;
      case Kind::Ping:
        out.push_back("ping:" + std::string(event.data));
        break;
      case Kind::Close:
        out.push_back("close:" + std::to_string(event.close_code));
        return out;
      case Kind::Error:
        out.push_back("error:" + event.error.message());
        return out;
    }
  }
}

TEST(WsFrameReader, SplitsBurstsReassemblesFragmentsAndAnswersPingsInOrder) {
  const std::string big(300, 'b');
  // The pong yields no event, and the ping between the fragments comes out before the text it
  // interrupts. The close payload is written as two literals because the b of "bye" is a hex digit
  // and would otherwise be read as part of the escape before it; its length is two code bytes and
  // three letters.
  const std::string stream = server_frame(Opcode::Binary, "one") + server_frame(Opcode::Pong, "ignored") +
                             server_frame(Opcode::Text, "par", false) + server_frame(Opcode::Ping, "mid") +
                             server_frame(Opcode::Continuation, "ts", false) +
                             server_frame(Opcode::Continuation, "!") + server_frame(Opcode::Binary, big) +
                             server_frame(Opcode::Close, std::string("\x03\xE8"
                                                                     "bye",
                                                                     5));
  const std::vector<std::string> expected = {"binary:one", "ping:mid", "text:parts!", "binary:" + big,
                                             "close:1000"};

  // All at once, and byte by byte: the same events.
  Reader whole(1 << 20);
  feed(whole, stream);
  // Asked before the first next(), so the answer has to come from looking ahead in the buffer,
  // without consuming anything.
  EXPECT_TRUE(whole.message_buffered());
  EXPECT_EQ(drain(whole), expected);
  EXPECT_EQ(whole.next().kind, Kind::Close) << "the end is final";

  Reader trickle(1 << 20);
  std::vector<std::string> events;
  // Draining after every byte makes the reader stop at each possible place, inside headers as well
  // as payloads, and it has to keep its partial state between the calls.
  for (char byte : stream) {
    feed(trickle, std::string_view(&byte, 1));
    for (auto& event : drain(trickle)) events.push_back(std::move(event));
    if (!events.empty() && events.back().starts_with("close")) break;
  }
  EXPECT_EQ(events, expected);
}

TEST(WsFrameReader, KnowsWhatIsBufferedAndWhatIsMissing) {
  Reader reader(1 << 20);
  // The frame has 204 bytes: a header of 4, since 200 needs the two-byte length, and the payload.
  const std::string frame = server_frame(Opcode::Binary, std::string(200, 'x'));
  feed(reader, frame.substr(0, 2));
  EXPECT_EQ(reader.wanted(), 0u) << "the 16-bit length is not there yet";
  feed(reader, frame.substr(2, 10));
  // Twelve bytes have been fed, so 204 - 12 = 192 are still missing.
  EXPECT_EQ(reader.wanted(), frame.size() - 12);
  EXPECT_FALSE(reader.frame_buffered());
  EXPECT_EQ(reader.next().kind, Kind::NeedMore);
  feed(reader, frame.substr(12) + server_frame(Opcode::Ping, "p"));
  EXPECT_TRUE(reader.message_buffered());
  EXPECT_EQ(reader.next().kind, Kind::Message);
  // The two questions differ: frame_buffered() counts a control frame, message_buffered() only a
  // data message. After the ping has been taken neither has anything left to find.
  EXPECT_TRUE(reader.frame_buffered()) << "the ping behind the message";
  EXPECT_FALSE(reader.message_buffered()) << "a ping is not a message";
  EXPECT_EQ(reader.next().kind, Kind::Ping);
  EXPECT_FALSE(reader.frame_buffered());
}

TEST(WsFrameReader, ProtocolErrorsEndTheStream) {
  struct Case {
    const char* what;
    std::string bytes;
    wserr::error error;
  };
  // The reader below is limited to 16 bytes per message. A single frame of 17 breaks that, and so
  // do fragments of 10 and 7, because the limit applies to their sum. The explicit string lengths
  // keep zero bytes inside a literal from ending it.
  const Case cases[] = {
      {"continuation first", server_frame(Opcode::Continuation, "x"), wserr::error::bad_continuation},
      {"new message inside a fragmented one",
       server_frame(Opcode::Binary, "a", false) + server_frame(Opcode::Binary, "b"),
       wserr::error::bad_data_frame},
      {"message over the limit", server_frame(Opcode::Binary, std::string(17, 'x')),
       wserr::error::message_too_big},
      {"fragments over the limit",
       server_frame(Opcode::Binary, std::string(10, 'x'), false) +
           server_frame(Opcode::Continuation, std::string(7, 'x')),
       wserr::error::message_too_big},
      {"reserved close code", server_frame(Opcode::Close, std::string("\x03\xED", 2)),
       wserr::error::bad_close_code},
      {"masked frame", std::string("\x82\x81\x00\x00\x00\x00x", 7), wserr::error::bad_masked_frame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reader reader(16);
    feed(reader, c.bytes);
    // The first call already has to give the error, even where a valid fragment comes before the
    // bad frame, because an unfinished message produces no event.
    auto event = reader.next();
    ASSERT_EQ(event.kind, Kind::Error);
    EXPECT_EQ(event.error, std::error_code(wserr::make_error_code(c.error)));
    // Bytes may still be fed after an error, but a valid frame must not bring the reader back: its
    // place in the stream is lost.
    feed(reader, server_frame(Opcode::Binary, "after"));
    EXPECT_EQ(reader.next().kind, Kind::Error) << "nothing is read after an error";
  }
}

}  // namespace
}  // namespace depthwarden::ws_frame
