#include "feeds/ws_client.hpp"

#include <spdlog/logger.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "core/l2_types.hpp"
#include "feeds/relay.hpp"
#include "feeds/websocket.hpp"
#include "log/log.hpp"

namespace depthwarden::ws_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using websocket::Connection;
using websocket::MessageKind;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::logger("depthwarden::ws_client");
  return instance;
}

struct Task {
  std::string url;  // with the API key
  std::string symbol;
  async::WatchReceiver<bool> shutdown;
  std::shared_ptr<std::atomic<bool>> connected;
  feed::FeedSenders senders;
  std::chrono::steady_clock::duration reconnect_delay;
};

enum class StreamEnd { GaveUp, Stop };

// Shared by the read loop and the shutdown watcher of one connection (both on the task's strand).
struct StopState {
  bool requested = false;
};

void begin_shutdown_close(Task& task, Connection& connection, StopState& stop) {
  if (stop.requested) return;
  stop.requested = true;
  logger().info("L2 WS task: shutdown signal for {}, closing", task.symbol);
  connection.start_close();
}

// Runs beside the read loop so that the read stays pending (Beast answers ping frames only while a
// read is pending, and a cancelled read would leave the stream unusable). When shutdown turns true
// it starts the closing handshake; the pending read then ends and the read loop finishes. A change
// back to false keeps the connection.
asio::awaitable<void> watch_shutdown(Task& task, Connection& connection, StopState& stop) {
  for (;;) {
    // (co_await is kept out of a short-circuit condition: g++ 12 miscompiles that form.)
    bool sender_alive = co_await task.shutdown.changed();
    if (!sender_alive || task.shutdown.get()) break;
  }
  begin_shutdown_close(task, connection, stop);
  co_await websocket::wait_forever();
}

// What one connection's read loop keeps between messages.
struct ReadState {
  explicit ReadState(feed::FeedSenders& senders) : dispatcher(senders) {}
  relay::Dispatcher dispatcher;
  l2_types::L2Envelope envelope;  // every document is decoded into this one
  std::uint64_t last_seq = 0;
};

// Decodes into the state's envelope and checks the sequence; false (logged) when it does not decode.
bool decode(const websocket::Message& message, ReadState& state) {
  if (auto error = l2_types::decode_into(message.data, state.envelope)) {
    logger().debug("Failed to decode msgpack L2 message: {}", log::escape(error->text()));
    return false;
  }
  track_sequence(state.envelope.seq, state.last_seq);
  return true;
}

asio::awaitable<void> handle_text(Connection& connection, std::string_view text) {
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) co_return;
  const nlohmann::json* type = nullptr;
  if (document.is_object()) {
    if (auto it = document.find("type"); it != document.end() && it->is_string()) type = &*it;
  }
  if (type && *type == "Ping") {
    co_await connection.write_text(websocket::k_pong_message);  // a failed pong is ignored
  } else if (type && *type == "status") {
    logger().debug("L2 WS status message: {}", log::escape(text));
  } else {
    logger().debug("L2 WS unknown text message: {}", log::escape(text));
  }
}

void consumer_gone(StopState& stop) {
  if (stop.requested) return;
  logger().debug("Receiver dropped, closing WS");
  stop.requested = true;
}

asio::awaitable<StreamEnd> read_frames(Task& task, Connection& connection, StopState& stop) {
  ReadState state(task.senders);
  std::optional<StreamEnd> end;
  while (!end && !stop.requested) {
    // Inside a burst the next message is already buffered: no coroutine is needed to get it, decode it
    // and add a depth update to the batch.
    websocket::Message message;
    if (!connection.try_read(message)) {
      if (task.shutdown.get()) begin_shutdown_close(task, connection, stop);  // looked at before a wait
      if (stop.requested) break;
      message = co_await connection.read();
      if (stop.requested) break;
    }
    switch (message.kind) {
      case MessageKind::Binary:
        if (!decode(message, state) || state.dispatcher.gather(state.envelope.message)) break;
        if (co_await state.dispatcher.dispatch(state.envelope.message)) consumer_gone(stop);
        break;
      case MessageKind::Text:
        // Records that came before are handed on first, so a pong also waits behind a full channel.
        if (co_await state.dispatcher.flush()) consumer_gone(stop);
        co_await handle_text(connection, message.data);
        break;
      case MessageKind::Closed:
        end = StreamEnd::GaveUp;
        break;
      case MessageKind::Error:
        logger().error("L2 WS error: {}", log::escape(message.error.message()));
        end = StreamEnd::GaveUp;
        break;
    }
    // What was gathered goes out before a read that would wait for the network.
    if (state.dispatcher.has_pending() && !connection.message_buffered()) {
      const bool gone = co_await state.dispatcher.flush();
      if (gone) consumer_gone(stop);
    }
  }
  if (state.dispatcher.has_pending()) co_await state.dispatcher.flush();  // nothing received is left behind
  if (end) co_return *end;
  co_await connection.close();  // its failure is ignored
  co_return StreamEnd::Stop;
}

// The read loop must not throw: `||` waits for a successful side, and the watcher never ends.
asio::awaitable<StreamEnd> read_frames_guarded(Task& task, Connection& connection, StopState& stop) {
  try {
    co_return co_await read_frames(task, connection, stop);
  } catch (const std::exception& e) {
    logger().error("L2 WS error: {}", log::escape(e.what()));
  }
  co_return stop.requested ? StreamEnd::Stop : StreamEnd::GaveUp;
}

asio::awaitable<StreamEnd> stream(Task& task, Connection& connection) {
  StopState stop;
  auto ended =
      co_await (watch_shutdown(task, connection, stop) || read_frames_guarded(task, connection, stop));
  co_return ended.index() == 1 ? std::get<1>(ended) : StreamEnd::Stop;
}

// A change back to false that nobody looked at yet is old news once a new attempt starts.
asio::awaitable<void> forget_seen_changes(async::WatchReceiver<bool>& shutdown) {
  while (shutdown.has_changed()) co_await shutdown.changed();
}

asio::awaitable<void> run_loop(Task& task) {
  for (;;) {
    co_await forget_seen_changes(task.shutdown);
    if (task.shutdown.get() || task.shutdown.is_closed()) {
      logger().info("L2 WS task: shutdown before connect for {}", task.symbol);
      co_return;
    }
    auto attempt = co_await (task.shutdown.changed() || Connection::connect(task.url));
    if (attempt.index() == 0) {
      logger().info("L2 WS task: shutdown during connect for {}", task.symbol);
      co_return;
    }
    auto result = std::get<1>(std::move(attempt));
    if (result.connection) {
      if (auto ec = co_await result.connection->write_text(websocket::subscribe_message(task.symbol))) {
        logger().warn("L2 WS subscribe send failed: {}", log::escape(ec.message()));
        if (co_await websocket::sleep_unless_changed(task.shutdown, task.reconnect_delay)) co_return;
        continue;
      }
      task.connected->store(true);
      logger().info("L2 WS connected, subscribed to {}", task.symbol);
      auto end = co_await stream(task, *result.connection);
      task.connected->store(false);
      if (end == StreamEnd::Stop) co_return;
    } else {
      logger().warn("L2 WS connect failed ({}): {}", log::mask_api_key(task.url), log::escape(result.error));
    }
    task.connected->store(false);
    logger().info("L2 WS disconnected for {}, reconnecting in 5s...", task.symbol);
    if (co_await websocket::sleep_unless_changed(task.shutdown, task.reconnect_delay)) co_return;
  }
}

// Owns everything the task uses; returning drops the senders, which closes the channels.
asio::awaitable<void> run(Task task) {
  try {
    co_await run_loop(task);
  } catch (const std::exception& e) {
    logger().error("L2 WS task failed: {}", log::escape(e.what()));
  }
  task.connected->store(false);
}

}  // namespace

void track_sequence(std::uint64_t seq, std::uint64_t& last_seq) {
  relay::track_sequence(seq, last_seq, relay::k_ws_gap_warning, logger());
}

Subscription subscribe(asio::any_io_executor ex, std::string url, std::string symbol,
                       std::optional<std::string> api_key, async::WatchReceiver<bool> shutdown,
                       std::chrono::steady_clock::duration reconnect_delay) {
  auto [senders, receivers] = feed::make_feed_channels();
  auto connected = std::make_shared<std::atomic<bool>>(false);
  Task task{websocket::with_api_key(std::move(url), api_key),
            std::move(symbol),
            std::move(shutdown),
            connected,
            std::move(senders),
            reconnect_delay};
  asio::co_spawn(asio::make_strand(ex), run(std::move(task)), asio::detached);
  return Subscription{std::move(receivers), std::move(connected)};
}

}  // namespace depthwarden::ws_client
