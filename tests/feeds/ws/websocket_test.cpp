/*
 * Checks, from tables, how relay URLs are taken apart and how the API key is put into them. One
 * table feeds parse_url, which yields TLS flag, host, port and target, or no value and an error
 * text. The other feeds with_api_key and compares the whole resulting string. The cases share no
 * state, and each runs under a trace of its URL or expected result, so a failure names its row.
 */
#include "feeds/ws/websocket.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace depthwarden::websocket {
namespace {

// Refused rows give only url and ok. The remaining members are then false or null, so the loop has
// to leave such a row before it compares them.
struct UrlCase {
  const char* url;
  bool ok;
  bool tls;
  const char* host;
  const char* port;
  const char* target;
  bool host_is_ip;
};

TEST(WebSocketUrl, ParsesSchemesHostsPortsAndTargets) {
  const UrlCase cases[] = {
      {"ws://localhost:8080/api/ws/l2", true, false, "localhost", "8080", "/api/ws/l2", false},
      {"wss://relay.example.com/api/ws/l2?x=1", true, true, "relay.example.com", "443", "/api/ws/l2?x=1",
       false},
      {"WS://127.0.0.1", true, false, "127.0.0.1", "80", "/", true},
      {"ws://[::1]:9001/p", true, false, "::1", "9001", "/p", true},
      {"ws://host?api_key=k", true, false, "host", "80", "/?api_key=k", false},
      {"wss://host:443/a#frag", true, true, "host", "443", "/a", false},
      {"http://host/", false},
      {"localhost:8080/x", false},
      {"ws://:80/", false},
      {"ws://host:0/", false},
      {"ws://host:65536/", false},
      {"ws://host:12a/", false},
      {"ws://[::1/", false},
      {"ws://user@host/", false},
      // Forms that can never connect are refused before any lookup.
      {"htp:/bad url", false},
      {"ws://bad host/", false},
      {"ws://[zz]/", false},
      {"ws://host/a b", false},
      {"ws://host/a\tb", false},
      {"ws://[::1]x/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string error;
    auto url = parse_url(c.url, &error);
    // This has to be an ASSERT: the lines below dereference url, which is empty if an accepted row
    // was refused.
    ASSERT_EQ(url.has_value(), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->host_is_ip, c.host_is_ip);
  }
}

TEST(WebSocketUrl, AppendsThePercentEncodedApiKey) {
  // An empty key and no key differ: "" still appends "?api_key=", while nullopt leaves the URL as
  // it was.
  struct Case {
    const char* url;
    std::optional<std::string> key;
    const char* expected;
  };
  const Case cases[] = {
      {"ws://h/api/ws/l2", "abc-123_X.~", "ws://h/api/ws/l2?api_key=abc-123_X.~"},
      {"ws://h/api/ws/luld?x=1", "K", "ws://h/api/ws/luld?x=1&api_key=K"},
      {"ws://h/p", "", "ws://h/p?api_key="},
      {"ws://h/p", std::nullopt, "ws://h/p"},
      // A key cannot add parameters or break the URL.
      {"ws://h/p", "a&b=c d#e/?%", "ws://h/p?api_key=a%26b%3Dc%20d%23e%2F%3F%25"},
      {"ws://h/p", "\xC3\xA9", "ws://h/p?api_key=%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(with_api_key(c.url, c.key), c.expected);
  }
}

}  // namespace
}  // namespace depthwarden::websocket
