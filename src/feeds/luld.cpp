#include "feeds/luld.hpp"

#include <spdlog/logger.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <nlohmann/json.hpp>
#include <variant>

#include "feeds/websocket.hpp"
#include "log/log.hpp"

namespace depthwarden::luld {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using websocket::Connection;
using websocket::MessageKind;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::logger("depthwarden::luld");
  return instance;
}

struct Task {
  std::string url;  // with the API key
  std::string symbol;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<std::atomic<bool>> enabled;
  async::WatchReceiver<bool> shutdown;
  async::Sender<LuldUpdate> sender;
  Timing timing;

  bool stopping() const { return shutdown.get() || shutdown.is_closed(); }
};

// How a connection attempt ended. Lost: the disconnect line and the 5-second pause follow;
// SwitchedOff and Retry: back to the top of the loop at once.
enum class StreamEnd { Lost, SwitchedOff, Retry, Stop, ReceiverGone };

// Shared by the read loop and the watcher of one connection (both on the task's strand).
struct StopState {
  std::optional<StreamEnd> reason;
};

void begin_close(Connection& connection, StopState& stop, StreamEnd reason) {
  if (stop.reason) return;
  stop.reason = reason;
  connection.start_close();
}

// Looks at the switch once per poll period (and at shutdown as soon as it changes) beside the read
// loop, so the read stays pending while the line is quiet. Turning LULD off (or shutdown) starts the
// closing handshake; the pending read then ends and the read loop finishes.
asio::awaitable<void> watch_switch(Task& task, Connection& connection, StopState& stop) {
  for (;;) {
    co_await websocket::sleep_unless_changed(task.shutdown, task.timing.switch_poll);
    if (task.stopping()) {
      begin_close(connection, stop, StreamEnd::Stop);
      break;
    }
    if (!task.enabled->load()) {
      begin_close(connection, stop, StreamEnd::SwitchedOff);
      break;
    }
  }
  co_await websocket::wait_forever();
}

// Missing, non-numeric or non-object input gives 0.0, so one absent band does not discard the
// other.
double band_value(const nlohmann::json& data, const char* key) {
  if (!data.is_object()) return 0.0;
  auto it = data.find(key);
  return it != data.end() && it->is_number() ? it->get<double>() : 0.0;
}

// False when the receiving end is gone.
asio::awaitable<bool> handle_text(Task& task, Connection& connection, std::string_view text) {
  auto message = read_server_message(text);
  switch (message.kind) {
    case ServerMessage::Kind::Ping:
      co_await connection.write_text(websocket::k_pong_message);  // a failed pong is ignored
      break;
    case ServerMessage::Kind::Bands:
      co_return co_await task.sender.send(message.bands);
    case ServerMessage::Kind::Ignored:
      break;
  }
  co_return true;
}

asio::awaitable<StreamEnd> read_frames(Task& task, Connection& connection, StopState& stop) {
  for (;;) {
    if (task.stopping()) begin_close(connection, stop, StreamEnd::Stop);
    if (!task.enabled->load()) begin_close(connection, stop, StreamEnd::SwitchedOff);
    if (stop.reason) break;
    auto message = co_await connection.read();
    if (stop.reason) break;
    switch (message.kind) {
      case MessageKind::Text:
        if (!co_await handle_text(task, connection, message.data)) {
          logger().debug("LULD receiver dropped");
          begin_close(connection, stop, StreamEnd::ReceiverGone);
        }
        break;
      case MessageKind::Binary:
        break;
      case MessageKind::Closed:
        co_return StreamEnd::Lost;
      case MessageKind::Error:
        logger().error("LULD WS error: {}", log::escape(message.error.message()));
        co_return StreamEnd::Lost;
    }
  }
  co_await connection.close();  // its failure is ignored
  co_return *stop.reason;
}

// The read loop must not throw: `||` waits for a successful side, and the watcher never ends.
asio::awaitable<StreamEnd> read_frames_guarded(Task& task, Connection& connection, StopState& stop) {
  try {
    co_return co_await read_frames(task, connection, stop);
  } catch (const std::exception& e) {
    logger().error("LULD WS error: {}", log::escape(e.what()));
  }
  co_return stop.reason.value_or(StreamEnd::Lost);
}

asio::awaitable<StreamEnd> stream(Task& task, Connection& connection) {
  StopState stop;
  auto ended = co_await (watch_switch(task, connection, stop) || read_frames_guarded(task, connection, stop));
  co_return ended.index() == 1 ? std::get<1>(ended) : StreamEnd::Stop;
}

// One connection attempt; nullopt when the task ends.
asio::awaitable<std::optional<StreamEnd>> connect_and_stream(Task& task) {
  auto attempt = co_await (task.shutdown.changed() || Connection::connect(task.url));
  if (attempt.index() == 0) co_return task.stopping() ? std::nullopt : std::optional(StreamEnd::Retry);
  auto result = std::get<1>(std::move(attempt));
  if (!result.connection) {
    logger().warn("LULD WS connect failed ({}): {}", log::mask_api_key(task.url), log::escape(result.error));
    co_return StreamEnd::Lost;
  }
  if (auto ec = co_await result.connection->write_text(websocket::subscribe_message(task.symbol))) {
    logger().warn("LULD WS subscribe send failed: {}", log::escape(ec.message()));
    co_await websocket::sleep_unless_changed(task.shutdown, task.timing.reconnect_delay);
    co_return StreamEnd::Retry;  // no disconnect line on this path
  }
  task.connected->store(true);
  logger().info("LULD WS connected, subscribed to {}", task.symbol);
  auto end = co_await stream(task, *result.connection);
  task.connected->store(false);
  if (end == StreamEnd::Stop || end == StreamEnd::ReceiverGone) co_return std::nullopt;
  co_return end;
}

asio::awaitable<void> run_loop(Task& task) {
  while (!task.stopping()) {
    if (!task.enabled->load()) {
      task.connected->store(false);
      co_await websocket::sleep_unless_changed(task.shutdown, task.timing.switch_poll);
      continue;
    }
    auto end = co_await connect_and_stream(task);
    if (!end) co_return;
    if (*end == StreamEnd::Lost && task.enabled->load() && !task.stopping()) {
      logger().info("LULD WS disconnected, reconnecting in 5s...");
      co_await websocket::sleep_unless_changed(task.shutdown, task.timing.reconnect_delay);
    }
  }
}

// Owns everything the task uses; returning drops the sender, which closes the channel.
asio::awaitable<void> run(Task task) {
  try {
    co_await run_loop(task);
  } catch (const std::exception& e) {
    logger().error("LULD task failed: {}", log::escape(e.what()));
  }
  task.connected->store(false);
}

}  // namespace

ServerMessage read_server_message(std::string_view text) {
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return {};
  auto type = document.find("type");
  if (type == document.end() || !type->is_string()) return {};
  if (*type == "Ping") return {ServerMessage::Kind::Ping, {}};
  if (*type != "Luld") return {};
  auto data = document.find("data");
  if (data == document.end()) return {};
  return {ServerMessage::Kind::Bands,
          LuldUpdate{band_value(*data, "limit_up"), band_value(*data, "limit_down")}};
}

async::Receiver<LuldUpdate> subscribe(asio::any_io_executor ex, std::string url, std::string symbol,
                                      std::shared_ptr<std::atomic<bool>> luld_connected,
                                      std::shared_ptr<std::atomic<bool>> luld_enabled,
                                      std::optional<std::string> api_key, async::WatchReceiver<bool> shutdown,
                                      Timing timing) {
  auto [sender, receiver] = async::make_channel<LuldUpdate>(k_channel_capacity);
  Task task{websocket::with_api_key(std::move(url), api_key),
            std::move(symbol),
            std::move(luld_connected),
            std::move(luld_enabled),
            std::move(shutdown),
            std::move(sender),
            timing};
  asio::co_spawn(asio::make_strand(ex), run(std::move(task)), asio::detached);
  return std::move(receiver);
}

}  // namespace depthwarden::luld
