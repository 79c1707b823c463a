#include "feeds/ws_client.hpp"

#include <spdlog/logger.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/l2_decode.hpp"
#include "feeds/feed_task.hpp"
#include "feeds/relay.hpp"
#include "feeds/websocket.hpp"
#include "log/log.hpp"

namespace depthwarden::ws_client {

namespace asio = boost::asio;
using feed_task::AttemptEnd;
using feed_task::StopState;
using websocket::Connection;
using websocket::MessageKind;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::logger("depthwarden::ws_client");
  return instance;
}

struct Settings {
  std::string url;  // with the API key
  std::string symbol;
  std::optional<std::string> api_key;
  std::chrono::steady_clock::duration reconnect_delay;
};

asio::awaitable<void> handle_text(Connection& connection, std::string_view text) {
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) co_return;
  const nlohmann::json* type = nullptr;
  if (document.is_object()) {
    if (auto it = document.find("type"); it != document.end() && it->is_string()) type = &*it;
  }
  if (type && *type == "Ping") {
    co_await connection.write_text(relay::k_pong_message);  // a failed pong is ignored
  } else if (type && *type == "status") {
    logger().debug("L2 WS status message: {}", log::escape(text));
  } else {
    logger().debug("L2 WS unknown text message: {}", log::escape(text));
  }
}

// The read side of one relay connection: decodes every document into one envelope, checks its
// sequence and hands its records on, depth updates gathered per wake-up.
class Session {
 public:
  Session(const Settings& settings, async::WatchReceiver<bool>& shutdown, feed::FeedSenders& senders,
          Connection& connection, feed::Locked<std::string>& failure)
      : settings_(settings),
        shutdown_(shutdown),
        connection_(connection),
        failure_(failure),
        dispatcher_(senders, settings.symbol, &logger()) {}

  // The rows of an earlier connection are void once this one delivers.
  void start_new_book() { dispatcher_.start_new_book(); }

  std::optional<AttemptEnd> stop_wanted() const {
    if (async::stop_requested(shutdown_)) return AttemptEnd::Stop;
    return std::nullopt;  // a change back to false keeps the connection
  }

  void begin_stop(AttemptEnd) {
    logger().info("L2 WS task: shutdown signal for {}, closing", log::escape(settings_.symbol));
    connection_.start_close();
  }

  // One wake-up: the next message, then every whole message already buffered (inside a burst no
  // coroutine is needed to get, decode and gather one), then what was gathered goes out.
  asio::awaitable<std::optional<AttemptEnd>> read_step(StopState& stop) {
    websocket::Message message;
    if (!connection_.try_read(message)) message = co_await connection_.read();
    do {
      if (stop.requested()) co_return std::nullopt;
      switch (message.kind) {
        case MessageKind::Binary:
          if (!decode(message) || dispatcher_.gather(envelope_.message)) break;
          if (co_await dispatcher_.dispatch(envelope_.message)) consumer_gone(stop);
          break;
        case MessageKind::Text:
          // Records that came before are handed on first, so a pong also waits behind a full channel.
          if (co_await dispatcher_.flush()) consumer_gone(stop);
          co_await handle_text(connection_, message.data);
          break;
        case MessageKind::Closed:
          if (!stop.requested()) failure_.set("Connection closed by the relay");
          co_return AttemptEnd::Lost;
        case MessageKind::Error:
          logger().error("L2 WS error: {}", log::escape(message.error.message()));
          failure_.set(log::mask_secret(message.error.message(), settings_.api_key));
          co_return AttemptEnd::Lost;
      }
    } while (connection_.try_read(message));
    // What was gathered goes out before a read that would wait for the network.
    if (dispatcher_.has_pending() && co_await dispatcher_.flush()) consumer_gone(stop);
    co_return std::nullopt;
  }

  asio::awaitable<void> finish(const StopState& stop) {
    if (dispatcher_.has_pending()) co_await dispatcher_.flush();  // nothing received is left behind
    if (stop.requested()) co_await connection_.close();            // its failure is ignored
  }

  void log_read_failure(const std::exception& error) {
    logger().error("L2 WS error: {}", log::escape(error.what()));
    failure_.set(log::mask_secret(error.what(), settings_.api_key));
  }

 private:
  // Decodes into the reused envelope and checks the sequence; false (logged) when it does not decode.
  bool decode(const websocket::Message& message) {
    if (auto error = l2_types::decode_into(message.data, envelope_)) {
      logger().debug("Failed to decode msgpack L2 message: {}", log::escape(error->text()));
      return false;
    }
    track_sequence(envelope_.seq, last_seq_);
    return true;
  }

  static void consumer_gone(StopState& stop) {
    if (stop.request(AttemptEnd::Stop)) logger().debug("Receiver dropped, closing WS");
  }

  const Settings& settings_;
  async::WatchReceiver<bool>& shutdown_;
  Connection& connection_;
  feed::Locked<std::string>& failure_;
  feed::Dispatcher dispatcher_;
  l2_types::L2Envelope envelope_;  // every document is decoded into this one
  std::uint64_t last_seq_ = 0;     // per connection: a new subscription never reports a gap
};

class Task {
 public:
  Task(Settings settings, async::WatchReceiver<bool> shutdown, std::shared_ptr<std::atomic<bool>> connected,
       std::shared_ptr<feed::Locked<std::string>> failure, feed::FeedSenders senders)
      : settings_(std::move(settings)),
        shutdown_(std::move(shutdown)),
        connected_(std::move(connected)),
        failure_(std::move(failure)),
        senders_(std::move(senders)) {}

  async::WatchReceiver<bool>& shutdown() { return shutdown_; }
  std::atomic<bool>& connected() { return *connected_; }
  std::chrono::steady_clock::duration reconnect_delay() const { return settings_.reconnect_delay; }

  void log_stop_before_connect() {
    logger().info("L2 WS task: shutdown before connect for {}", log::escape(settings_.symbol));
  }
  void log_disconnect() {
    logger().info("L2 WS disconnected for {}, reconnecting in 5s...", log::escape(settings_.symbol));
  }
  void log_task_failure(const std::exception& error) {
    logger().error("L2 WS task failed: {}", log::escape(error.what()));
  }

  asio::awaitable<AttemptEnd> attempt() {
    auto result = co_await feed_task::unless_changed(shutdown_, Connection::connect(settings_.url));
    if (!result) {
      logger().info("L2 WS task: shutdown during connect for {}", log::escape(settings_.symbol));
      co_return AttemptEnd::Stop;
    }
    if (!result->connection) {
      logger().warn("L2 WS connect failed ({}): {}", log::mask_api_key(settings_.url), log::escape(result->error));
      failure_->set(log::mask_secret(result->error, settings_.api_key));
      co_return AttemptEnd::Lost;
    }
    Connection& connection = *result->connection;
    if (auto ec = co_await connection.write_text(relay::subscribe_message(settings_.symbol))) {
      logger().warn("L2 WS subscribe send failed: {}", log::escape(ec.message()));
      failure_->set(ec.message());
      // No disconnect line on this path: wait here, then start over.
      if (co_await async::sleep_unless_changed(shutdown_, settings_.reconnect_delay)) co_return AttemptEnd::Stop;
      co_return AttemptEnd::Retry;
    }
    failure_->set({});
    connected_->store(true);
    logger().info("L2 WS connected, subscribed to {}", log::escape(settings_.symbol));
    Session session(settings_, shutdown_, senders_, connection, *failure_);
    if (subscribed_before_) session.start_new_book();
    subscribed_before_ = true;
    co_return co_await feed_task::stream(session, shutdown_);
  }

 private:
  Settings settings_;
  async::WatchReceiver<bool> shutdown_;
  std::shared_ptr<std::atomic<bool>> connected_;
  std::shared_ptr<feed::Locked<std::string>> failure_;
  feed::FeedSenders senders_;
  bool subscribed_before_ = false;  // an earlier connection of this run delivered rows
};

}  // namespace

void track_sequence(std::uint64_t seq, std::uint64_t& last_seq) {
  relay::track_sequence(seq, last_seq, relay::k_ws_gap_warning, logger());
}

Subscription subscribe(asio::any_io_executor ex, std::string url, std::string symbol,
                       std::optional<std::string> api_key, async::WatchReceiver<bool> shutdown,
                       std::chrono::steady_clock::duration reconnect_delay) {
  auto [senders, receivers] = feed::make_feed_channels();
  auto connected = std::make_shared<std::atomic<bool>>(false);
  auto failure = std::make_shared<feed::Locked<std::string>>();
  std::string full_url = websocket::with_api_key(std::move(url), api_key);
  feed_task::spawn(ex, Task({std::move(full_url), std::move(symbol), std::move(api_key), reconnect_delay},
                            std::move(shutdown), connected, failure, std::move(senders)));
  return Subscription{std::move(receivers), std::move(connected), std::move(failure)};
}

}  // namespace depthwarden::ws_client
