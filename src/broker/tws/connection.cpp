#include "broker/tws/connection.hpp"

#include <spdlog/logger.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "async/gather.hpp"
#include "async/strand.hpp"
#include "broker/tws/wire.hpp"
#include "log/log.hpp"

namespace depthwarden::tws {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::logger("depthwarden::tws");
  return instance;
}

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t k_read_chunk = 64 * 1024;
constexpr std::size_t k_batch_max = 256;
// How long a closing connection waits for TWS to close its side after ours (see Core::close).
constexpr auto k_linger = std::chrono::milliseconds(500);

// Connection-level notices TWS sends in normal operation (data farms connecting or fine).
bool is_information(std::int32_t code) {
  return code == 2104 || code == 2106 || code == 2158 || code == 2119 || code == 2107 || code == 2108;
}

}  // namespace

namespace detail {

struct Route {
  async::Sender<Message> sender;
};

struct Core : std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor ex)
      : executor(ex), strand(async::new_strand(ex)), socket(strand), linger(strand), gather(strand) {}

  asio::any_io_executor executor;
  asio::any_io_executor strand;  // the connection's own (async::new_strand)
  tcp::socket socket;
  asio::steady_timer linger;
  asio::steady_timer gather;  // the pause between a draining read and the next (see read_loop)
  FrameReader frames;
  int server_version = 0;
  std::int32_t client_id = 0;
  std::atomic<std::int32_t> next_id{1};
  std::atomic<bool> open{true};

  std::mutex routes_mutex;
  std::unordered_map<std::int32_t, std::shared_ptr<Route>> routes;
  std::string end_reason;  // under routes_mutex; empty while the socket lasts

  // Strand only.
  std::deque<std::string> writes;
  bool writing = false;
  bool closing = false;
  bool reading = false;   // the reader coroutine runs
  bool draining = false;  // our side is shut; the reader waits for TWS's end
  bool closed = false;
  bool drained = false;  // the last read took all the socket had

  std::shared_ptr<Route> route(std::int32_t req_id) {
    std::lock_guard lock(routes_mutex);
    const auto it = routes.find(req_id);
    return it == routes.end() ? nullptr : it->second;
  }

  void erase_route(std::int32_t req_id) {
    std::shared_ptr<Route> gone;
    {
      std::lock_guard lock(routes_mutex);
      const auto it = routes.find(req_id);
      if (it == routes.end()) return;
      gone = std::move(it->second);
      routes.erase(it);
    }
    gone->sender.close();
  }

  // Stored before any stream ends, so a stream that sees its end can read why.
  void end_all_routes(std::string reason) {
    std::unordered_map<std::int32_t, std::shared_ptr<Route>> gone;
    {
      std::lock_guard lock(routes_mutex);
      open = false;
      end_reason = std::move(reason);
      gone.swap(routes);
    }
    for (auto& [id, route] : gone) route->sender.close();
  }

  void send(std::string frame) {
    asio::post(strand, [self = shared_from_this(), frame = std::move(frame)]() mutable {
      if (self->closed) return;
      self->writes.push_back(std::move(frame));
      if (!self->writing) self->write_next();
    });
  }

  void write_next() {
    if (writes.empty() || closed) {
      writing = false;
      // A close asked for while writes were pending (a cancel of the last stream) comes now.
      if (closing) drain_then_close();
      return;
    }
    writing = true;
    asio::async_write(socket, asio::buffer(writes.front()),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->writes.pop_front();
                        if (ec) {
                          self->writes.clear();
                          self->writing = false;
                          if (self->closing) self->drain_then_close();
                          return;
                        }
                        self->write_next();
                      });
  }

  // Closes once the writes already queued are out (bounded: they are a few small cancels).
  void close() {
    asio::post(strand, [self = shared_from_this()] {
      if (self->writing) {
        self->closing = true;
        return;
      }
      self->drain_then_close();
    });
  }

  // A socket closed with unread bytes in it sends a reset instead of an orderly end, and a peer that is
  // still writing market data may then drop the cancels it has not read yet. So our side is shut first,
  // and the reader goes on (dropping what comes) until TWS closes its side, for at most k_linger.
  void drain_then_close() {
    if (closed || draining) return;
    if (!reading) {
      close_now();
      return;
    }
    draining = true;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    gather.cancel();
    linger.expires_after(k_linger);
    linger.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->close_now();
    });
  }

  void close_now() {
    if (closed) return;
    closed = true;
    linger.cancel();
    gather.cancel();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Reads more bytes into the frame buffer; false at the end of the socket.
  asio::awaitable<bool> read_more(boost::system::error_code& error) {
    char* space = frames.prepare(k_read_chunk);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(space, k_read_chunk), use_tuple);
    frames.commit(n);
    drained = n < k_read_chunk;
    error = ec;
    co_return !ec;
  }
};

}  // namespace detail

namespace {

using detail::Core;

void log_connection_error(const Message& message) {
  const auto text = log::escape(message.text);
  if (is_information(message.code)) {
    logger().info("TWS notice {}: {}", message.code, text);
  } else {
    logger().warn("TWS notice {}: {}", message.code, text);
  }
}

// Delivers a gathered run of messages for one request; forgets the route when its receiver is gone.
asio::awaitable<void> deliver(Core& core, std::int32_t req_id, std::vector<Message>& batch) {
  if (batch.empty()) co_return;
  std::shared_ptr<detail::Route> route = core.route(req_id);
  if (!route) {
    logger().debug("Dropped {} message(s) for request {} that nobody holds", batch.size(), req_id);
    batch.clear();
    co_return;
  }
  // The last message may end the request; nothing ends the connection's notices but the socket's end.
  const Message& last = batch.back();
  const bool ends =
      req_id != k_no_request && ((last.kind == Message::Kind::Error && !is_notice_code(last.code)) ||
                                 last.kind == Message::Kind::ContractEnd);
  const bool delivered = co_await route->sender.send_batch(batch);
  if (!delivered || ends) core.erase_route(req_id);
}

// The reader: runs on the strand until the socket ends, then ends every stream.
asio::awaitable<void> read_loop(std::shared_ptr<Core> core) {
  std::vector<Message> batch;
  std::int32_t batch_req = k_no_request;
  Message message;
  std::string end_reason;
  try {
    for (;;) {
      for (;;) {
        std::optional<std::string_view> payload = core->frames.next();
        if (!payload) break;
        try {
          decode(*payload, core->server_version, message);
        } catch (const ProtocolError& error) {
          logger().warn("Skipped a malformed TWS message (id {}): {}", message.message_id, error.what());
          continue;
        }
        if (message.kind == Message::Kind::Other || message.kind == Message::Kind::NextValidId) continue;
        if (message.req_id == k_no_request) {
          if (message.kind != Message::Kind::Error) continue;
          log_connection_error(message);
        }
        if (message.req_id != batch_req) {
          co_await deliver(*core, batch_req, batch);
          batch_req = message.req_id;
        }
        const bool ends = message.kind == Message::Kind::Error || message.kind == Message::Kind::ContractEnd;
        batch.push_back(std::move(message));
        if (ends || batch.size() >= k_batch_max) co_await deliver(*core, batch_req, batch);
      }
      co_await deliver(*core, batch_req, batch);
      // TWS sends market data as it happens, a few messages at a time: gathered, not one wake-up each.
      if (core->drained && !core->draining) co_await async::gather_pause(core->socket, core->gather);
      boost::system::error_code ec;
      const bool more = co_await core->read_more(ec);
      if (!more) {
        end_reason = ec == asio::error::eof ? "closed by TWS" : ec.message();
        break;
      }
    }
  } catch (const ProtocolError& error) {
    end_reason = error.what();
  } catch (const std::exception& error) {
    end_reason = error.what();
  }
  const bool ours = core->closed || core->draining;
  if (!ours) logger().warn("TWS connection ended: {}", end_reason);
  core->reading = false;
  core->end_all_routes(ours ? "closed by this program" : end_reason);
  core->close_now();
}

// Reads frames during the handshake; throws on the socket's end.
asio::awaitable<std::string> handshake_frame(Core& core) {
  for (;;) {
    std::optional<std::string_view> payload = core.frames.next();
    if (payload) co_return std::string(*payload);
    boost::system::error_code ec;
    const bool more = co_await core.read_more(ec);
    if (!more) {
      if (ec == asio::error::eof || ec == asio::error::connection_reset) {
        throw std::runtime_error("TWS closed the connection during the handshake (early eof)");
      }
      throw std::runtime_error("TWS connection failed during the handshake: " + ec.message());
    }
  }
}

asio::awaitable<void> write_all(Core& core, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(core.socket, asio::buffer(bytes), use_tuple);
  if (ec) throw std::runtime_error("TWS connection failed during the handshake: " + ec.message());
}

// Runs on the core's strand.
asio::awaitable<void> handshake(std::shared_ptr<Core> core, std::string host, std::uint16_t port,
                                std::int32_t client_id) {
  tcp::resolver resolver(core->strand);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  const auto address = log::host_port(host, port);
  if (resolve_ec) throw std::runtime_error("Cannot resolve " + address + ": " + resolve_ec.message());
  auto [connect_ec, endpoint] = co_await asio::async_connect(core->socket, endpoints, use_tuple);
  if (connect_ec) throw std::runtime_error("Cannot connect to " + address + ": " + connect_ec.message());
  boost::system::error_code ignored;
  core->socket.set_option(tcp::no_delay(true), ignored);

  co_await write_all(*core, encode_handshake());
  std::string hello_frame = co_await handshake_frame(*core);
  ServerHello hello = decode_server_hello(hello_frame);
  core->server_version = hello.server_version;
  core->client_id = client_id;
  logger().debug("TWS server version {}, connection time {}", hello.server_version,
                 log::escape(hello.connection_time));
  co_await write_all(*core, encode_start_api(client_id));

  Message message;
  for (;;) {
    std::string frame = co_await handshake_frame(*core);
    try {
      decode(frame, core->server_version, message);
    } catch (const ProtocolError& error) {
      logger().warn("Skipped a malformed TWS message (id {}): {}", message.message_id, error.what());
      continue;
    }
    if (message.kind == Message::Kind::NextValidId) co_return;
    if (message.kind == Message::Kind::Error && message.req_id == k_no_request) {
      if (message.code == 326) {
        throw std::runtime_error("TWS error 326: " + log::escape(message.text));
      }
      log_connection_error(message);
    }
  }
}

}  // namespace

Stream::Stream(std::shared_ptr<Connection> connection, std::int32_t req_id, async::Receiver<Message> receiver,
               std::string cancel_frame)
    : connection_(std::move(connection)),
      req_id_(req_id),
      receiver_(std::move(receiver)),
      cancel_frame_(std::move(cancel_frame)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    close();
    connection_ = std::move(other.connection_);
    req_id_ = other.req_id_;
    receiver_ = std::move(other.receiver_);
    cancel_frame_ = std::move(other.cancel_frame_);
    ended_ = other.ended_;
  }
  return *this;
}

asio::awaitable<std::size_t> Stream::next_batch(std::vector<Message>& out, std::size_t max) {
  const std::size_t taken = co_await receiver_.receive_batch(out, max);
  if (taken == 0) ended_ = true;
  co_return taken;
}

void Stream::close() {
  if (!connection_) return;
  // A stream the reader already ended (TWS ended the request or the socket ended) needs no cancel.
  const bool open_at_tws = !ended_ && !receiver_.is_finished();
  receiver_.release();
  connection_->forget_route(req_id_);
  if (open_at_tws && !cancel_frame_.empty()) connection_->send(std::move(cancel_frame_));
  connection_.reset();
}

asio::awaitable<std::shared_ptr<Connection>> Connection::connect(asio::any_io_executor executor,
                                                                 std::string host, std::uint16_t port,
                                                                 std::int32_t client_id) {
  auto core = std::make_shared<Core>(executor);
  try {
    co_await asio::co_spawn(core->strand, handshake(core, std::move(host), port, client_id),
                            asio::use_awaitable);
  } catch (...) {
    core->open = false;
    core->close();
    throw;
  }
  core->reading = true;
  asio::co_spawn(core->strand, read_loop(core), asio::detached);
  co_return std::make_shared<Connection>(core);
}

Connection::Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Connection::~Connection() {
  core_->close();
}

asio::any_io_executor Connection::executor() const {
  return core_->executor;
}

int Connection::server_version() const {
  return core_->server_version;
}

std::int32_t Connection::client_id() const {
  return core_->client_id;
}

std::int32_t Connection::next_request_id() {
  return core_->next_id.fetch_add(1);
}

bool Connection::is_open() const {
  return core_->open;
}

std::string Connection::end_reason() const {
  std::lock_guard lock(core_->routes_mutex);
  return core_->end_reason;
}

void Connection::send(std::string frame) {
  core_->send(std::move(frame));
}

void Connection::forget_route(std::int32_t req_id) {
  core_->erase_route(req_id);
}

Stream Connection::open_stream(std::int32_t req_id, std::string request_frame, std::string cancel_frame,
                               std::size_t capacity) {
  auto [sender, receiver] = async::make_channel<Message>(capacity);
  {
    std::lock_guard lock(core_->routes_mutex);
    // On an ended connection the sender is dropped here, so the stream ends at once.
    if (core_->open)
      core_->routes[req_id] = std::make_shared<detail::Route>(detail::Route{std::move(sender)});
  }
  if (!request_frame.empty()) core_->send(std::move(request_frame));
  return Stream(shared_from_this(), req_id, std::move(receiver), std::move(cancel_frame));
}

Stream Connection::open_notices(std::size_t capacity) {
  return open_stream(k_no_request, {}, {}, capacity);
}

asio::awaitable<std::vector<Message>> Connection::contract_details(const StockContract& contract) {
  const std::int32_t req_id = next_request_id();
  Stream stream = open_stream(req_id, encode_contract_details(req_id, contract), "");
  std::vector<Message> records;
  std::vector<Message> batch;
  for (;;) {
    batch.clear();
    const std::size_t taken = co_await stream.next_batch(batch, 64);
    if (taken == 0) throw std::runtime_error("the TWS connection ended before the contract details");
    for (auto& message : batch) {
      if (message.kind == Message::Kind::ContractData) {
        records.push_back(std::move(message));
      } else if (message.kind == Message::Kind::ContractEnd) {
        co_return records;
      } else if (message.kind == Message::Kind::Error && !is_notice_code(message.code)) {
        throw std::runtime_error("TWS error " + std::to_string(message.code) + ": " +
                                 log::escape(message.text));
      }
    }
  }
}

}  // namespace depthwarden::tws
