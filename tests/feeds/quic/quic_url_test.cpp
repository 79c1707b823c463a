// The QUIC client's pieces that need no network: the URL rules, the control lines, and the byte
// readers of the control stream and of the relay's length-prefixed streams.

#include "feeds/quic/quic_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feeds/quic/quic_client.hpp"
#include "feeds/quic/quic_reader.hpp"

namespace depthwarden::quic_client {
namespace {

// One row serves both outcomes: the third field holds the expected server name when `address` is
// filled, and the exact error text when it is empty. Failing rows leave the last field at its
// default, and it is not checked for them.
struct UrlCase {
  std::string url;
  std::string address;  // "" when the URL must fail
  std::string server_name_or_error;
  bool server_name_is_ip = false;
};

// Address objects print IPv6 without brackets, so they are added here to keep the port's colon
// apart: ::1 with port 4433 becomes "[::1]:4433", the form the table uses.
std::string endpoint_text(const Target& target) {
  const auto address = target.address.address();
  const auto host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(target.address.port());
}

TEST(QuicUrl, Table) {
  // The localhost rows expect the IPv4 loopback address, and the last row expects the system
  // resolver's own message, so these results depend on the name resolution of the machine running
  // the test.
  const std::vector<UrlCase> cases = {
      {"quic://127.0.0.1:4433", "127.0.0.1:4433", "127.0.0.1", true},
      {"quic://[::1]:4433", "[::1]:4433", "::1", true},
      {"quic://[2001:db8::7]:0", "[2001:db8::7]:0", "2001:db8::7", true},
      {"quic://127.0.0.1:65535", "127.0.0.1:65535", "127.0.0.1", true},
      // Not a literal socket address ("+" port): the host goes through the resolver, which reads
      // an IP text without a lookup; no SNI is sent for it either.
      {"quic://127.0.0.1:+4433", "127.0.0.1:4433", "127.0.0.1", true},
      {"quic://localhost:4433", "127.0.0.1:4433", "localhost", false},
      {"quic://localhost:+0", "127.0.0.1:0", "localhost", false},
      {"QUIC://127.0.0.1:4433", "", "QUIC URL must start with quic://"},
      {"https://relay:4433", "", "QUIC URL must start with quic://"},
      {"quic://localhost", "", "QUIC URL must include port: localhost"},
      {"quic://", "", "QUIC URL must include port: "},
      {"quic://localhost:4433/l2", "", "Invalid port '4433/l2': invalid digit found in string"},
      {"quic://localhost:", "", "Invalid port '': cannot parse integer from empty string"},
      {"quic://localhost:+", "", "Invalid port '+': invalid digit found in string"},
      {"quic://localhost:-1", "", "Invalid port '-1': invalid digit found in string"},
      {"quic://localhost:65536", "", "Invalid port '65536': number too large to fit in target type"},
      {"quic://127.0.0.1:99999", "", "Invalid port '99999': number too large to fit in target type"},
      {"quic://[::1]:+4433", "[::1]:4433", "::1", true},
      // The last colon splits, so a bare IPv6 address still reads.
      {"quic://::1:4433", "[::1]:4433", "::1", true},
      {"quic://[::1]", "", "QUIC URL must include port: [::1]"},
      // Hosts that can never resolve are refused by their form, before any lookup.
      {"quic://:4433", "", "Invalid host ''"},
      {"quic://no such host:4433", "", "Invalid host 'no such host'"},
      {"quic://[zz]:4433", "", "Invalid host '[zz]'"},
      {"quic://[::1]x:4433", "", "Invalid host '[::1]x'"},
      // A name of the right form that the resolver does not know.
      {"quic://no_such_host:4433", "", "DNS resolution failed for 'no_such_host': Name or service not known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Declared inside the loop so that the text of an earlier failing row cannot satisfy a later
    // one.
    std::string error;
    const auto target = parse_quic_url(c.url, error);
    if (c.address.empty()) {
      // An ASSERT leaves the whole test, so a URL that parses unexpectedly also stops the rows
      // after it.
      ASSERT_FALSE(target);
      EXPECT_EQ(error, c.server_name_or_error);
      continue;
    }
    // Must come before the checks below, which dereference `target`; on failure it prints the
    // parser's reason.
    ASSERT_TRUE(target) << error;
    EXPECT_EQ(endpoint_text(*target), c.address);
    // The server name carries no brackets: "[::1]" in the URL is expected as "::1".
    EXPECT_EQ(target->server_name, c.server_name_or_error);
    EXPECT_EQ(target->server_name_is_ip, c.server_name_is_ip);
  }
}

TEST(QuicControlLines, JsonEncoded) {
  // A missing key still sends the `api_key` field, as an empty string, and the line feed is part
  // of the message.
  EXPECT_EQ(auth_line(std::nullopt), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
  EXPECT_EQ(auth_line(std::string("k-123")), "{\"action\":\"auth\",\"api_key\":\"k-123\"}\n");
  EXPECT_EQ(subscribe_line("ABAT"), "{\"action\":\"subscribe\",\"symbol\":\"ABAT\"}\n");
  // Quotes and backslashes cannot change the message.
  EXPECT_EQ(auth_line(std::string("a\"b\\c")), "{\"action\":\"auth\",\"api_key\":\"a\\\"b\\\\c\"}\n");
  EXPECT_EQ(subscribe_line("X\",\"action\":\"x"),
            "{\"action\":\"subscribe\",\"symbol\":\"X\\\",\\\"action\\\":\\\"x\"}\n");
}

// Feeds `input` in pieces of `cut` bytes; returns the bytes the reader took.
template <class Reader>
std::size_t feed_in_cuts(Reader& reader, std::string_view input, std::size_t cut) {
  std::size_t taken = 0;
  while (taken < input.size()) {
    // `substr` shortens the last piece, so a cut larger than the input hands it over in one call.
    const auto piece = input.substr(taken, cut);
    const auto n = reader.feed(piece);
    taken += n;
    // A reader that takes less than it was offered has stopped. Without this break, a reader that
    // keeps returning 0 would loop forever. When the end falls exactly on a cut, the next call
    // must return 0 for the total to stay right.
    if (n < piece.size()) break;
  }
  return taken;
}

TEST(QuicLineReader, LimitAndCuts) {
  struct Case {
    std::string input;
    LineReader::State state;
    std::size_t taken;
  };
  // The line feed does not count towards the limit: a line of exactly the maximum length is
  // accepted, while one more byte gives TooLarge, with that byte taken and the line feed left.
  const std::string max_line(k_max_response_line, 'x');
  const std::vector<Case> cases = {
      {"{\"status\":\"ok\"}\nrest", LineReader::State::Done, 16},
      {"\n", LineReader::State::Done, 1},
      {"no line feed", LineReader::State::NeedMore, 12},
      {max_line + "\n", LineReader::State::Done, k_max_response_line + 1},
      {max_line + "y\n", LineReader::State::TooLarge, k_max_response_line + 1},
  };
  for (const auto& c : cases) {
    // The state and the count of bytes taken must not depend on how the input was split.
    for (std::size_t cut : {1u, 3u, 4096u, 100000u}) {
      SCOPED_TRACE(c.input.substr(0, 20) + " cut " + std::to_string(cut));
      LineReader reader;
      EXPECT_EQ(feed_in_cuts(reader, c.input, cut), c.taken);
      EXPECT_EQ(reader.state(), c.state);
      if (c.state == LineReader::State::Done) {
        // `taken` includes the line feed but `line()` does not: 16 bytes taken give a 15-byte
        // line.
        EXPECT_EQ(reader.line(), c.input.substr(0, c.taken - 1));
      }
    }
  }
}

TEST(QuicLineReader, Utf8) {
  EXPECT_FALSE(utf8_error("{\"status\":\"ok\",\"note\":\"Zürich €\"}"));
  // The index is where the bad sequence starts, counted in bytes from 0: two good bytes precede
  // the 0xFF.
  EXPECT_EQ(utf8_error("ok\xff"), "invalid utf-8 sequence from index 2");
  EXPECT_EQ(utf8_error("\xc3"), "invalid utf-8 sequence from index 0");           // cut short
  EXPECT_EQ(utf8_error("a\xed\xa0\x80"), "invalid utf-8 sequence from index 1");  // a surrogate
  EXPECT_EQ(utf8_error("\xc0\xaf"), "invalid utf-8 sequence from index 0");       // overlong
}

// The length is passed separately from the payload so that a frame can promise more than it
// carries, as `framed(5, "abc")` does.
std::string framed(std::uint32_t length, std::string_view payload) {
  // Most significant byte first; each cast keeps the low eight bits, so 3 becomes 00 00 00 03.
  std::string out{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                  static_cast<char>(length >> 8), static_cast<char>(length)};
  return out.append(payload);
}

TEST(QuicFrameReader, LengthRules) {
  const std::string million(k_max_stream_payload, 'd');
  struct Case {
    std::string input;
    FrameReader::State state;
    // Counts the four length bytes as well, so a three-byte payload gives 7.
    std::size_t taken;
  };
  // The two-byte input needs its explicit size, since a plain literal would end at the first null.
  // An oversized length is refused after its four bytes, before any payload is taken.
  const std::vector<Case> cases = {
      {framed(3, "abc") + "after", FrameReader::State::Done, 7},
      {framed(0, ""), FrameReader::State::Done, 4},
      {std::string("\0\0", 2), FrameReader::State::NeedLength, 2},
      {framed(5, "abc"), FrameReader::State::NeedPayload, 7},
      {framed(k_max_stream_payload, million), FrameReader::State::Done, 4 + k_max_stream_payload},
      {framed(k_max_stream_payload + 1, "x"), FrameReader::State::TooLarge, 4},
      {framed(0xFFFFFFFF, ""), FrameReader::State::TooLarge, 4},
  };
  for (const auto& c : cases) {
    // A cut of 5 puts the length and the first payload byte into one call, so the reader must
    // cross that boundary within a single feed.
    for (std::size_t cut : {1u, 5u, 65536u}) {
      if (cut == 1 && c.input.size() > 10000) continue;  // the byte-wise pass of the big case adds nothing
      SCOPED_TRACE(std::to_string(c.input.size()) + " bytes, cut " + std::to_string(cut));
      FrameReader reader;
      EXPECT_EQ(feed_in_cuts(reader, c.input, cut), c.taken);
      EXPECT_EQ(reader.state(), c.state);
      if (c.state == FrameReader::State::Done) {
        // Skips the length prefix; for the zero-length frame this compares with an empty string.
        EXPECT_EQ(reader.payload(), c.input.substr(4, c.taken - 4));
      }
    }
  }
}

}  // namespace
}  // namespace depthwarden::quic_client
