#include "feeds/ws/ws_client.hpp"

#include <spdlog/logger.h>

#include <exception>
#include <optional>

#include "core/url.hpp"
#include "feeds/relay.hpp"
#include "feeds/relay_session.hpp"
#include "feeds/ws/websocket.hpp"
#include "log/log.hpp"

namespace depthwarden::ws_client {

namespace asio = boost::asio;
using relay_session::AttemptEnd;
using relay_session::StopState;
using websocket::Connection;
using websocket::MessageKind;

namespace {

constexpr relay_session::Voice k_voice{"depthwarden::ws_client", "WS", relay::k_ws_gap_warning,
                                       "Receiver dropped, closing WS", AttemptEnd::Stop};

// Answers or logs a text message; true for an error reply, which refuses the subscription.
asio::awaitable<bool> handle_text(Connection& connection, std::string_view text,
                                  relay_session::Relay& relay) {
  spdlog::logger& logger = relay.logger();
  switch (relay::read_text_message(text)) {
    case relay::TextMessage::Ping:
      co_await connection.write_text(relay::k_pong_message);  // a failed pong is ignored
      break;
    case relay::TextMessage::Error:
      relay.refused(text);
      co_return true;
    case relay::TextMessage::Status:
      logger.debug("L2 WS status message: {}", log::escape(text));
      break;
    case relay::TextMessage::Other:
      logger.debug("L2 WS unknown text message: {}", log::escape(text));
      break;
    case relay::TextMessage::Undecodable:
      break;
  }
  co_return false;
}

// One subscribed WebSocket connection: binary messages are the relay's documents, text messages its
// keep-alives and notes.
class Link final : public relay_session::Link {
 public:
  Link(Connection& connection, relay_session::Relay& relay, const std::optional<std::string>& api_key)
      : connection_(connection), relay_(relay), api_key_(api_key) {}

  void begin_stop() override {
    relay_.logger().info("L2 WS task: shutdown signal for {}, closing", log::escape(relay_.symbol()));
    connection_.start_close();
  }
  void begin_resync() override { connection_.start_close(); }

  // One wake-up: the next message, then every whole message already buffered (inside a burst no
  // coroutine is needed to get, decode and gather one), then what was gathered goes out.
  asio::awaitable<std::optional<AttemptEnd>> read_step(relay_session::Documents& documents,
                                                       StopState& stop) override {
    websocket::Message message;
    if (!connection_.try_read(message)) message = co_await connection_.read();
    do {
      if (stop.requested()) co_return std::nullopt;
      switch (message.kind) {
        case MessageKind::Binary:
          if (!documents.take(message.data, "Failed to decode msgpack L2 message: {}")) {
            co_await documents.hand_on(stop);
          }
          break;
        case MessageKind::Text:
          // Records that came before are handed on first, so a pong also waits behind a full channel.
          co_await documents.flush(stop);
          if (co_await handle_text(connection_, message.data, relay_)) {
            // Refused: nothing will come on this connection; the next one subscribes again.
            connection_.start_close();
            co_return AttemptEnd::Lost;
          }
          break;
        case MessageKind::Closed:
          if (!stop.requested()) relay_.failure().set("Connection closed by the relay");
          co_return AttemptEnd::Lost;
        case MessageKind::Error:
          log_failure(message.error.message());
          co_return AttemptEnd::Lost;
      }
    } while (connection_.try_read(message));
    co_await documents.flush(stop);
    co_return std::nullopt;
  }

  asio::awaitable<void> finish(const StopState& stop) override {
    if (stop.requested()) co_await connection_.close();  // its failure is ignored
  }

  void log_read_failure(const std::exception& error) override { log_failure(error.what()); }

 private:
  void log_failure(const std::string& text) {
    relay_.logger().error("L2 WS error: {}", log::escape(text));
    relay_.failure().set(log::mask_secret(text, api_key_));
  }

  Connection& connection_;
  relay_session::Relay& relay_;
  const std::optional<std::string>& api_key_;
};

// The health line's endpoint: "ws 127.0.0.1:8080" (the scheme's word and the host and port only, so no
// key in the query can show).
std::string endpoint_text(const std::string& url) {
  const auto parsed = url::parse_websocket(url);
  if (!parsed) return "ws";
  const std::string host =
      parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
  return fmt::format("{} {}:{}", parsed->tls ? "wss" : "ws", host, parsed->port);
}

// Connects, subscribes and streams one connection.
class Client {
 public:
  Client(std::string url, std::optional<std::string> api_key, websocket::Liveness liveness)
      : url_(std::move(url)), api_key_(std::move(api_key)), liveness_(liveness) {}

  asio::awaitable<AttemptEnd> attempt(relay_session::Relay& relay) {
    spdlog::logger& logger = relay.logger();
    relay.set_endpoint(endpoint_text(url_));
    const std::string symbol = log::escape(relay.symbol());
    auto result = co_await reconnecting_feed::unless_changed(relay.shutdown(), Connection::connect(url_));
    if (!result) {
      logger.info("L2 WS task: shutdown during connect for {}", symbol);
      co_return AttemptEnd::Stop;
    }
    if (!result->connection) {
      logger.warn("L2 WS connect failed ({}): {}", log::mask_api_key(url_), log::escape(result->error));
      // The reason names the URL that failed (its key masked).
      relay.failure().set(fmt::format("Cannot connect to {}: {}",
                                      log::mask_secret(log::mask_api_key(url_), api_key_),
                                      log::mask_secret(result->error, api_key_)));
      co_return AttemptEnd::Lost;
    }
    Connection& connection = *result->connection;
    if (auto ec = co_await connection.write_text(relay::subscribe_message(relay.symbol()))) {
      logger.warn("L2 WS subscribe send failed: {}", log::escape(ec.message()));
      relay.failure().set(ec.message());
      // No disconnect line on this path: wait here, then start over.
      if (co_await async::sleep_unless_changed(relay.shutdown(), relay.reconnect_delay()))
        co_return AttemptEnd::Stop;
      co_return AttemptEnd::Retry;
    }
    relay.subscribed();
    logger.info("L2 WS connected, subscribed to {}", symbol);
    connection.watch_peer(liveness_);
    Link link(connection, relay, api_key_);
    co_return co_await relay.stream(link);
  }

 private:
  std::string url_;  // with the API key
  std::optional<std::string> api_key_;
  websocket::Liveness liveness_;
};

}  // namespace

feed::FeedStart subscribe(asio::any_io_executor ex, std::string url, std::string symbol,
                          std::optional<std::string> api_key, async::WatchReceiver<bool> shutdown,
                          std::chrono::steady_clock::duration reconnect_delay, websocket::Liveness liveness,
                          bool resync_on_gaps) {
  std::string full_url = websocket::with_api_key(std::move(url), api_key);
  return relay_session::start(ex, std::move(symbol), std::move(shutdown), reconnect_delay, k_voice,
                              Client(std::move(full_url), std::move(api_key), liveness), resync_on_gaps);
}

}  // namespace depthwarden::ws_client
