#include "feeds/luld/luld.hpp"

#include <spdlog/logger.h>

#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include "async/reconnecting_feed.hpp"
#include "feeds/relay.hpp"
#include "feeds/ws/websocket.hpp"
#include "log/log.hpp"

namespace depthwarden::luld {

namespace asio = boost::asio;
using reconnecting_feed::AttemptEnd;
using reconnecting_feed::StopState;
using websocket::Connection;
using websocket::MessageKind;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::logger("depthwarden::luld");
  return instance;
}

struct Settings {
  std::string url;  // with the API key
  std::string symbol;
  std::optional<std::string> api_key;  // kept out of the texts the screen shows
  Timing timing;
};

// The read side of one subscribed connection. It also ends when the user switches LULD off: the
// watcher looks at the switch once per poll period, so the read stays pending while the line is quiet.
class Session {
 public:
  Session(async::WatchReceiver<bool>& shutdown, const std::atomic<bool>& enabled,
          async::Sender<feed::LuldUpdate>& sender, Connection& connection,
          std::function<void(std::string_view)> report_failure)
      : shutdown_(shutdown),
        enabled_(enabled),
        sender_(sender),
        connection_(connection),
        report_failure_(std::move(report_failure)) {}

  std::optional<AttemptEnd> stop_wanted() const {
    if (async::stop_requested(shutdown_)) return AttemptEnd::Stop;
    if (!enabled_.load()) return AttemptEnd::Retry;  // switched off: back to the idle loop, no disconnect line
    return std::nullopt;
  }

  void begin_stop(AttemptEnd) { connection_.start_close(); }

  asio::awaitable<std::optional<AttemptEnd>> read_step(StopState& stop) {
    auto message = co_await connection_.read();
    switch (message.kind) {
      case MessageKind::Text:
        if (!stop.requested() && !co_await handle_text(message.data)) {
          logger().debug("LULD receiver dropped");
          stop.request(AttemptEnd::Stop);
        }
        break;
      case MessageKind::Binary:
        break;
      case MessageKind::Closed:
        if (!stop.requested()) report_failure_("Connection closed by the server");
        co_return AttemptEnd::Lost;
      case MessageKind::Error:
        logger().error("LULD WS error: {}", log::escape(message.error.message()));
        report_failure_(message.error.message());
        co_return AttemptEnd::Lost;
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> finish(const StopState& stop) {
    if (stop.requested()) co_await connection_.close();  // its failure is ignored
  }

  void log_read_failure(const std::exception& error) {
    logger().error("LULD WS error: {}", log::escape(error.what()));
    report_failure_(error.what());
  }

 private:
  // False when the receiving end is gone.
  asio::awaitable<bool> handle_text(std::string_view text) {
    auto message = read_server_message(text);
    switch (message.kind) {
      case ServerMessage::Kind::Ping:
        co_await connection_.write_text(relay::k_pong_message);  // a failed pong is ignored
        break;
      case ServerMessage::Kind::Bands:
        co_return co_await sender_.send(message.bands);
      case ServerMessage::Kind::Ignored:
        break;
    }
    co_return true;
  }

  async::WatchReceiver<bool>& shutdown_;
  const std::atomic<bool>& enabled_;
  async::Sender<feed::LuldUpdate>& sender_;
  Connection& connection_;
  std::function<void(std::string_view)> report_failure_;
};

class Task {
 public:
  Task(Settings settings, std::shared_ptr<std::atomic<bool>> connected,
       std::shared_ptr<std::atomic<bool>> enabled, std::shared_ptr<feed::Locked<std::string>> failure,
       async::WatchReceiver<bool> shutdown, async::Sender<feed::LuldUpdate> sender)
      : settings_(std::move(settings)),
        connected_(std::move(connected)),
        enabled_(std::move(enabled)),
        failure_(std::move(failure)),
        shutdown_(std::move(shutdown)),
        sender_(std::move(sender)) {}

  async::WatchReceiver<bool>& shutdown() { return shutdown_; }
  std::atomic<bool>& connected() { return *connected_; }
  std::chrono::steady_clock::duration reconnect_delay() const { return settings_.timing.reconnect_delay; }

  void log_stop_before_connect() {}
  void log_disconnect() {
    logger().info("LULD WS disconnected, reconnecting in {}s...",
                  log::seconds_text(settings_.timing.reconnect_delay));
  }
  void log_task_failure(const std::exception& error) {
    logger().error("LULD task failed: {}", log::escape(error.what()));
  }

  asio::awaitable<AttemptEnd> attempt() {
    if (!enabled_->load()) {
      // Switched off: no connection, and no old reason once it is switched on again; look at the switch
      // again after one poll period.
      failure_->set({});
      co_await async::sleep_unless_changed(shutdown_, settings_.timing.switch_poll);
      co_return AttemptEnd::Retry;
    }
    auto result = co_await reconnecting_feed::unless_changed(shutdown_, Connection::connect(settings_.url));
    if (!result) co_return AttemptEnd::Retry;  // the loop decides whether the change means stop
    if (!result->connection) {
      logger().warn("LULD WS connect failed ({}): {}", log::mask_api_key(settings_.url),
                    log::escape(result->error));
      report_failure(result->error);
      co_return lost();
    }
    Connection& connection = *result->connection;
    if (auto ec = co_await connection.write_text(relay::subscribe_message(settings_.symbol))) {
      logger().warn("LULD WS subscribe send failed: {}", log::escape(ec.message()));
      report_failure(ec.message());
      // No disconnect line on this path: wait here, then start over.
      if (co_await async::sleep_unless_changed(shutdown_, settings_.timing.reconnect_delay)) co_return AttemptEnd::Stop;
      co_return AttemptEnd::Retry;
    }
    failure_->set({});
    connected_->store(true);
    logger().info("LULD WS connected, subscribed to {}", log::escape(settings_.symbol));
    connection.watch_peer(settings_.timing.liveness);
    Session session(shutdown_, *enabled_, sender_, connection,
                    [this](std::string_view reason) { report_failure(reason); });
    const AttemptEnd end = co_await reconnecting_feed::stream(session, shutdown_, settings_.timing.switch_poll);
    co_return end == AttemptEnd::Lost ? lost() : end;
  }

 private:
  // A lost connection is waited out only while LULD stays switched on.
  AttemptEnd lost() const { return enabled_->load() ? AttemptEnd::Lost : AttemptEnd::Retry; }

  // The screen shows it after " LULD: connecting...": the key masked, control characters escaped.
  void report_failure(std::string_view reason) { failure_->set(log::mask_secret(reason, settings_.api_key)); }

  Settings settings_;
  std::shared_ptr<std::atomic<bool>> connected_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  std::shared_ptr<feed::Locked<std::string>> failure_;
  async::WatchReceiver<bool> shutdown_;
  async::Sender<feed::LuldUpdate> sender_;
};

}  // namespace

async::Receiver<feed::LuldUpdate> subscribe(asio::any_io_executor ex, std::string url, std::string symbol,
                                      std::shared_ptr<std::atomic<bool>> luld_connected,
                                      std::shared_ptr<std::atomic<bool>> luld_enabled,
                                      std::shared_ptr<feed::Locked<std::string>> luld_failure,
                                      std::optional<std::string> api_key, async::WatchReceiver<bool> shutdown,
                                      Timing timing) {
  auto [sender, receiver] = async::make_channel<feed::LuldUpdate>(k_channel_capacity);
  std::string address = websocket::with_api_key(std::move(url), api_key);
  reconnecting_feed::spawn(
      ex, Task({std::move(address), std::move(symbol), std::move(api_key), timing}, std::move(luld_connected),
               std::move(luld_enabled), std::move(luld_failure), std::move(shutdown), std::move(sender)));
  return std::move(receiver);
}

}  // namespace depthwarden::luld
