#pragma once
// The WebSocket client connection shared by the relay client and the LULD feed: URL parsing,
// resolve, TCP or TLS (OpenSSL: system trust store or SSL_CERT_FILE, SNI for host names,
// peer and host-name verification), the opening handshake, and message reads and writes.
// Beast lives only in websocket.cpp (ws_frame.cpp borrows its error codes); this header keeps it out
// of the feed modules.
//
// Our own RFC 6455 client on a Beast TCP or TLS stream (Beast's HTTP parser for the upgrade): frames
// are parsed straight out of one read buffer, so a burst of small messages costs one socket read per
// buffer-full rather than one composed operation per message.
//
// Thread-safety: a Connection is used from one strand (the executor its connect ran on).
// At most one read() may be pending; writes and close are serialized inside the connection,
// so a close may be started while a read is pending (the read then completes as Closed).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/url.hpp"

namespace depthwarden::websocket {

// The parts of a relay or LULD URL (the form is read in core, where the options and the settings form
// check it too).
using Url = url::WebSocketUrl;

// Parses "ws://host[:port][/path][?query]" and the "wss" form. Returns nullopt and a reason
// in *error when the URL is not usable.
std::optional<Url> parse_url(std::string_view url, std::string* error = nullptr);

// Percent-encodes every byte outside the unreserved characters (ALPHA DIGIT - . _ ~).
std::string percent_encode(std::string_view text);

// Appends the API key as a query parameter: "?api_key=" when the URL has no "?", otherwise
// "&api_key=". The key is percent-encoded (ordinary keys stay unchanged), so a key cannot
// add parameters or break the URL. Without a key the URL is returned unchanged.
std::string with_api_key(std::string url, const std::optional<std::string>& api_key);

enum class MessageKind : std::uint8_t {
  Text,
  Binary,
  Closed,  // close frame received or the connection ended without one
  Error,   // read failure; see Message::error
};

// One received message. `data` stays valid until the next read() or try_read() on the same connection.
struct Message {
  MessageKind kind = MessageKind::Closed;
  std::string_view data;
  std::error_code error;
};

// How a connection notices a peer that went away without a word (a half-open TCP connection after a
// network drop): a ping frame goes out after `keep_alive` of silence while a read waits, and the read
// fails with "Connection timed out" after `silence_limit`. Time the reader spends away from the socket
// (a full channel downstream) is not silence.
struct Liveness {
  std::chrono::milliseconds keep_alive{2000};
  std::chrono::milliseconds silence_limit{8000};
};

class Connection;

struct ConnectResult {
  std::unique_ptr<Connection> connection;  // null on failure
  std::string error;                       // readable failure text ("Connection refused", ...)
};

class Connection {
 public:
  // Opens a connection on the calling coroutine's executor (use a strand). Never throws;
  // cancellable (the result then carries an error).
  static boost::asio::awaitable<ConnectResult> connect(std::string url);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Dropping a connection closes its socket; a close in progress finishes on its own.
  ~Connection();

  // Reads the next message. Ping frames are answered with a pong carrying the same payload
  // while the read is pending; pong frames are skipped.
  boost::asio::awaitable<Message> read();

  // The next message without waiting, when it is a whole data message already buffered (the usual
  // case inside a burst); false when read() must be used. Same validity rule for `data` as read().
  bool try_read(Message& message);

  // Starts watching the peer as `liveness` says, for the rest of the connection.
  void watch_peer(Liveness liveness);

  // Sends one text message and waits until it is written out.
  boost::asio::awaitable<std::error_code> write_text(std::string_view text);

  // Starts the closing handshake (a close frame without code or reason) if it has not been
  // started, without waiting. Safe while a read or a write is pending.
  void start_close();

  // Starts the closing handshake if needed and waits for it to end. Its outcome is ignored by
  // every caller, so it returns nothing.
  boost::asio::awaitable<void> close();

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace depthwarden::websocket
