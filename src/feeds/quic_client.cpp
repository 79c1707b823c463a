/*
 * Keeps a relay feed running over QUIC: connect, authenticate, subscribe, then decode documents
 * and pass them to the feed channels until the connection fails, the consumer goes or shutdown is
 * signalled. subscribe hands a QuicFeed to the shared feed_task skeleton; an attempt opens one
 * Connection, exchanges JSON lines on the control stream and then lets feed_task::stream drive a
 * Session made for that connection. Datagrams and single-document streams meet in the same decode
 * and dispatch path. The connected flag and the failure text are shared with the Subscription the
 * caller keeps.
 */
#include "feeds/quic_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <spdlog/logger.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/l2_decode.hpp"
#include "feeds/feed_task.hpp"
#include "feeds/quic_connection.hpp"
#include "feeds/quic_reader.hpp"
#include "feeds/relay.hpp"
#include "log/log.hpp"

namespace depthwarden::quic_client {

namespace asio = boost::asio;
using asio::ip::udp;
using feed_task::AttemptEnd;

namespace {

// The reference is looked up on the first call and reused afterwards; initialising a
// function-local static is thread-safe.
spdlog::logger& logger() {
  static spdlog::logger& instance = log::logger("depthwarden::quic_client");
  return instance;
}

// Digits only, as a literal socket address writes its port.
std::optional<std::uint16_t> literal_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after every digit, so value is at most 65535 before the next one and at most 655359
    // after it, far from overflowing 32 bits.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<udp::endpoint> literal_socket_address(std::string_view rest) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:4433" splits
  // into "[::1]" and "4433".
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = literal_port(rest.substr(colon + 1));
  if (!port) return std::nullopt;
  const std::string_view host = rest.substr(0, colon);
  // IPv6 counts as a literal only in brackets. Without them the host is tried as IPv4 alone, so
  // "::1:4433" is not a literal here.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string text(host.substr(1, host.size() - 2));
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6, bytes.size());
    return udp::endpoint(asio::ip::address_v6(bytes), *port);
  }
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
  // inet_pton writes network byte order, while address_v4 takes its number in host order.
  return udp::endpoint(asio::ip::address_v4(ntohl(v4.s_addr)), *port);
}

// The port after the host: decimal 0..65535 with an optional leading "+"; the reason when it is not.
std::optional<std::uint16_t> parse_port(std::string_view text, std::string& reason) {
  if (text.empty()) {
    reason = "cannot parse integer from empty string";
    return std::nullopt;
  }
  std::string_view digits = text;
  // Just one plus is taken off: "+443" gives 443, while "++443" fails at the second plus as an
  // invalid digit.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) {
    reason = "invalid digit found in string";
    return std::nullopt;
  }
  std::uint32_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      reason = "invalid digit found in string";
      return std::nullopt;
    }
    // Once the number is too large it stops growing, so it cannot wrap, but the scan goes on: a
    // bad character further along decides the reason. "99999" is too large, "99999x" is an invalid
    // digit.
    if (!too_large) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      too_large = value > 65535;
    }
  }
  if (too_large) {
    reason = "number too large to fit in target type";
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Takes bare addresses only: "::1" is IP text, "[::1]" is not.
bool is_ip_text(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// One connection's receive side, run by the shared reconnecting-feed skeleton.
class Session {
 public:
  Session(Connection& connection, feed::FeedSenders& senders, async::WatchReceiver<bool>& shutdown,
          const std::string& symbol)
      : connection_(connection), dispatcher_(senders, symbol, &logger()), shutdown_(shutdown), symbol_(symbol) {}

  // The rows of an earlier connection are void once this one delivers.
  void start_new_book() { dispatcher_.start_new_book(); }

  // Set when the connection failed: the attempt's error text.
  const std::optional<std::string>& error() const { return error_; }

  // Reports the shutdown signal alone; a consumer that has gone is noticed when rows are sent and
  // recorded through consumer_gone.
  std::optional<AttemptEnd> stop_wanted() const {
    if (async::stop_requested(shutdown_)) return AttemptEnd::Stop;
    return std::nullopt;
  }

  void begin_stop(AttemptEnd) {
    logger().info("L2 QUIC: shutdown signal for {}", symbol_);
    connection_.interrupt();
    connection_.close(0, "shutdown");
  }

  // Handles up to k_step_batch items and returns nullopt, which leaves the attempt open; only a
  // failed connection ends it from here, with Lost. The first item is taken without waiting when
  // one is buffered. Otherwise the gathered rows are flushed before the wait, or they would be
  // held back for as long as the network stays quiet.
  asio::awaitable<std::optional<AttemptEnd>> read_step(feed_task::StopState& stop) {
    Incoming incoming;
    if (!connection_.try_next(incoming)) {
      // What was gathered goes out before a wait for the network.
      if (co_await dispatcher_.flush()) consumer_gone(stop);
      // The flush may have found the consumer gone, or a stop may have been requested while it was
      // suspended; waiting for another item would then only delay the end.
      if (stop.requested()) co_return std::nullopt;
      incoming = co_await connection_.next();
    }
    // A bounded run of what is already buffered per step, so the shutdown signal is looked at often.
    for (int handled = 1;; ++handled) {
      switch (incoming.kind) {
        case Incoming::Kind::Interrupted:
          co_return std::nullopt;
        case Incoming::Kind::Failed:
          // Kept in error_ as well as logged, because connect_and_run reads it after the stream
          // ends and returns it as the attempt's failure.
          error_ = fmt::format("QUIC datagram read error: {}", log::escape(incoming.error));
          logger().error("{}", *error_);
          co_return AttemptEnd::Lost;
        case Incoming::Kind::Datagram:
          co_await handle_document(incoming.data, "Failed to decode QUIC datagram: {}", stop);
          break;
        case Incoming::Kind::Stream:
          co_await read_stream(incoming.stream_id, stop);
          break;
      }
      // The order matters: try_next takes an item out of the connection, so it comes last. Asked
      // earlier, it could remove an item that the stop or the batch limit then leaves unhandled.
      if (stop.requested() || handled >= k_step_batch || !connection_.try_next(incoming)) break;
    }
    co_return std::nullopt;
  }

  // Flushes rows still gathered, whatever ended the run. A shutdown has been closed by begin_stop
  // with its own reason, so only a stop for another cause closes the connection here.
  asio::awaitable<void> finish(const feed_task::StopState& stop) {
    if (dispatcher_.has_pending()) co_await dispatcher_.flush();
    // The run's consumer is gone: end the connection the way a dropped connection ends.
    if (stop.requested() && stop.reason() != AttemptEnd::Stop) connection_.close(0, "");
  }

  // Gives an exception the same text as a failed read, so the attempt ends with an error rather
  // than as a clean disconnect.
  void log_read_failure(const std::exception& error) {
    error_ = fmt::format("QUIC datagram read error: {}", log::escape(error.what()));
    logger().error("{}", *error_);
  }

 private:
  static constexpr int k_step_batch = 256;

  void consumer_gone(feed_task::StopState& stop) {
    if (stop.request(AttemptEnd::Lost)) logger().debug("Receiver dropped, closing QUIC connection");
  }

  // Decodes one document and routes its message. A document that fails to decode is logged and
  // skipped: the connection goes on and last_seq_ stays as it was. The shared envelope_ is
  // overwritten by each call, so a call has to finish before the next document is decoded; the
  // callers ensure this by awaiting it.
  asio::awaitable<void> handle_document(std::string_view document, fmt::format_string<std::string> decode_failed,
                                        feed_task::StopState& stop) {
    if (auto failure = l2_types::decode_into(document, envelope_)) {
      logger().debug(decode_failed, log::escape(failure->text()));
      co_return;
    }
    track_sequence(envelope_.seq, last_seq_);
    // A gathered message waits in the dispatcher for a later flush; one that gather declines is
    // sent now, and that send can reveal that the consumer is gone.
    if (dispatcher_.gather(envelope_.message)) co_return;
    if (co_await dispatcher_.dispatch(envelope_.message)) consumer_gone(stop);
  }

  // One length-prefixed document; the stream is dropped afterwards whatever happened.
  asio::awaitable<void> read_stream(std::int64_t id, feed_task::StopState& stop) {
    // The reader keeps its state between chunks, so the length prefix and the payload may be split
    // at any byte.
    FrameReader reader;
    for (;;) {
      auto chunk = co_await connection_.read(id);
      if (chunk.kind != StreamChunk::Kind::Data) break;  // ended early, reset, lost or interrupted
      connection_.consume(id, reader.feed(chunk.data));
      if (reader.state() == FrameReader::State::TooLarge) {
        logger().warn("QUIC reliable stream payload too large: {} bytes", reader.length());
        break;
      }
      if (reader.state() == FrameReader::State::Done) {
        // The stream is given up before the document is handled, as dispatching may suspend; the
        // payload is taken from the local reader, which lives until this coroutine returns.
        connection_.drop_stream(id, true);
        co_await handle_document(reader.payload(), "Failed to decode QUIC stream payload: {}", stop);
        co_return;
      }
    }
    // Reached by every break above: a stream that ended before its document was complete, or one
    // that announced too large a payload.
    connection_.drop_stream(id);
  }

  // The connection, the shutdown signal and the symbol are held by reference and must outlive the
  // session; connect_and_run and its QuicFeed own them.
  Connection& connection_;
  feed::Dispatcher dispatcher_;
  async::WatchReceiver<bool>& shutdown_;
  const std::string& symbol_;
  l2_types::L2Envelope envelope_;  // every document of the connection is decoded into this one
  // Starts at 0 with each session, so numbers are not compared across connections; datagrams and
  // streams share it.
  std::uint64_t last_seq_ = 0;
  std::optional<std::string> error_;
};

// The key, when the relay echoes it, never reaches the log.
std::string without_key(std::string text, const std::optional<std::string>& api_key) {
  // An empty key has to leave here, because find would match it at every position.
  if (!api_key || api_key->empty()) return text;
  // The search resumes after the three asterisks just written. With the key "*", "a*b" becomes
  // "a***b" and the search goes on at index 4; starting again at index 1 would find the
  // replacement forever.
  for (auto at = text.find(*api_key); at != std::string::npos; at = text.find(*api_key, at + 3)) {
    text.replace(at, api_key->size(), "***");
  }
  return text;
}

// What outlasts a single connection: the settings, the channel senders and the state shown to the
// caller. The object is moved into the spawned task, so the flag and the failure text sit behind
// shared pointers that stay valid wherever the object goes.
class QuicFeed {
 public:
  QuicFeed(std::string url, std::string symbol, std::optional<std::string> api_key,
           async::WatchReceiver<bool> shutdown, feed::FeedSenders senders, Tuning tuning)
      : url_(std::move(url)),
        symbol_(std::move(symbol)),
        api_key_(std::move(api_key)),
        shutdown_(std::move(shutdown)),
        connected_(std::make_shared<std::atomic<bool>>(false)),
        failure_(std::make_shared<feed::Locked<std::string>>()),
        senders_(std::move(senders)),
        tuning_(tuning) {}

  std::shared_ptr<std::atomic<bool>> connected_flag() const { return connected_; }
  std::shared_ptr<feed::Locked<std::string>> failure_text() const { return failure_; }

  async::WatchReceiver<bool>& shutdown() { return shutdown_; }
  std::atomic<bool>& connected() { return *connected_; }
  std::chrono::steady_clock::duration reconnect_delay() const { return tuning_.reconnect_delay; }

  // Runs one connection and returns Lost however it ended, even on shutdown. The signal is read
  // here only to choose the text: a clean end during shutdown leaves the failure text untouched.
  asio::awaitable<AttemptEnd> attempt() {
    // The screen's text first: whoever reads the log line finds the failure already set.
    if (auto error = co_await connect_and_run()) {
      failure_->set(*error);
      logger().warn("L2 QUIC connection error for {}: {}", symbol_, *error);
    } else {
      if (!async::stop_requested(shutdown_)) failure_->set("Connection closed by the relay");
      logger().info("L2 QUIC: clean disconnect for {}", symbol_);
    }
    co_return AttemptEnd::Lost;
  }

  void log_stop_before_connect() { logger().info("L2 QUIC task: shutdown before connect for {}", symbol_); }
  void log_disconnect() { logger().info("L2 QUIC disconnected for {}, reconnecting in 3s...", symbol_); }
  void log_task_failure(const std::exception& error) {
    logger().error("L2 QUIC task failed: {}", log::escape(error.what()));
  }

 private:
  // One connection attempt: nullopt when it ended cleanly, otherwise the error text.
  asio::awaitable<std::optional<std::string>> connect_and_run() {
    std::string error;
    auto target = parse_quic_url(url_, error);
    if (!target) co_return log::escape(error);
    auto connecting =
        co_await feed_task::unless_changed(shutdown_, Connection::connect(*target, tuning_.liveness));
    if (!connecting) co_return std::nullopt;  // the signal changed during the handshake
    if (!connecting->connection) co_return log::escape(connecting->error);
    Connection& connection = *connecting->connection;
    logger().info("L2 QUIC: connected to {}",
                  log::host_port(target->address.address().to_string(), target->address.port()));

    connection.send_control(auth_line(api_key_));
    // The relay may never answer: the signal is watched here too, so a stop does not wait for the
    // idle time-out.
    auto response = co_await feed_task::unless_changed(shutdown_, read_response(connection));
    if (!response) co_return std::nullopt;
    if (!response->first) co_return without_key(log::escape(response->second), api_key_);
    const std::string& line = response->second;
    // A plain text search, not a JSON parse: a line such as {"status":"ok"} passes because it
    // holds the quoted word, and {"status":"error"} fails.
    if (line.find("\"ok\"") == std::string::npos)
      co_return without_key(fmt::format("QUIC auth failed: {}", log::escape(line)), api_key_);

    // Sent only after the relay accepted the key. No answer to it is awaited: the old failure is
    // cleared and the feed counts as connected right away.
    connection.send_control(subscribe_line(symbol_));
    failure_->set({});
    connected_->store(true);
    logger().info("L2 QUIC: authenticated and subscribed to {}", symbol_);
    Session session(connection, senders_, shutdown_, symbol_);
    // The first subscribed connection starts as it is; each later one voids the earlier rows. The
    // flag is set before streaming, so a connection that breaks midway counts too.
    if (subscribed_before_) session.start_new_book();
    subscribed_before_ = true;
    co_await feed_task::stream(session, shutdown_);
    // Only a failed read sets this; a shutdown or a departed consumer ends as a clean disconnect.
    if (session.error()) co_return *session.error();
    co_return std::nullopt;
  }

  // The response line (true), or the failure text (false).
  static asio::awaitable<std::pair<bool, std::string>> read_response(Connection& connection) {
    // Collects chunks until a line feed arrives, since the answer may come in pieces. The id -1
    // selects the control stream for both read and consume.
    LineReader reader;
    for (;;) {
      auto chunk = co_await connection.read(-1);
      if (chunk.kind == StreamChunk::Kind::Ended)
        co_return std::pair{false, std::string("read_line failed: the stream ended before a line feed")};
      if (chunk.kind != StreamChunk::Kind::Data)
        co_return std::pair{false, fmt::format("read_line failed: {}", chunk.error)};
      connection.consume(-1, reader.feed(chunk.data));
      if (reader.state() == LineReader::State::TooLarge) co_return std::pair{false, std::string("Response too large")};
      if (reader.state() == LineReader::State::Done) {
        // Invalid UTF-8 is turned into a failure, so a line returned with true is valid text.
        if (auto invalid = utf8_error(reader.line())) co_return std::pair{false, *invalid};
        co_return std::pair{true, reader.line()};
      }
    }
  }

  std::string url_;
  std::string symbol_;
  std::optional<std::string> api_key_;
  async::WatchReceiver<bool> shutdown_;
  std::shared_ptr<std::atomic<bool>> connected_;
  std::shared_ptr<feed::Locked<std::string>> failure_;
  feed::FeedSenders senders_;
  bool subscribed_before_ = false;  // an earlier connection of this run delivered rows
  Tuning tuning_;
};

}  // namespace

// Checks in order of cost: the scheme, a literal address, the presence of a port, the port's
// value, and the resolver last, so a malformed URL is reported without a lookup.
std::optional<Target> parse_quic_url(std::string_view url, std::string& error) {
  constexpr std::string_view scheme = "quic://";
  if (!url.starts_with(scheme)) {
    error = "QUIC URL must start with quic://";
    return std::nullopt;
  }
  const std::string_view rest = url.substr(scheme.size());
  if (auto literal = literal_socket_address(rest)) return Target{*literal, literal->address().to_string(), true};

  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    error = fmt::format("QUIC URL must include port: {}", rest);
    return std::nullopt;
  }
  const std::string host(rest.substr(0, colon));
  const std::string_view port_text = rest.substr(colon + 1);
  std::string reason;
  const auto port = parse_port(port_text, reason);
  if (!port) {
    error = fmt::format("Invalid port '{}': {}", port_text, reason);
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rv = getaddrinfo(host.c_str(), nullptr, &hints, &found); rv != 0) {
    error = fmt::format("DNS resolution failed for '{}': {}", host,
                        rv == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rv));
    return std::nullopt;
  }
  // Frees the resolver's list on every return below, so the address must be copied out of it
  // before then.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  if (!found) {
    error = fmt::format("No addresses found for '{}'", host);
    return std::nullopt;
  }
  udp::endpoint address;
  if (found->ai_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, found->ai_addr, sizeof v6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    address = udp::endpoint(asio::ip::address_v6(bytes, v6.sin6_scope_id), *port);
  } else {
    sockaddr_in v4{};
    std::memcpy(&v4, found->ai_addr, sizeof v4);
    address = udp::endpoint(asio::ip::address_v4(ntohl(v4.sin_addr.s_addr)), *port);
  }
  return Target{address, host, is_ip_text(host)};
}

// Without a key the relay gets {"action":"auth","api_key":""}. The ordered type keeps "action"
// first, and the indent of -1 puts everything on one line. Line feeds inside a value are escaped,
// so the one appended is the only one and ends the message. Invalid UTF-8 is replaced instead of
// making dump throw.
std::string auth_line(const std::optional<std::string>& api_key) {
  nlohmann::ordered_json line{{"action", "auth"}, {"api_key", api_key.value_or("")}};
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Built like auth_line, so quotes or line feeds in the symbol are escaped and cannot end the line
// early.
std::string subscribe_line(std::string_view symbol) {
  nlohmann::ordered_json line{{"action", "subscribe"}, {"symbol", symbol}};
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void track_sequence(std::uint64_t seq, std::uint64_t& last_seq) {
  relay::track_sequence(seq, last_seq, relay::k_quic_gap_warning, logger());
}

// Returns at once with the receiving ends, while connecting happens in the spawned task. The flag
// and the failure text must be fetched before the feed is moved into spawn, as the move leaves its
// pointers empty.
Subscription subscribe(asio::any_io_executor ex, std::string url, std::string symbol,
                       std::optional<std::string> api_key, async::WatchReceiver<bool> shutdown, Tuning tuning) {
  auto [senders, receivers] = feed::make_feed_channels();
  QuicFeed feed(std::move(url), std::move(symbol), std::move(api_key), std::move(shutdown), std::move(senders),
                tuning);
  auto connected = feed.connected_flag();
  auto failure = feed.failure_text();
  feed_task::spawn(ex, std::move(feed));
  return Subscription{std::move(receivers), std::move(connected), std::move(failure)};
}

}  // namespace depthwarden::quic_client
