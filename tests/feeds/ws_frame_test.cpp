// Framing rules for frames a server sends, and the frames and handshake values the client makes.
#include "feeds/ws_frame.hpp"

#include <gtest/gtest.h>

#include <boost/beast/websocket/error.hpp>
#include <vector>

namespace depthwarden::ws_frame {
namespace {

namespace wserr = boost::beast::websocket;

// The span borrows the vector's storage, so the vector has to outlive it. The case table below
// lives for the whole loop, which covers each call.
std::span<const std::uint8_t> bytes(const std::vector<std::uint8_t>& v) {
  return {v.data(), v.size()};
}

TEST(WsFrame, ParsesServerHeadersAndRefusesProtocolErrors) {
  // The fields after expected have defaults, so a NeedMore row can leave them out. The sizes,
  // opcode and fin are compared for Ok rows, the error for Error rows.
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
  // A second byte of 126 means a 16-bit big-endian length follows: 0x01 0x00 is 256, and the
  // header is 2 + 2 = 4 bytes. With 127 eight bytes follow: 0 0 0 1 0 0 0 0 is 2^32, and the
  // header is 10 bytes.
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
      {"top length bit", {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, Parse::Error, {}, {}, 0, 0,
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
      EXPECT_EQ(error, std::error_code(wserr::make_error_code(c.error)));
    }
  }
}

TEST(WsFrame, ClientFramesAreMaskedWithTheRightLengthForm) {
  // Four different mask bytes, so a payload masked from the wrong starting index does not unmask
  // to the expected text.
  const std::array<std::uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
  // The sizes sit on both sides of each change of form: 125 is the last 7-bit length, 126 the
  // first 16-bit one, 65535 the last of those and 65536 the first 64-bit one.
  for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    SCOPED_TRACE(size);
    const std::string payload(size, 'x');
    std::string frame;
    append_client_frame(frame, Opcode::Binary, payload, mask);
    const std::size_t length_bytes = size < 126 ? 0 : size <= 0xFFFF ? 2 : 8;
    // Two fixed bytes, the extended length, four mask bytes and the payload: 65536 bytes make a
    // frame of 2 + 8 + 4 + 65536 = 65550. This is an ASSERT because the indexing below relies on
    // the size.
    ASSERT_EQ(frame.size(), 2 + length_bytes + 4 + size);
    EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x82);
    EXPECT_EQ(static_cast<std::uint8_t>(frame[1]) & 0x80, 0x80) << "mask bit";
    std::uint64_t length = static_cast<std::uint8_t>(frame[1]) & 0x7F;
    if (length_bytes > 0) {
      length = 0;
      // The extended length is in network byte order, so each step shifts what is there up by one
      // byte: 0x00 0x7E gives 126.
      for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | static_cast<std::uint8_t>(frame[2 + i]);
    }
    EXPECT_EQ(length, size);
    const std::size_t start = 2 + length_bytes + 4;
    for (std::size_t i = 0; i < size; ++i) {
      ASSERT_EQ(static_cast<std::uint8_t>(frame[start + i]) ^ mask[i % 4], 'x') << i;
    }
  }
}

TEST(WsFrame, ClosePayloadsAndHandshakeValues) {
  // An empty close payload is legal and yields code 0, while a single byte is an error because a
  // code takes two.
  EXPECT_EQ(parse_close_payload("").code, 0);
  EXPECT_FALSE(parse_close_payload("").error);
  // The code is big-endian: 0x03 0xE8 is 3 * 256 + 232 = 1000.
  EXPECT_EQ(parse_close_payload(std::string("\x03\xE8", 2)).code, 1000);
  EXPECT_FALSE(parse_close_payload(std::string("\x03\xE9going", 7)).error);
  EXPECT_EQ(parse_close_payload("x").error, std::error_code(wserr::make_error_code(wserr::error::bad_close_size)));
  for (const char* reserved : {"\x03\xEC", "\x03\xED", "\x03\xF7", "\x0B\xB7"}) {  // 1004, 1005, 1015, 2999
    EXPECT_EQ(parse_close_payload(std::string(reserved, 2)).error,
              std::error_code(wserr::make_error_code(wserr::error::bad_close_code)));
  }
  // The example key and accept value of the WebSocket standard.
  EXPECT_EQ(handshake_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Sixteen bytes in base64 take 24 characters, padding included. A second call has to give
  // another key.
  const auto key = make_handshake_key();
  EXPECT_EQ(key.size(), 24u);
  EXPECT_NE(key, make_handshake_key());
}

}  // namespace
}  // namespace depthwarden::ws_frame
