#pragma once
// The simulator's WebSocket server: the relay endpoint "/api/ws/l2" and the LULD endpoint
// "/api/ws/luld" on 127.0.0.1, plain or TLS, served on the hub's thread.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

#include "hub.hpp"

namespace boost::asio::ssl {
class context;
}

namespace depthwarden::sim {

class WebSocketServer {
 public:
  // Binds 127.0.0.1 at the options' port and accepts on the hub's executor from then on. Throws
  // boost::system::system_error when it cannot bind or read the TLS files.
  explicit WebSocketServer(Hub& hub);
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  std::unique_ptr<asio::ssl::context> tls_;
  asio::ip::tcp::acceptor acceptor_;
};

}  // namespace depthwarden::sim
