#include "feeds/ws/websocket.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/error.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <variant>

#include "async/gather.hpp"
#include "core/url.hpp"
#include "feeds/ws/ws_frame.hpp"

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

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Socket reads ask for this much room at least: one read brings hundreds of small frames.
constexpr std::size_t k_read_chunk = 64 * 1024;
// The largest message accepted (the same limit as Beast's default).
constexpr std::uint64_t k_message_limit = 16 * 1024 * 1024;

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool is_end_of_stream(const beast::error_code& ec) {
  return ec == ws::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
         ec == asio::ssl::error::stream_truncated;
}

std::string host_header(const Url& url) {
  bool v6 = url.host.find(':') != std::string::npos;
  return (v6 ? "[" + url.host + "]" : url.host) + ":" + url.port;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text, std::string* error) {
  return url::parse_websocket(text, error);
}

std::string percent_encode(std::string_view text) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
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
  url += url.find('?') == std::string::npos ? "?api_key=" : "&api_key=";
  url += percent_encode(*api_key);
  return url;
}

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  explicit Impl(asio::any_io_executor executor)
      : executor(executor),
        stream(std::in_place_type<PlainStream>, executor),
        notifier(executor, asio::steady_timer::time_point::max()),
        gather_timer(executor) {}
  Impl(asio::any_io_executor executor, asio::ssl::context context)
      : executor(executor),
        tls_context(std::move(context)),
        stream(std::in_place_type<TlsStream>, executor, *tls_context),
        notifier(executor, asio::steady_timer::time_point::max()),
        gather_timer(executor) {}

  // Wakes every coroutine waiting for a change of the read, write or close state (and ends a
  // gathering pause: a close or a failed write is not kept waiting).
  void notify() {
    notifier.cancel();
    gather_timer.cancel();
    if (ended) liveness_timer->cancel();
  }
  asio::awaitable<void> wait_for_change() { co_await notifier.async_wait(use_tuple); }

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), stream);
  }

  beast::tcp_stream& transport() {
    return visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); });
  }

  // After a short read: a plain socket gave all it had; TLS hands out one record per read, so its
  // socket is asked.
  bool socket_empty() {
    if (std::holds_alternative<PlainStream>(stream)) return true;
    beast::error_code ec;
    return transport().socket().available(ec) == 0 && !ec;
  }

  // Ends the connection at once: every pending read or write completes with an error.
  void close_transport() {
    beast::error_code ignored;
    transport().socket().close(ignored);
    ended = true;
    notify();
  }

  ~Impl() { liveness_timer->cancel(); }

  // Closes the transport when `delay` passes before it is dropped: bounds how long a peer that stops
  // reading, or never answers our close frame, can hold the connection.
  class Deadline {
   public:
    Deadline(Impl& impl, std::chrono::steady_clock::duration delay) : timer_(impl.executor, delay) {
      timer_.async_wait([weak = impl.weak_from_this()](beast::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->close_transport();
      });
    }
    ~Deadline() { timer_.cancel(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

   private:
    asio::steady_timer timer_;
  };

  // One whole frame to the peer; writes are serialized and nothing follows our close frame.
  asio::awaitable<std::error_code> write_frame(ws_frame::Opcode opcode, std::string_view payload) {
    auto self = shared_from_this();
    while (write_busy && !ended) co_await wait_for_change();
    if (close_sent || ended) co_return std::error_code(beast::error_code(ws::error::closed));
    write_busy = true;
    std::string frame;
    ws_frame::append_client_frame(frame, opcode, payload, ws_frame::make_mask());
    auto [ec, size] =
        co_await visit([&](auto& s) { return asio::async_write(s, asio::buffer(frame), use_tuple); });
    write_busy = false;
    if (opcode == ws_frame::Opcode::Close) close_sent = true;
    notify();
    co_return ec;
  }

  asio::awaitable<Message> read_message();

  // The common case without a coroutine: a whole, unfragmented message is next in the buffer.
  bool take_buffered_message(Message& message) {
    if (!reader.message_buffered()) return false;
    const auto event = reader.next();
    message.kind = event.text ? MessageKind::Text : MessageKind::Binary;
    message.data = event.data;
    message.error = {};
    return true;
  }

  // Ends the transport once the closing handshake is over: TLS says close_notify (and waits for the
  // peer's, under the caller's deadline) so the peer sees a clean end; TCP half-closes first.
  asio::awaitable<void> teardown() {
    if (ended) co_return;
    if (auto* tls = std::get_if<TlsStream>(&stream)) {
      co_await tls->async_shutdown(use_tuple);
    } else {
      beast::error_code ignored;
      transport().socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    close_transport();
  }

  // How long the peer has been silent while we waited for it.
  std::chrono::steady_clock::duration silence(std::chrono::steady_clock::time_point now) const {
    return socket_read_pending ? now - std::max(last_heard, read_started)
                               : std::chrono::steady_clock::duration{};
  }

  // Pings a silent peer once per silence and ends the connection when the silence lasts too long.
  // Holds the connection only while it looks at it; the connection's end cancels its timer.
  static asio::awaitable<void> watch(std::weak_ptr<Impl> weak, std::shared_ptr<asio::steady_timer> timer,
                                     Liveness liveness) {
    std::chrono::steady_clock::time_point pinged_for{};  // the silence last pinged: its start
    for (;;) {
      {
        auto self = weak.lock();
        if (!self || self->ended) co_return;
        const auto now = std::chrono::steady_clock::now();
        const auto quiet = self->silence(now);
        if (quiet >= liveness.silence_limit) {
          self->timed_out = true;
          self->close_transport();
          co_return;
        }
        if (quiet < liveness.keep_alive) {
          timer->expires_after(liveness.keep_alive - quiet);
        } else {
          if (const auto start = now - quiet; pinged_for != start && !self->close_started) {
            pinged_for = start;
            asio::co_spawn(self->executor, send_ping(self), asio::detached);
          }
          timer->expires_after(std::min<std::chrono::steady_clock::duration>(liveness.keep_alive,
                                                                             liveness.silence_limit - quiet));
        }
      }
      co_await timer->async_wait(use_tuple);
    }
  }

  static asio::awaitable<void> send_ping(std::shared_ptr<Impl> self) {
    co_await self->write_frame(ws_frame::Opcode::Ping, {});  // a failed ping shows in the next read
  }

  // What a read returns once the transport is gone.
  Message end_message() const {
    if (timed_out) return Message{MessageKind::Error, {}, beast::error_code(asio::error::timed_out)};
    return Message{MessageKind::Closed, {}, {}};
  }

  // Takes its own reference: it may start after the Connection handle is gone.
  static asio::awaitable<void> run_close(std::shared_ptr<Impl> self) {
    Deadline deadline(*self, k_close_timeout);
    co_await self->write_frame(ws_frame::Opcode::Close, {});
  }

  asio::any_io_executor executor;
  std::optional<asio::ssl::context> tls_context;  // outlives the stream that uses it
  std::variant<PlainStream, TlsStream> stream;
  asio::steady_timer notifier;
  asio::steady_timer gather_timer;
  // Shared with the liveness watch, which may outlive the connection by a wake-up.
  std::shared_ptr<asio::steady_timer> liveness_timer = std::make_shared<asio::steady_timer>(executor);

  beast::flat_buffer handshake_buffer;  // the upgrade answer; bytes after it go to the reader
  ws_frame::Reader reader{k_message_limit};

  bool reading = false;
  bool write_busy = false;
  bool close_started = false;   // our close frame is decided on (no more data from us)
  bool close_sent = false;      // our close frame is written (or its write failed)
  bool close_received = false;  // the peer's close frame arrived
  bool ended = false;           // the transport is closed or failed
  bool drained = false;         // the last socket read took all there was: gather before the next
  bool timed_out = false;       // the peer was silent past the liveness limit
  bool socket_read_pending = false;
  std::chrono::steady_clock::time_point read_started{};
  std::chrono::steady_clock::time_point last_heard{};
};

namespace {

// TLS set-up on a connected socket: SNI for names only, verification of the chain against
// the default paths (the system store, or SSL_CERT_FILE / SSL_CERT_DIR) and of the host name.
asio::awaitable<beast::error_code> tls_handshake(TlsStream& s, const Url& url) {
  if (!url.host_is_ip && !SSL_set_tlsext_host_name(s.native_handle(), url.host.c_str())) {
    co_return beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  }
  s.set_verify_mode(asio::ssl::verify_peer);
  s.set_verify_callback(asio::ssl::host_name_verification(url.host));
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client, use_tuple);
  co_return ec;
}

// The opening handshake: an HTTP/1.1 upgrade request, and a 101 answer carrying the accept value of
// our key. Bytes the server sent after its answer stay in `buffer` for the first read.
template <class Stream>
asio::awaitable<beast::error_code> upgrade(Stream& s, beast::flat_buffer& buffer, const Url& url) {
  namespace http = beast::http;
  const std::string key = ws_frame::make_handshake_key();
  http::request<http::empty_body> request{http::verb::get, url.target, 11};
  request.set(http::field::host, host_header(url));
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, key);
  request.set(http::field::sec_websocket_version, "13");
  auto [write_ec, written] = co_await http::async_write(s, request, use_tuple);
  if (write_ec) co_return write_ec;
  http::response_parser<http::empty_body> parser;
  auto [read_ec, read] = co_await http::async_read_header(s, buffer, parser, use_tuple);
  if (read_ec) co_return read_ec;
  const auto& response = parser.get();
  if (response.result() != http::status::switching_protocols) co_return ws::error::upgrade_declined;
  if (!beast::iequals(response[http::field::upgrade], "websocket")) co_return ws::error::no_upgrade_websocket;
  if (!http::token_list(response[http::field::connection]).exists("upgrade")) {
    co_return ws::error::no_connection_upgrade;
  }
  if (response[http::field::sec_websocket_accept] != ws_frame::handshake_accept(key)) {
    co_return ws::error::bad_sec_accept;
  }
  co_return beast::error_code{};
}

template <class Stream>
asio::awaitable<beast::error_code> open_stream(Stream& s, beast::flat_buffer& buffer, const Url& url,
                                               const tcp::resolver::results_type& endpoints) {
  auto& socket = beast::get_lowest_layer(s);
  socket.expires_after(k_connect_timeout);  // connect, TLS and upgrade together
  auto [connect_ec, endpoint] = co_await socket.async_connect(endpoints, use_tuple);
  if (connect_ec) co_return connect_ec;
  socket.socket().set_option(tcp::no_delay(true));
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (auto ec = co_await tls_handshake(s, url)) co_return ec;
  }
  auto ec = co_await upgrade(s, buffer, url);
  socket.expires_never();
  co_return ec;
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
    impl = std::make_shared<Connection::Impl>(executor, std::move(context));
    ec = co_await open_stream(std::get<TlsStream>(impl->stream), impl->handshake_buffer, *url, endpoints);
  } else {
    impl = std::make_shared<Connection::Impl>(executor);
    ec = co_await open_stream(std::get<PlainStream>(impl->stream), impl->handshake_buffer, *url, endpoints);
  }
  if (ec) co_return ImplResult{nullptr, ec.message()};
  // Frames the server sent right behind its answer are the reader's first bytes.
  const auto leftover = impl->handshake_buffer.cdata();
  if (leftover.size() > 0) {
    const auto room = impl->reader.prepare(leftover.size());
    std::memcpy(room.data(), leftover.data(), leftover.size());
    impl->reader.commit(leftover.size());
  }
  impl->handshake_buffer = {};
  co_return ImplResult{std::move(impl), {}};
}

Message failure(std::error_code error) {
  return Message{MessageKind::Error, {}, error};
}

// Marks the read in progress for close(), which must not read beside it.
struct ReadingMark {
  explicit ReadingMark(Connection::Impl& impl) : impl(impl) { impl.reading = true; }
  ~ReadingMark() {
    impl.reading = false;
    impl.notify();
  }
  Connection::Impl& impl;
};

}  // namespace

// Frames are parsed straight out of the read buffer: one socket read brings many frames, and each
// read() after the first costs no I/O until the buffer runs dry.
asio::awaitable<Message> Connection::Impl::read_message() {
  using Kind = ws_frame::Reader::Event::Kind;
  ReadingMark mark(*this);
  for (;;) {
    const auto event = reader.next();
    switch (event.kind) {
      case Kind::Message:
        co_return Message{event.text ? MessageKind::Text : MessageKind::Binary, event.data, {}};
      case Kind::Error:
        co_return failure(event.error);
      case Kind::Ping: {
        const std::string answer(event.data);
        co_await write_frame(ws_frame::Opcode::Pong, answer);  // a failed pong shows in the next read
        break;
      }
      case Kind::Close:
        if (!close_received) {
          close_received = true;
          notify();
          if (!close_started) {
            // Our answer echoes the peer's code, as the closing handshake asks.
            close_started = true;
            std::string echo;
            if (event.close_code != 0) {
              echo.push_back(static_cast<char>(event.close_code >> 8));
              echo.push_back(static_cast<char>(event.close_code & 0xFF));
            }
            Deadline deadline(*this, k_close_timeout);
            co_await write_frame(ws_frame::Opcode::Close, echo);
            co_await teardown();
          }
        }
        co_return Message{MessageKind::Closed, {}, {}};
      case Kind::NeedMore: {
        if (ended) co_return end_message();
        if (drained && !close_started) {
          drained = false;
          co_await async::gather_pause(transport().socket(), gather_timer);
          break;  // looks at the state again: the pause may have ended for a close
        }
        const auto room = reader.prepare(std::max(k_read_chunk, reader.wanted()));
        read_started = std::chrono::steady_clock::now();
        socket_read_pending = true;
        auto [ec, size] = co_await visit(
            [&](auto& s) { return s.async_read_some(asio::buffer(room.data(), room.size()), use_tuple); });
        socket_read_pending = false;
        last_heard = std::chrono::steady_clock::now();
        if (ec) {
          ended = true;
          notify();
          if (timed_out || is_end_of_stream(ec)) co_return end_message();
          co_return failure(ec);
        }
        reader.commit(size);
        drained = size < room.size() && socket_empty();
        break;
      }
    }
  }
}

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() = default;

asio::awaitable<ConnectResult> Connection::connect(std::string url) {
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
  return impl_->read_message();
}

void Connection::watch_peer(Liveness liveness) {
  asio::co_spawn(impl_->executor, Impl::watch(impl_, impl_->liveness_timer, liveness), asio::detached);
}

bool Connection::try_read(Message& message) {
  return impl_->take_buffered_message(message);
}

asio::awaitable<std::error_code> Connection::write_text(std::string_view text) {
  auto self = impl_;
  if (self->close_started) co_return std::error_code(beast::error_code(ws::error::closed));
  co_return co_await self->write_frame(ws_frame::Opcode::Text, text);
}

void Connection::start_close() {
  if (impl_->close_started) return;
  impl_->close_started = true;
  asio::co_spawn(impl_->executor, Impl::run_close(impl_), asio::detached);
}

asio::awaitable<void> Connection::close() {
  auto self = impl_;
  start_close();
  Impl::Deadline deadline(*self, k_close_timeout);
  while (!self->close_sent && !self->ended) co_await self->wait_for_change();
  // The peer answers our close frame; data still on its way before the answer is dropped.
  while (!self->close_received && !self->ended) {
    if (self->reading) {
      co_await self->wait_for_change();
      continue;
    }
    auto message = co_await self->read_message();
    if (message.kind == MessageKind::Closed || message.kind == MessageKind::Error) break;
  }
  while (self->reading && !self->ended) co_await self->wait_for_change();
  co_await self->teardown();
}

}  // namespace depthwarden::websocket
