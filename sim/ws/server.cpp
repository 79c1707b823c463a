/*
 * Accepts TCP connections, plain or over TLS, reads an HTTP request from each and either refuses
 * it or hands the stream to serve_websocket. The constructor binds the port and spawns
 * accept_loop, which spawns one coroutine per socket: serve directly, or serve_tls, which goes on
 * to serve after the handshake. serve checks path, upgrade headers and key before it takes a
 * connection id. These coroutines hold references to the hub and the TLS context, so both must
 * outlive them.
 */
#include "ws/server.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cctype>
#include <memory>

#include "hub.hpp"
#include "ws/session.hpp"

namespace depthwarden::sim {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Limits the TLS handshake and is started afresh for the request; a refusal is written within what
// is left of the request's time.
constexpr auto k_request_timeout = 30s;

// A '%' without two hex digits after it is kept as it stands: "a%2Bb+c" gives "a+b c", while "50%"
// and "%zz" come out unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

// The decoded value of one query parameter of a request target, if present.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  // Names are compared undecoded and the first match wins. In "/x?a=1&b" the pairs are "a=1" and
  // "b"; a pair without '=' yields an empty value, distinct from the nullopt of an absent name.
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

struct Route {
  const char* name;
  Service service;
  // Pointer to member: selects the endpoint's own list within a Script, so serve needs no branch
  // per endpoint.
  const std::optional<std::vector<ConnectionScript>> Script::*script;
};

std::optional<Route> route_of(std::string_view path) {
  if (path == "/api/ws/l2") return Route{"l2", Service::Depth, &Script::l2};
  if (path == "/api/ws/luld") return Route{"luld", Service::Luld, &Script::luld};
  return std::nullopt;
}

// Tells the client that the connection ends with this answer; callers close the transport right
// after, so the write's error is not looked at.
template <class Stream>
asio::awaitable<void> respond(Stream& stream, unsigned version, http::status status, std::string body) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::server, "depthwarden-sim");
  response.set(http::field::content_type, "text/plain");
  response.keep_alive(false);
  response.body() = std::move(body) + "\n";
  response.prepare_payload();
  co_await http::async_write(stream, response, k_use);
}

void close_transport(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

// Reads the upgrade request, picks the endpoint and either refuses it or serves the connection.
template <class Stream>
asio::awaitable<void> serve(Hub& hub, Stream stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  beast::get_lowest_layer(stream).expires_after(k_request_timeout);
  const auto [ec, size] = co_await http::async_read(stream, buffer, request, k_use);
  if (ec) {
    spdlog::debug("no request read: {}", ec.message());
    co_return close_transport(beast::get_lowest_layer(stream));
  }
  const std::string_view target = request.target();
  const auto route = route_of(target.substr(0, target.find('?')));
  if (!route) {
    co_await respond(stream, request.version(), http::status::not_found,
                     "no such endpoint; use /api/ws/l2 or /api/ws/luld");
    co_return close_transport(beast::get_lowest_layer(stream));
  }
  if (!beast::websocket::is_upgrade(request)) {
    co_await respond(stream, request.version(), http::status::upgrade_required,
                     "this endpoint speaks WebSocket");
    co_return close_transport(beast::get_lowest_layer(stream));
  }
  const auto& required_key = hub.options().required_api_key;
  // An absent parameter is nullopt, which is unequal to every string, so a missing key is refused
  // just like a wrong one.
  if (required_key && query_value(target, "api_key") != *required_key) {
    co_await respond(stream, request.version(), http::status::unauthorized, "missing or wrong api_key");
    co_return close_transport(beast::get_lowest_layer(stream));
  }
  const int id = hub.next_connection_id();
  const std::size_t index = hub.next_endpoint_index(route->name);
  // Stays null when the endpoint has no script. Otherwise it points into the hub's options, which
  // must not change while the connection runs.
  const std::vector<Step>* steps = nullptr;
  const auto& script = hub.options().script;
  if (script && ((*script).*(route->script))) {
    const ConnectionScript& entry = script_for_connection(*((*script).*(route->script)), index);
    // A verdict ends the connection before the WebSocket handshake: Refuse is answered with a 503,
    // a drop closes without any HTTP answer.
    if (const auto* verdict = std::get_if<ConnectionVerdict>(&entry)) {
      const bool refuse = *verdict == ConnectionVerdict::Refuse;
      hub.event({{"event", refuse ? "refused" : "dropped"}, {"endpoint", route->name}, {"conn", id}});
      if (refuse)
        co_await respond(stream, request.version(), http::status::service_unavailable, "refused by script");
      co_return close_transport(beast::get_lowest_layer(stream));
    }
    steps = &std::get<std::vector<Step>>(entry);
  }
  co_await serve_websocket(hub, std::move(stream), request, id, route->name, route->service, steps);
}

asio::awaitable<void> serve_tls(Hub& hub, tcp::socket socket, ssl::context& context) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), context);
  beast::get_lowest_layer(stream).expires_after(k_request_timeout);
  const auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, k_use);
  if (ec) {
    spdlog::info("TLS handshake failed: {}", ec.message());
    co_return close_transport(beast::get_lowest_layer(stream));
  }
  co_await serve(hub, std::move(stream));
}

// Returns when the accept is cancelled, as closing the acceptor does; other errors are retried
// after a pause. Sessions run in coroutines of their own, so a slow client does not delay the next
// accept.
asio::awaitable<void> accept_loop(Hub& hub, tcp::acceptor& acceptor, ssl::context* tls) {
  asio::steady_timer pause(acceptor.get_executor());
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(k_use);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      spdlog::warn("accept failed: {}", ec.message());  // e.g. out of file descriptors: let some close
      pause.expires_after(100ms);
      co_await pause.async_wait(k_use);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) {
      asio::co_spawn(acceptor.get_executor(), serve_tls(hub, std::move(socket), *tls), log_exception);
    } else {
      asio::co_spawn(acceptor.get_executor(), serve(hub, beast::tcp_stream(std::move(socket))),
                     log_exception);
    }
  }
}

// Null means plain TCP and takes both paths being empty. Otherwise both files are loaded, and a
// failed load throws out of the server's constructor.
std::unique_ptr<ssl::context> make_tls_context(const ServerOptions& options) {
  if (options.tls_certificate.empty() && options.tls_private_key.empty()) return nullptr;
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context->use_certificate_chain_file(options.tls_certificate);
  context->use_private_key_file(options.tls_private_key, ssl::context::pem);
  return context;
}

}  // namespace

// tls_ is declared before acceptor_, so unreadable TLS files throw before a port is opened. The
// accept loop is spawned last, once binding and listening have succeeded, so a throw from those
// leaves no coroutine behind.
WebSocketServer::WebSocketServer(Hub& hub) : tls_(make_tls_context(hub.options())), acceptor_(hub.executor()) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), hub.options().port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(hub.executor(), accept_loop(hub, acceptor_, tls_.get()), log_exception);
}

// Defined here because unique_ptr's deleter needs the complete ssl::context, which the header only
// forward-declares.
WebSocketServer::~WebSocketServer() = default;

}  // namespace depthwarden::sim
