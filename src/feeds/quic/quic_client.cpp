#include "feeds/quic/quic_client.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "feeds/quic/quic_connection.hpp"
#include "feeds/quic/quic_reader.hpp"
#include "feeds/quic/quic_url.hpp"
#include "feeds/relay.hpp"
#include "feeds/relay_session.hpp"
#include "log/log.hpp"

namespace depthwarden::quic_client {

namespace asio = boost::asio;
using relay_session::AttemptEnd;
using relay_session::StopState;

namespace {

// A gone consumer ends only the connection, the way a dropped connection ends.
constexpr relay_session::Voice k_voice{"depthwarden::quic_client", "QUIC", relay::k_quic_gap_warning,
                                       "Receiver dropped, closing QUIC connection", AttemptEnd::Lost};

// One subscribed QUIC connection: documents arrive as datagrams and as length-prefixed relay-opened
// streams.
class Link final : public relay_session::Link {
 public:
  Link(Connection& connection, relay_session::Relay& relay)
      : connection_(connection), relay_(relay), logger_(relay.logger()), symbol_(relay.symbol()) {}

  // Set when the receive side failed: the attempt's error text.
  const std::optional<std::string>& receive_failure() const { return receive_failure_; }

  void begin_stop() override {
    logger_.info("L2 QUIC: shutdown signal for {}", log::escape(symbol_));
    connection_.interrupt();
    connection_.close(0, "shutdown");
  }
  void begin_resync() override {
    connection_.interrupt();
    connection_.close(0, "resync");
  }

  asio::awaitable<std::optional<AttemptEnd>> read_step(relay_session::Documents& documents,
                                                       StopState& stop) override {
    Incoming incoming;
    if (!connection_.try_next(incoming)) {
      // What was gathered goes out before a wait for the network.
      co_await documents.flush(stop);
      if (stop.requested()) co_return std::nullopt;
      incoming = co_await connection_.next();
    }
    // A bounded run of what is already buffered per step, so the shutdown signal is looked at often.
    for (int handled = 1;; ++handled) {
      switch (incoming.kind) {
        case Incoming::Kind::Interrupted:
          co_return std::nullopt;
        case Incoming::Kind::Failed:
          if (!co_await take_refusal()) note_receive_failure(incoming.error);
          co_return AttemptEnd::Lost;
        case Incoming::Kind::Datagram:
          if (!documents.take(incoming.data, "Failed to decode QUIC datagram: {}"))
            co_await documents.hand_on(stop);
          break;
        case Incoming::Kind::Stream:
          co_await read_stream(incoming.stream_id, documents, stop);
          break;
      }
      if (stop.requested() || handled >= k_step_batch || !connection_.try_next(incoming)) break;
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> finish(const StopState& stop) override {
    // The run's consumer is gone: end the connection the way a dropped connection ends.
    if (stop.requested() && stop.reason() != AttemptEnd::Stop) connection_.close(0, "");
    co_return;
  }

  void log_read_failure(const std::exception& error) override { note_receive_failure(error.what()); }

 private:
  static constexpr int k_step_batch = 256;

  // Any failure of the receive side (a datagram, a stream or the connection) carries the log's one text.
  void note_receive_failure(std::string_view cause) {
    receive_failure_ = fmt::format("QUIC datagram read error: {}", log::escape(cause));
    logger_.error("{}", *receive_failure_);
  }

  // A relay that refuses the subscription says why in a line on the control stream, then ends the
  // connection. Read once the connection is over, when the control stream's bytes are all in and
  // reading them never waits: true when a line was an error reply (the attempt's error text is then
  // the refusal).
  asio::awaitable<bool> take_refusal() {
    LineReader reader;
    for (;;) {
      const auto chunk = co_await connection_.read(-1);
      if (chunk.kind != StreamChunk::Kind::Data) co_return false;
      connection_.consume(-1, reader.feed(chunk.data));
      if (reader.state() == LineReader::State::TooLarge) co_return false;
      if (reader.state() != LineReader::State::Done) continue;
      const std::string& line = reader.line();
      if (relay::read_text_message(line) == relay::TextMessage::Error) {
        relay_.refused(line);
        receive_failure_ = relay::refusal_text(symbol_, relay::error_reason(line));
        co_return true;
      }
      reader = LineReader{};  // another note of the relay's: the next line
    }
  }

  // One length-prefixed document; the stream is dropped afterwards whatever happened.
  asio::awaitable<void> read_stream(std::int64_t id, relay_session::Documents& documents, StopState& stop) {
    FrameReader reader;
    for (;;) {
      auto chunk = co_await connection_.read(id);
      if (chunk.kind != StreamChunk::Kind::Data) break;  // ended early, reset, lost or interrupted
      connection_.consume(id, reader.feed(chunk.data));
      if (reader.state() == FrameReader::State::TooLarge) {
        logger_.warn("QUIC reliable stream payload too large: {} bytes", reader.length());
        break;
      }
      if (reader.state() == FrameReader::State::Done) {
        connection_.drop_stream(id, true);
        if (!documents.take(reader.payload(), "Failed to decode QUIC stream payload: {}")) {
          co_await documents.hand_on(stop);
        }
        co_return;
      }
    }
    connection_.drop_stream(id);
  }

  Connection& connection_;
  relay_session::Relay& relay_;
  spdlog::logger& logger_;
  const std::string& symbol_;
  std::optional<std::string> receive_failure_;
};

// Connects, authenticates, subscribes and streams one connection.
class Client {
 public:
  Client(std::string url, std::optional<std::string> api_key, Liveness liveness)
      : url_(std::move(url)), api_key_(std::move(api_key)), liveness_(liveness) {}

  asio::awaitable<AttemptEnd> attempt(relay_session::Relay& relay) {
    const std::string symbol = log::escape(relay.symbol());
    // The screen's text first: whoever reads the log line finds the failure already set.
    relay.set_endpoint(fmt::format("quic {}", url_.substr(std::min(url_.size(), url_.find("://") + 3))));
    auto error = co_await connect_and_run(relay);
    // A connection ended for a fresh book: at once, without the disconnect line or the wait.
    if (stream_end_ == AttemptEnd::Retry) co_return AttemptEnd::Retry;
    if (error) {
      // A connection that never came up: the screen's reason names the URL that failed.
      relay.failure().set(connect_failed_ ? fmt::format("Cannot connect to {}: {}", log::escape(url_), *error)
                                          : *error);
      relay.logger().warn("L2 QUIC connection error for {}: {}", symbol, *error);
    } else {
      if (!async::stop_requested(relay.shutdown())) relay.failure().set("Connection closed by the relay");
      relay.logger().info("L2 QUIC: clean disconnect for {}", symbol);
    }
    co_return AttemptEnd::Lost;
  }

 private:
  // One connection attempt: nullopt when it ended cleanly, otherwise the error text.
  asio::awaitable<std::optional<std::string>> connect_and_run(relay_session::Relay& relay) {
    std::string error;
    connect_failed_ = false;
    stream_end_.reset();
    auto target = parse_quic_url(url_, error);
    if (!target) co_return log::escape(error);
    auto connecting =
        co_await reconnecting_feed::unless_changed(relay.shutdown(), Connection::connect(*target, liveness_));
    if (!connecting) co_return std::nullopt;  // the signal changed during the handshake
    connect_failed_ = !connecting->connection;
    if (connect_failed_) co_return log::escape(connecting->error);
    Connection& connection = *connecting->connection;
    relay.logger().info("L2 QUIC: connected to {}",
                        log::host_port(target->address.address().to_string(), target->address.port()));

    connection.send_control(auth_line(api_key_));
    // The relay may never answer: the signal is watched here too, so a stop does not wait for the
    // idle time-out.
    auto response = co_await reconnecting_feed::unless_changed(relay.shutdown(), read_response(connection));
    if (!response) co_return std::nullopt;
    // The key, when the relay echoes it, never reaches the log.
    if (!response->first) co_return log::mask_secret(response->second, api_key_);
    const std::string& line = response->second;
    if (line.find("\"ok\"") == std::string::npos)
      co_return log::mask_secret(fmt::format("QUIC auth failed: {}", line), api_key_);

    connection.send_control(subscribe_line(relay.symbol()));
    relay.subscribed();
    relay.logger().info("L2 QUIC: authenticated and subscribed to {}", log::escape(relay.symbol()));
    Link link(connection, relay);
    stream_end_ = co_await relay.stream(link);
    co_return link.receive_failure();
  }

  // The response line (true), or the failure text (false).
  static asio::awaitable<std::pair<bool, std::string>> read_response(Connection& connection) {
    LineReader reader;
    for (;;) {
      auto chunk = co_await connection.read(-1);
      if (chunk.kind == StreamChunk::Kind::Ended)
        co_return std::pair{false, std::string("read_line failed: the stream ended before a line feed")};
      if (chunk.kind != StreamChunk::Kind::Data)
        co_return std::pair{false, fmt::format("read_line failed: {}", chunk.error)};
      connection.consume(-1, reader.feed(chunk.data));
      if (reader.state() == LineReader::State::TooLarge)
        co_return std::pair{false, std::string("Response too large")};
      if (reader.state() == LineReader::State::Done) {
        if (auto invalid = utf8_error(reader.line())) co_return std::pair{false, *invalid};
        co_return std::pair{true, reader.line()};
      }
    }
  }

  std::string url_;
  std::optional<std::string> api_key_;
  Liveness liveness_;
  bool connect_failed_ = false;  // the last attempt ended before a connection came up
  std::optional<AttemptEnd> stream_end_;  // how the last attempt's stream ended, when it streamed
};

}  // namespace

std::string auth_line(const std::optional<std::string>& api_key) {
  nlohmann::ordered_json line{{"action", "auth"}, {"api_key", api_key.value_or("")}};
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string subscribe_line(std::string_view symbol) {
  nlohmann::ordered_json line{{"action", "subscribe"}, {"symbol", symbol}};
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

feed::FeedStart subscribe(asio::any_io_executor ex, std::string url, std::string symbol,
                          std::optional<std::string> api_key, async::WatchReceiver<bool> shutdown,
                          Tuning tuning) {
  return relay_session::start(ex, std::move(symbol), std::move(shutdown), tuning.reconnect_delay, k_voice,
                              Client(std::move(url), std::move(api_key), tuning.liveness),
                              tuning.resync_on_gaps);
}

}  // namespace depthwarden::quic_client
