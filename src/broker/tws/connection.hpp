#pragma once
// One TWS API socket connection: the handshake, one reader coroutine that cuts and decodes frames and
// routes each message to the stream that owns its request id, and serialized writes.
//
// Lifetime: the Connection is held by shared_ptr; every holder (the run's tasks, each open Stream) keeps
// it alive, and the socket closes when the last holder lets go. The reader holds only the inner state,
// so it never keeps the socket open by itself. When the socket ends (peer close, error) every open
// stream ends.
//
// Errors from TWS: an ERR_MSG with a request id goes to that request's stream; unless its code is a
// notice (is_notice_code), the request is over and the stream ends after it. ERR_MSGs with id -1 are
// logged and go to the connection's notice stream when one is open (open_notices); those for requests
// nobody holds are logged.
//
// Thread-safety: all members may be called from any thread; socket work runs on the connection's strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "broker/tws/messages.hpp"

namespace depthwarden::tws {

namespace detail {
struct Core;
}

class Connection;

// The messages of one request, in arrival order, until TWS ends the request or the connection ends.
// Destroying an open stream cancels its request at TWS.
class Stream {
 public:
  Stream() = default;
  Stream(std::shared_ptr<Connection> connection, std::int32_t req_id, async::Receiver<Message> receiver,
         std::string cancel_frame);
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { close(); }

  // Appends 1..max messages, waiting for the first; 0 when the stream has ended. Cancellable.
  boost::asio::awaitable<std::size_t> next_batch(std::vector<Message>& out, std::size_t max);
  std::int32_t req_id() const { return req_id_; }
  // Gives the request up: cancels it at TWS when it is still open there.
  void close();

 private:
  std::shared_ptr<Connection> connection_;
  std::int32_t req_id_ = 0;
  async::Receiver<Message> receiver_;
  std::string cancel_frame_;
  bool ended_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Connects to host:port, offers versions 100..187, starts the API with the client id and waits for
  // NEXT_VALID_ID. Throws std::runtime_error with a readable text: the socket error, "TWS error 326:
  // ..." when the client id is in use, "... (early eof)" when TWS closes the socket before the
  // connection is ready, or the version error.
  static boost::asio::awaitable<std::shared_ptr<Connection>> connect(boost::asio::any_io_executor executor,
                                                                     std::string host, std::uint16_t port,
                                                                     std::int32_t client_id);

  explicit Connection(std::shared_ptr<detail::Core> core);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The runtime executor the connection was made on (for the tasks that use it).
  boost::asio::any_io_executor executor() const;
  int server_version() const;
  // The client id TWS accepted this connection as.
  std::int32_t client_id() const;
  // A fresh request id, unique on this connection.
  std::int32_t next_request_id();
  // False once the socket has ended.
  bool is_open() const;
  // Why the socket ended ("closed by TWS", the socket error, a protocol error); empty while it is open.
  std::string end_reason() const;

  // Routes `req_id` to a new stream, then sends the request. On a connection that has ended the stream
  // is empty (it ends at once). `cancel_frame` (may be empty) is sent when the stream is given up early.
  Stream open_stream(std::int32_t req_id, std::string request_frame, std::string cancel_frame,
                     std::size_t capacity = 1024);

  // The ERR_MSGs TWS sends about the connection itself (id -1: its link to IB, the data farms), from now
  // until the socket ends; none of them ends the stream. One such stream at a time.
  Stream open_notices(std::size_t capacity = 64);

  // Contract details: the CONTRACT_DATA messages up to CONTRACT_DATA_END. Throws std::runtime_error
  // with "TWS error <code>: <text>" when TWS refuses the lookup, or when the connection ends first.
  boost::asio::awaitable<std::vector<Message>> contract_details(const StockContract& contract);

  // Sends a frame (dropped when the socket has ended).
  void send(std::string frame);

 private:
  friend class Stream;
  void forget_route(std::int32_t req_id);

  std::shared_ptr<detail::Core> core_;
};

}  // namespace depthwarden::tws
