#pragma once
// A WebSocket connection of the simulator: the opening handshake answered here, then the
// simulator's own framing on the bare stream. Its writer sends everything queued with one
// gathered write; its reader answers pings and closes and hands texts to the connection.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <string>
#include <vector>

#include "connection.hpp"

namespace depthwarden::sim {

using WebSocketRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Runs one connection whose upgrade request was read and accepted, until it ends.
template <class Stream>
asio::awaitable<void> serve_websocket(Hub& hub, Stream stream, const WebSocketRequest& request, int id,
                                      std::string endpoint, Service service, const std::vector<Step>* script);

extern template asio::awaitable<void> serve_websocket(Hub&, boost::beast::tcp_stream, const WebSocketRequest&,
                                                      int, std::string, Service, const std::vector<Step>*);
extern template asio::awaitable<void> serve_websocket(Hub&,
                                                      boost::beast::ssl_stream<boost::beast::tcp_stream>,
                                                      const WebSocketRequest&, int, std::string, Service,
                                                      const std::vector<Step>*);

}  // namespace depthwarden::sim
