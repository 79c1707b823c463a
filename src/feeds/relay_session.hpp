#pragma once
// What both relay clients do with a connection once they are subscribed, whatever carries the bytes:
// the stop the run wants, a new connection starting a new book, the consumer going away, and every
// document's way in (decode into one reused envelope -> sequence check -> gather -> dispatch). A client
// brings its connection (a Link: how it reads, stops and closes) and its attempt (how it connects and
// subscribes); the reconnect loop, the flags and the log lines the two share live here.
//
// Thread-safety: everything here lives on the client task's strand.

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async/reconnecting_feed.hpp"
#include "async/watch.hpp"
#include "core/feed.hpp"
#include "core/feed_health.hpp"
#include "core/l2_types.hpp"
#include "feeds/relay.hpp"
#include "feeds/resync_policy.hpp"

namespace depthwarden::relay_session {

using reconnecting_feed::AttemptEnd;
using reconnecting_feed::StopState;

// Where the two clients' log lines and endings differ.
struct Voice {
  std::string_view log_target;     // the client's logger: "depthwarden::ws_client"
  std::string_view name;           // the log lines' transport word: "WS" or "QUIC"
  std::string_view gap_warning;    // relay::k_ws_gap_warning or relay::k_quic_gap_warning
  std::string_view consumer_gone;  // the DEBUG line when the run stops taking records
  AttemptEnd consumer_gone_end;    // what a gone consumer ends: the task, or just the connection
};

// What the connections of one run share about their health: the cell the screen reads, when a gap is
// answered with a fresh book, and whether the connection ending now ends for one.
struct Resync {
  relay::ResyncPolicy policy;
  std::shared_ptr<feed::FeedHealth> health = std::make_shared<feed::FeedHealth>();
  bool pending = false;  // the connection ends to connect again at once for a snapshot
  bool on_gaps = true;   // false: gaps are counted and logged only (tests of the sequence check)
};

// The documents of one connection: each is decoded into the one envelope, its sequence checked, and
// its records gathered or dispatched into the run's channels.
class Documents {
 public:
  Documents(feed::FeedSenders& senders, const std::string& symbol, spdlog::logger& logger, const Voice& voice,
            Resync& resync);

  // The rows of an earlier connection are void once this one delivers.
  void start_new_book() { dispatcher_.start_new_book(); }
  // A new wake-up of the read loop: the first document taken after it reads the clock, and that one
  // receive time stamps the records of every document of the wake-up. A gap that asks for a resync
  // stops the connection through `stop`.
  void new_wake_up(StopState& stop) {
    stamped_ = false;
    stop_ = &stop;
  }

  // The hot path, without a coroutine: true when the document is done with (gathered, or logged with
  // `decode_failed` as undecodable); false when hand_on() must send it.
  bool take(std::string_view document, fmt::format_string<std::string> decode_failed);
  // Sends what take() held back (waiting while a channel is full).
  boost::asio::awaitable<void> hand_on(StopState& stop);

  bool has_pending() const { return dispatcher_.has_pending(); }
  // What was gathered goes out (before a read that would wait for the network).
  boost::asio::awaitable<void> flush(StopState& stop);
  // As flush(), when the connection is over: nothing received is left behind, whoever takes it.
  boost::asio::awaitable<void> flush_all();

 private:
  void consumer_gone(StopState& stop);
  void on_gap(std::uint64_t missed, std::uint64_t last, std::uint64_t got);

  spdlog::logger& logger_;
  const Voice& voice_;
  Resync& resync_;
  feed::FeedHealth& health_;
  StopState* stop_ = nullptr;
  feed::Dispatcher dispatcher_;
  l2_types::L2Envelope envelope_;  // every document of the connection is decoded into this one
  std::uint64_t last_seq_ = 0;     // per connection: a new subscription never reports a gap
  bool stamped_ = false;           // the receive time of this wake-up is set
};

// A subscribed connection's own side.
class Link {
 public:
  // The run wants the connection ended: log it and start closing, so a pending read ends.
  virtual void begin_stop() = 0;
  // The user asked for a fresh book: start closing without the shutdown's line; the client connects
  // again at once.
  virtual void begin_resync() = 0;
  // One wake-up: waits for input and hands every document to `documents`, with whatever is already
  // buffered. An end when the connection is over.
  virtual boost::asio::awaitable<std::optional<AttemptEnd>> read_step(Documents& documents,
                                                                      StopState& stop) = 0;
  // After the read loop, once nothing gathered is left behind.
  virtual boost::asio::awaitable<void> finish(const StopState& stop) = 0;
  virtual void log_read_failure(const std::exception& error) = 0;

 protected:
  ~Link() = default;
};

// What a relay client's task holds across its connections.
class Relay {
 public:
  Relay(std::string symbol, async::WatchReceiver<bool> shutdown, feed::FeedSenders senders,
        std::chrono::steady_clock::duration reconnect_delay, const Voice& voice, bool resync_on_gaps = true);

  const std::string& symbol() const { return symbol_; }
  async::WatchReceiver<bool>& shutdown() { return shutdown_; }
  std::atomic<bool>& connected() { return *connected_; }
  std::chrono::steady_clock::duration reconnect_delay() const { return reconnect_delay_; }
  // Why the last attempt failed, for the screen; empty while subscribed.
  feed::Locked<std::string>& failure() { return *failure_; }
  // The client's logger, for its own lines.
  spdlog::logger& logger() const { return logger_; }
  // The health line's cell; `endpoint` is the transport and the address: "ws 127.0.0.1:8080".
  feed::FeedHealth& health() { return *resync_.health; }
  void set_endpoint(std::string endpoint) { resync_.health->endpoint.set(std::move(endpoint)); }

  void log_stop_before_connect();
  void log_disconnect();
  void log_task_failure(const std::exception& error);

  // Subscribed: the failure goes, `connected` turns true.
  void subscribed();
  // The relay answered the subscription with an error reply (relay::read_text_message): the ERROR
  // line, and the reason for the screen once the client gives the connection up.
  void refused(std::string_view error_reply);
  // Streams the subscribed connection until it is lost or a stop is requested; Retry when it ended for
  // a resync (the client then connects again at once, without the disconnect line or the wait).
  boost::asio::awaitable<AttemptEnd> stream(Link& link);

  // What the run gets: the receivers of the channels, `connected` and the failure text.
  feed::FeedStart start(feed::FeedReceivers receivers) const;

 private:
  std::string symbol_;
  async::WatchReceiver<bool> shutdown_;
  feed::FeedSenders senders_;
  std::chrono::steady_clock::duration reconnect_delay_;
  const Voice& voice_;
  spdlog::logger& logger_;
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<feed::Locked<std::string>> failure_ = std::make_shared<feed::Locked<std::string>>();
  bool subscribed_before_ = false;  // an earlier connection of this run delivered rows
  Resync resync_;
};

// A relay client's task: its Relay and its attempt (`client.attempt(relay)`, one connection).
template <class Client>
class Task {
 public:
  Task(Relay relay, Client client) : relay_(std::move(relay)), client_(std::move(client)) {}

  async::WatchReceiver<bool>& shutdown() { return relay_.shutdown(); }
  std::atomic<bool>& connected() { return relay_.connected(); }
  std::chrono::steady_clock::duration reconnect_delay() const { return relay_.reconnect_delay(); }
  boost::asio::awaitable<AttemptEnd> attempt() { return client_.attempt(relay_); }
  void log_stop_before_connect() { relay_.log_stop_before_connect(); }
  void log_disconnect() { relay_.log_disconnect(); }
  void log_task_failure(const std::exception& error) { relay_.log_task_failure(error); }

 private:
  Relay relay_;
  Client client_;
};

// Creates the feed channels, starts the client's task on a strand of `ex` and returns at once; the task
// ends when `shutdown` turns true (or its sender goes away), and ending closes the channels.
template <class Client>
feed::FeedStart start(boost::asio::any_io_executor ex, std::string symbol,
                      async::WatchReceiver<bool> shutdown,
                      std::chrono::steady_clock::duration reconnect_delay, const Voice& voice, Client client,
                      bool resync_on_gaps = true) {
  auto [senders, receivers] = feed::make_feed_channels();
  Relay relay(std::move(symbol), std::move(shutdown), std::move(senders), reconnect_delay, voice,
              resync_on_gaps);
  feed::FeedStart started = relay.start(std::move(receivers));
  reconnecting_feed::spawn(ex, Task<Client>(std::move(relay), std::move(client)));
  return started;
}

}  // namespace depthwarden::relay_session
