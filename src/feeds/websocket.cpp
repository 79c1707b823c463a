/*
 * Opens WebSocket connections over plain TCP or TLS and carries messages over them in coroutines.
 * A URL is split into host, port and target, then resolved, connected, secured if it is wss, and
 * upgraded; a failure on the way comes back as text instead of a connection. The open stream lives
 * in a shared Impl, so a write or close under way can outlast the Connection handle. Writers and
 * the closing task take turns through the flags in Impl and wait on one timer that is cancelled to
 * wake them. Once a close has started, no new write begins.
 */
#include "feeds/websocket.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <variant>

namespace depthwarden::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto k_connect_timeout = std::chrono::seconds(10);
// Bounds the closing handshake, so a peer that never answers our close frame cannot hold a
// finished task (and its socket) for long.
constexpr auto k_close_timeout = std::chrono::seconds(5);

// Completion errors arrive as a value in a tuple instead of being thrown, so a caller can clear
// its flags and wake waiters on the failure path too.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using PlainStream = ws::stream<beast::tcp_stream>;
using TlsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Lets parse_url record a reason and return its empty result in one statement; `error` may be null
// when the caller wants no reason.
std::optional<Url> url_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return std::nullopt;
}

bool valid_port(std::string_view port) {
  // Five digits at most keeps the sum below 100000, so it cannot overflow before the range check:
  // "65535" passes, while "65536" and "0" do not.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Splits "host[:port]" or "[v6]:port" into its parts; false when malformed.
bool split_authority(std::string_view authority, Url& url) {
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port colon: "[::1]:8443" gives host
  // "::1" and port "8443". Anything but a colon after the bracket is malformed.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    url.host = std::string(authority.substr(1, close - 1));
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!valid_port(port)) return false;
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      // A colon with nothing after it is refused here, because an empty port is not valid; only a
      // missing colon selects the default.
      if (!valid_port(port)) return false;
      authority = authority.substr(0, colon);
    }
    url.host = std::string(authority);
  }
  if (url.host.empty()) return false;
  // The default depends on url.tls, so the scheme must be parsed before the authority.
  url.port = port.empty() ? (url.tls ? "443" : "80") : std::string(port);
  return true;
}

// Endings that read() reports as Closed rather than Error: a finished closing handshake, a bare
// TCP end, or a TLS peer that hung up without its close_notify.
bool is_end_of_stream(const beast::error_code& ec) {
  return ec == ws::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
         ec == asio::ssl::error::stream_truncated;
}

std::string host_header(const Url& url) {
  // Only an IPv6 host contains a colon here, and parsing took its brackets off; they go back on so
  // that "::1" with port "443" becomes "[::1]:443".
  bool v6 = url.host.find(':') != std::string::npos;
  return (v6 ? "[" + url.host + "]" : url.host) + ":" + url.port;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text, std::string* error) {
  Url url;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return url_error(error, "missing scheme (ws:// or wss://)");
  auto scheme = text.substr(0, scheme_end);
  if (iequals(scheme, "wss")) {
    url.tls = true;
  } else if (!iequals(scheme, "ws")) {
    return url_error(error, "unsupported scheme \"" + std::string(scheme) + "\" (ws or wss expected)");
  }
  auto rest = text.substr(scheme_end + 3);
  // A fragment is never sent to a server, so it is cut before the target is taken.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto target_start = rest.find_first_of("/?");
  auto authority = rest.substr(0, target_start);
  if (authority.find('@') != std::string_view::npos)
    return url_error(error, "user information is not supported");
  if (!split_authority(authority, url)) return url_error(error, "invalid host or port");
  url.target = target_start == std::string_view::npos ? "/" : std::string(rest.substr(target_start));
  if (url.target.front() == '?') url.target.insert(url.target.begin(), '/');
  boost::system::error_code ec;
  // Parsing is used only as a test: an error means the host is a name, which later decides whether
  // SNI is sent.
  asio::ip::make_address(url.host, ec);
  url.host_is_ip = !ec;
  return url;
}

std::string percent_encode(std::string_view text) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes are taken as unsigned so that those above 0x7F give valid table indexes: 0xC3 becomes
  // "%C3", and a space (0x20) becomes "%20".
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(k_hex[c >> 4]);
      out.push_back(k_hex[c & 0x0F]);
    }
  }
  return out;
}

std::string with_api_key(std::string url, const std::optional<std::string>& api_key) {
  if (!api_key) return url;
  // Joins an existing query with an ampersand, else starts one. The key is encoded, so a "&" or
  // "=" inside it cannot split the query.
  url += url.find('?') == std::string::npos ? "?api_key=" : "&api_key=";
  url += percent_encode(*api_key);
  return url;
}

std::string subscribe_message(std::string_view symbol) {
  nlohmann::ordered_json message{{"action", "subscribe"}, {"symbol", symbol}};
  // Invalid UTF-8 in the symbol is replaced instead of making dump() throw. The ordered type keeps
  // "action" ahead of "symbol".
  return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<bool> sleep_unless_changed(async::WatchReceiver<bool>& signal,
                                           std::chrono::steady_clock::duration delay) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // Whichever finishes first cancels the other. Index 0 is the signal, so the result is true for a
  // change and false when the whole delay passed.
  auto first = co_await (signal.changed() || timer.async_wait(use_tuple));
  co_return first.index() == 0;
}

asio::awaitable<void> wait_forever() {
  // The expiry is never reached, so this ends only by cancellation, for example as the losing side
  // of an `||`; the wait then throws operation_aborted.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// State shared by the Connection handle and its running coroutines, each holding a reference while
// it needs one. The notifier never expires by itself: cancelling it wakes the current waiters,
// which must test their condition again in a loop because the wake-up does not say what changed.
struct Connection::Impl {
  explicit Impl(asio::any_io_executor executor)
      : executor(executor),
        stream(std::in_place_type<PlainStream>, executor),
        notifier(executor, asio::steady_timer::time_point::max()) {}
  Impl(asio::any_io_executor executor, asio::ssl::context context)
      : executor(executor),
        tls_context(std::move(context)),
        stream(std::in_place_type<TlsStream>, executor, *tls_context),
        notifier(executor, asio::steady_timer::time_point::max()) {}

  // Wakes every coroutine waiting for a change of the write or close state.
  void notify() { notifier.cancel(); }
  asio::awaitable<void> wait_for_change() { co_await notifier.async_wait(use_tuple); }

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), stream);
  }

  // Takes its own reference: it may start after the Connection handle is gone.
  static asio::awaitable<void> run_close(std::shared_ptr<Impl> self) {
    while (self->write_busy) co_await self->wait_for_change();
    // The result is dropped on purpose: close_done must be set after a failed or timed-out
    // handshake as well, or close() would wait forever.
    co_await self->visit([](auto& s) { return s.async_close(ws::close_reason{}, use_tuple); });
    self->close_done = true;
    self->notify();
  }

  asio::any_io_executor executor;
  std::optional<asio::ssl::context> tls_context;  // outlives the stream that uses it
  std::variant<PlainStream, TlsStream> stream;
  beast::flat_buffer buffer;
  asio::steady_timer notifier;
  // True while one async_write is in flight; Beast allows only one at a time, so other writers and
  // run_close wait for it.
  bool write_busy = false;
  // Goes from false to true once and is never reset.
  bool close_started = false;
  bool close_done = false;
};

namespace {

template <class Stream>
void set_timeouts(Stream& s, std::chrono::seconds handshake) {
  ws::stream_base::timeout timeout{};
  timeout.handshake_timeout = handshake;
  // No idle limit: a quiet feed is not dropped by the stream, and a read may wait indefinitely for
  // the next message.
  timeout.idle_timeout = ws::stream_base::none();
  timeout.keep_alive_pings = false;
  s.set_option(timeout);
}

// TLS set-up on a connected socket: SNI for names only, verification of the chain against
// the default paths (the system store, or SSL_CERT_FILE / SSL_CERT_DIR) and of the host name.
asio::awaitable<beast::error_code> tls_handshake(TlsStream& s, const Url& url) {
  auto& tls = s.next_layer();
  if (!url.host_is_ip && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
    co_return beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  co_return ec;
}

template <class Stream>
asio::awaitable<beast::error_code> open_stream(Stream& s, const Url& url,
                                               const tcp::resolver::results_type& endpoints) {
  auto& socket = beast::get_lowest_layer(s);
  // One deadline spans both the TCP connect and the TLS handshake, since it is not renewed between
  // them.
  socket.expires_after(k_connect_timeout);
  auto [connect_ec, endpoint] = co_await socket.async_connect(endpoints, use_tuple);
  if (connect_ec) co_return connect_ec;
  socket.socket().set_option(tcp::no_delay(true));
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (auto ec = co_await tls_handshake(s, url)) co_return ec;
  }
  // The WebSocket stream runs its own timer from here on, and the socket's deadline would
  // interfere with it. The upgrade therefore gets a fresh 10 s.
  socket.expires_never();
  set_timeouts(s, std::chrono::duration_cast<std::chrono::seconds>(k_connect_timeout));
  auto [ec] = co_await s.async_handshake(host_header(url), url.target, use_tuple);
  if (ec) co_return ec;
  // Beast applies handshake_timeout to the closing handshake too, so the shorter limit is put in
  // place once the upgrade is done.
  set_timeouts(s, std::chrono::duration_cast<std::chrono::seconds>(k_close_timeout));
  co_return beast::error_code{};
}

using ImplResult = std::pair<std::shared_ptr<Connection::Impl>, std::string>;

asio::awaitable<ImplResult> connect_impl(std::string url_text) {
  std::string error;
  auto url = parse_url(url_text, &error);
  if (!url) co_return ImplResult{nullptr, "invalid URL: " + error};
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(url->host, url->port, use_tuple);
  if (resolve_ec) co_return ImplResult{nullptr, resolve_ec.message()};
  std::shared_ptr<Connection::Impl> impl;
  beast::error_code ec;
  if (url->tls) {
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_default_verify_paths(ec);
    if (ec) co_return ImplResult{nullptr, "TLS trust store: " + ec.message()};
    context.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                        asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // The Impl is built before connecting because the handshakes run on the stream inside it. If
    // they fail, dropping this pointer also closes the socket.
    impl = std::make_shared<Connection::Impl>(executor, std::move(context));
    ec = co_await open_stream(std::get<TlsStream>(impl->stream), *url, endpoints);
  } else {
    impl = std::make_shared<Connection::Impl>(executor);
    ec = co_await open_stream(std::get<PlainStream>(impl->stream), *url, endpoints);
  }
  if (ec) co_return ImplResult{nullptr, ec.message()};
  co_return ImplResult{std::move(impl), {}};
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() = default;

asio::awaitable<ConnectResult> Connection::connect(std::string url) {
  // Calls without an error_code argument, such as setting no_delay, may throw; the handlers turn
  // that into the same error result as any other failure.
  try {
    auto [impl, error] = co_await connect_impl(std::move(url));
    if (!impl) co_return ConnectResult{nullptr, std::move(error)};
    co_return ConnectResult{std::unique_ptr<Connection>(new Connection(std::move(impl))), {}};
  } catch (const boost::system::system_error& e) {
    co_return ConnectResult{nullptr, e.code().message()};
  } catch (const std::exception& e) {
    co_return ConnectResult{nullptr, e.what()};
  }
}

asio::awaitable<Message> Connection::read() {
  auto& impl = *impl_;
  // The returned Message views this buffer, so its data is valid only until the next read() and
  // while the Impl lives; copy it to keep it longer.
  impl.buffer.clear();
  auto [ec, size] = co_await impl.visit([&](auto& s) { return s.async_read(impl.buffer, use_tuple); });
  if (ec) {
    if (is_end_of_stream(ec)) co_return Message{MessageKind::Closed, {}, {}};
    co_return Message{MessageKind::Error, {}, ec};
  }
  bool text = impl.visit([](auto& s) { return s.got_text(); });
  auto data = impl.buffer.cdata();
  co_return Message{text ? MessageKind::Text : MessageKind::Binary,
                    std::string_view(static_cast<const char*>(data.data()), data.size()),
                    {}};
}

asio::awaitable<std::error_code> Connection::write_text(std::string_view text) {
  auto self = impl_;
  while (self->write_busy && !self->close_started) co_await self->wait_for_change();
  // Tested again after the wait: a writer queued behind another must not start once a close has
  // begun. `text` is not copied, so it must stay valid until this coroutine completes.
  if (self->close_started) co_return std::error_code(beast::error_code(ws::error::closed));
  self->write_busy = true;
  auto [ec, size] = co_await self->visit([&](auto& s) {
    s.text(true);
    return s.async_write(asio::buffer(text.data(), text.size()), use_tuple);
  });
  self->write_busy = false;
  self->notify();
  co_return ec;
}

void Connection::start_close() {
  if (impl_->close_started) return;
  // Set before the task is spawned, so that writes are refused at once and a second call does
  // nothing.
  impl_->close_started = true;
  asio::co_spawn(impl_->executor, Impl::run_close(impl_), asio::detached);
}

asio::awaitable<void> Connection::close() {
  // Keeps the state alive if the handle is destroyed during the wait. Several callers may wait
  // here, and all of them return once the single close is done.
  auto self = impl_;
  start_close();
  while (!self->close_done) co_await self->wait_for_change();
}

}  // namespace depthwarden::websocket
