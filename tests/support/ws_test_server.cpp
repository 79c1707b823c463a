/*
 * Runs a real WebSocket server, plain or TLS, on a loopback port inside the test process, and
 * makes the certificates and log capture that go with it. One background thread runs the
 * io_context: it accepts connections, performs the upgrade and reads frames into a queue per
 * session. The test thread takes sessions and frames from queues guarded by mutexes and condition
 * variables, and sends by posting coroutines to the server's thread and waiting for their result.
 * Streams are touched only on that thread, while a session's state is shared between its handle,
 * its coroutines and the server.
 */
#include "ws_test_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <stdexcept>
#include <thread>
#include <variant>

#include "log/log.hpp"

namespace depthwarden::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so a broken connection is an ordinary result here.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using PlainWs = ws::stream<beast::tcp_stream>;
using TlsWs = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// Runs `op` on the server's thread and waits for its result.
template <class T>
std::optional<T> run_on(asio::io_context& io, asio::awaitable<T> op, std::chrono::milliseconds timeout = 5s) {
  // Blocks the calling thread, so it must not be called from the server's own thread, which has to
  // be free to run `op`. A timeout gives nullopt but does not cancel `op`; an exception thrown
  // inside it comes out of `get()`.
  auto future = asio::co_spawn(io, std::move(op), asio::use_future);
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace

// What one connection shares between the server's coroutines and the test's `ServerSession`. The
// stream is unset until the upgrade has succeeded, and stays unset for a connection that fails
// before that.
struct ServerSession::State {
  explicit State(asio::io_context& io) : io(io) {}

  void record(Frame frame) {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(frame));
    changed.notify_all();
  }

  template <class F>
  asio::awaitable<bool> with_stream(F f) {
    // Gives false without calling `f` when there is no stream. The inner `co_await` keeps this
    // coroutine's frame, and with it `f` and its captures, alive until the operation on the stream
    // is finished.
    if (!stream) co_return false;
    co_return co_await std::visit([&](auto& s) { return f(*s); }, *stream);
  }

  asio::io_context& io;
  std::optional<std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>>> stream;  // server thread only
  // Guards `frames`, `target` and `ended`; `changed` is notified when a frame arrives and when
  // reading ends.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Frame> frames;
  std::string target;
  bool ended = false;
};

ServerSession::ServerSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::string ServerSession::target() const {
  std::lock_guard lock(state_->mutex);
  return state_->target;
}

// Hands out frames in the order they arrived, each once. It waits for a frame only, so frames
// queued before the connection ended can still be taken, and an ended session with an empty queue
// runs the full timeout.
std::optional<Frame> ServerSession::next_frame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->frames.empty(); })) return std::nullopt;
  Frame frame = std::move(state_->frames.front());
  state_->frames.pop_front();
  return frame;
}

// Frames of other kinds met on the way are taken off the queue and dropped. One deadline covers
// the whole search: with 2 s given and a Pong taken after 0.5 s, the next wait gets 1.5 s. A
// timeout of zero returns nullopt even when a frame is queued.
std::optional<Frame> ServerSession::next_frame_of(Frame::Kind kind, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = next_frame(left);
    if (!frame || frame->kind == kind) return frame;
  }
}

// True means the write completed on this side, not that the client has read the message. The text
// moves into the lambda so that the buffer outlives the asynchronous write.
bool ServerSession::send_text(std::string text) {
  auto state = state_;
  return run_on(state->io, state->with_stream([text = std::move(text)](auto& s) -> asio::awaitable<bool> {
           s.text(true);
           auto [ec, n] = co_await s.async_write(asio::buffer(text), use_tuple);
           co_return !ec;
         }))
      .value_or(false);
}

bool ServerSession::send_binary(std::string bytes) {
  auto state = state_;
  return run_on(state->io, state->with_stream([bytes = std::move(bytes)](auto& s) -> asio::awaitable<bool> {
           s.binary(true);
           auto [ec, n] = co_await s.async_write(asio::buffer(bytes), use_tuple);
           co_return !ec;
         }))
      .value_or(false);
}

// Sends one binary message as several frames with a ping between each two. Parts a, b, c go out as
// a, ping, b, ping, c, and only c carries the final flag. An empty list sends nothing and returns
// true.
bool ServerSession::send_binary_fragments(std::vector<std::string> parts, std::string ping_payload) {
  auto state = state_;
  return run_on(state->io,
                state->with_stream([parts = std::move(parts), ping_payload = std::move(ping_payload)](
                                       auto& s) -> asio::awaitable<bool> {
                  s.binary(true);
                  for (std::size_t i = 0; i < parts.size(); ++i) {
                    // Control frames may stand between the fragments of a message, so the ping
                    // leaves the unfinished message intact.
                    if (i > 0) {
                      auto [ping_ec] = co_await s.async_ping(ws::ping_data(ping_payload.c_str()), use_tuple);
                      if (ping_ec) co_return false;
                    }
                    const bool last = i + 1 == parts.size();
                    auto [ec, n] = co_await s.async_write_some(last, asio::buffer(parts[i]), use_tuple);
                    if (ec) co_return false;
                  }
                  co_return true;
                }))
      .value_or(false);
}

// The payload passes through `c_str()`, so it ends at the first zero byte. The client's answer
// turns up in the frame queue as a Pong.
bool ServerSession::send_ping(std::string payload) {
  auto state = state_;
  return run_on(state->io,
                state->with_stream([payload = std::move(payload)](auto& s) -> asio::awaitable<bool> {
                  auto [ec] = co_await s.async_ping(ws::ping_data(payload.c_str()), use_tuple);
                  co_return !ec;
                }))
      .value_or(false);
}

// Closes politely, with a close frame of code 1000, unlike `drop()`.
bool ServerSession::close() {
  auto state = state_;
  return run_on(state->io, state->with_stream([](auto& s) -> asio::awaitable<bool> {
           auto [ec] = co_await s.async_close(ws::close_code::normal, use_tuple);
           co_return !ec;
         }))
      .value_or(false);
}

void ServerSession::drop() {
  auto state = state_;
  run_on(state->io, state->with_stream([](auto& s) -> asio::awaitable<bool> {
    beast::error_code ec;
    // Goes straight to the TCP socket beneath WebSocket and TLS, so the client gets neither a
    // close frame nor a TLS shutdown, as when a server vanishes.
    beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(s).close();
    co_return true;
  }));
}

// Holds once the read loop has stopped, whether through a close handshake or an error. The loop
// records its last frame first, so by then the queue is complete.
bool ServerSession::wait_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->ended; });
}

// Members are destroyed in reverse order, so the states in `all`, with their streams, go before
// the acceptor, the io_context and the TLS context they depend on. `mutex` guards `ready` and
// `accepted`; `all` belongs to the server's thread once it runs.
struct WsTestServer::Impl {
  std::optional<asio::ssl::context> tls;  // outlives every stream that uses it
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<ServerSession>> ready;
  std::vector<std::shared_ptr<ServerSession::State>> all;  // kept alive until the server stops
  std::size_t accepted = 0;

  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<ServerSession::State> state, std::unique_ptr<Stream> owned) {
    // The reference stays good after `owned` is moved into the state below, since only the pointer
    // moves and not the stream.
    Stream& s = *owned;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read by hand rather than by `async_accept`, so that its target is at
    // hand for `target()`.
    auto [read_ec, n] = co_await http::async_read(s.next_layer(), buffer, request, use_tuple);
    if (read_ec) co_return;
    // The state owns the stream and the stream owns this callback, so a shared pointer here would
    // form a cycle and neither would be freed. Beast runs the callback while a read is in
    // progress, which `read_frames` sees to.
    s.control_callback([weak = std::weak_ptr(state)](ws::frame_type kind, beast::string_view payload) {
      auto state = weak.lock();
      if (state && kind == ws::frame_type::pong) state->record({Frame::Kind::Pong, std::string(payload)});
    });
    auto [accept_ec] = co_await s.async_accept(request, use_tuple);
    if (accept_ec) co_return;
    // The stream and target are in place before the session is queued, so a session from
    // `next_session()` can send at once.
    state->stream.emplace(std::move(owned));
    {
      std::lock_guard lock(state->mutex);
      state->target = std::string(request.target());
    }
    {
      std::lock_guard lock(mutex);
      ++accepted;
      ready.push_back(std::make_shared<ServerSession>(state));
      changed.notify_all();
    }
    co_await read_frames(state, s);
  }

  template <class Stream>
  asio::awaitable<void> read_frames(std::shared_ptr<ServerSession::State> state, Stream& s) {
    for (;;) {
      // A fresh buffer for each message; `async_read` appends, so a reused one would still hold
      // the previous text.
      beast::flat_buffer message;
      auto [ec, n] = co_await s.async_read(message, use_tuple);
      // A close handshake is recorded as a frame whose text is the code in decimal, such as
      // "1000", and then ends the loop like other errors. A connection cut without one leaves no
      // Close frame.
      if (ec == ws::error::closed) {
        state->record({Frame::Kind::Close, std::to_string(static_cast<int>(s.reason().code))});
      }
      if (ec) break;
      state->record(
          {s.got_text() ? Frame::Kind::Text : Frame::Kind::Binary, beast::buffers_to_string(message.data())});
    }
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      auto state = std::make_shared<ServerSession::State>(io);
      all.push_back(state);
      if (tls) {
        auto stream = std::make_unique<TlsWs>(std::move(socket), *tls);
        auto [hs_ec] =
            co_await stream->next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
        // A failed handshake ends only this connection. Its state remains in `all` without a
        // stream, a case the destructor skips.
        if (hs_ec) continue;
        asio::co_spawn(io, serve(state, std::move(stream)), asio::detached);
      } else {
        asio::co_spawn(io, serve(state, std::make_unique<PlainWs>(std::move(socket))), asio::detached);
      }
    }
  }
};

// Listening has begun before the constructor returns, so `port()` and `url()` can be used at once.
// The TLS context is set up before the accept loop starts, because the loop picks the stream type
// by it.
WsTestServer::WsTestServer(std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certificate_chain.string());
    impl_->tls->use_private_key_file(tls->private_key.string(), asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, so servers in parallel tests don't collide.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

WsTestServer::~WsTestServer() {
  // The closing is posted because acceptor and streams may be touched only on the server's thread.
  // Closing the sockets makes pending reads fail, which lets each read loop mark its session as
  // ended.
  asio::post(impl_->io, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& state : impl_->all) {
      if (!state->stream) continue;
      std::visit([](auto& s) { beast::get_lowest_layer(*s).close(); }, *state->stream);
    }
  });
  // Let the sessions see their sockets closed, then stop.
  std::this_thread::sleep_for(20ms);
  impl_->io.stop();
  // The thread runs on `impl_`, so it must be finished before the members are destroyed.
  impl_->thread.join();
}

std::uint16_t WsTestServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string WsTestServer::url(std::string_view path, std::string_view tls_host) const {
  if (impl_->tls) return "wss://" + std::string(tls_host) + ":" + std::to_string(port()) + std::string(path);
  return "ws://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

// Sessions come in the order their upgrades finished, each handed out once; null when none comes
// in time.
std::shared_ptr<ServerSession> WsTestServer::next_session(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->ready.empty(); })) return nullptr;
  auto session = impl_->ready.front();
  impl_->ready.pop_front();
  return session;
}

// Counts finished WebSocket upgrades, not TCP connections: a client that fails the TLS handshake
// or the upgrade adds nothing.
std::size_t WsTestServer::sessions_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

// Binds to port 0 to learn a port the system deems free, then releases it on return, so a
// connection there finds no listener unless someone takes it later.
std::uint16_t unused_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// ---- certificates ----

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context names issuer and subject because values such as "hash" are worked out from the
// certificate. `X509_add_ext` stores a copy, so the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null `issuer` makes a self-signed CA, for which `issuer_key` must be the certificate's own
// key. Otherwise the result is a server certificate signed by that issuer.
CertPtr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                         long serial) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates small clock differences, until seven days from now
  // (604800 s).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  // For a CA the signer is the certificate itself, so its subject must already be filled in when
  // it is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    // Clients match the host they dialled against these names, so a URL with another host fails
    // verification.
    add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last since the signature covers every field and extension set above.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

// Writes the certificate when one is given, otherwise the key, unencrypted. The file is closed
// before the result is checked, so a failed write doesn't leak it.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = fopen(path.c_str(), "w");
  check(file != nullptr, "open output file");
  bool ok = cert ? PEM_write_X509(file, cert) == 1
                 : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  fclose(file);
  check(ok, "write PEM");
}

}  // namespace

TestCertificates::TestCertificates() {
  std::string pattern = (std::filesystem::temp_directory_path() / "depthwarden-certs-XXXXXX").string();
  // `mkdtemp` replaces the X's in place, so `pattern` holds the real folder name afterwards.
  check(mkdtemp(pattern.data()) != nullptr, "temporary folder");
  dir_ = pattern;
  auto ca_key = make_key();
  auto ca = make_certificate(ca_key.get(), "depthwarden test CA", nullptr, ca_key.get(), 1);
  auto server_key = make_key();
  auto server = make_certificate(server_key.get(), "localhost", ca.get(), ca_key.get(), 2);
  // The CA's certificate is written for clients to trust; its private key stays in memory and is
  // gone when the constructor ends.
  write_pem(ca_file(), ca.get(), nullptr);
  write_pem(dir_ / "server.pem", server.get(), nullptr);
  write_pem(dir_ / "server.key", nullptr, server_key.get());
}

TestCertificates::~TestCertificates() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// ---- log capture ----

std::shared_ptr<LogCapture> LogCapture::install() {
  auto sink = std::make_shared<LogCapture>();
  log::Filter filter;
  filter.add({"depthwarden", spdlog::level::trace});
  log::install(sink, std::move(filter));
  return sink;
}

// spdlog's base sink calls this with `mutex_` already held, so locking here would deadlock. The
// message only views its text, hence the copies into strings.
void LogCapture::sink_it_(const spdlog::details::log_msg& msg) {
  lines_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                    std::string(msg.payload.data(), msg.payload.size())});
  changed_.notify_all();
}

std::vector<LogCapture::Line> LogCapture::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Counts lines whose level and whole text both match; `count_containing` takes a part of the text
// at any level.
std::size_t LogCapture::count(spdlog::level::level_enum level, std::string_view text) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& line : lines_) n += line.level == level && line.text == text;
  return n;
}

std::size_t LogCapture::count_containing(std::string_view text) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& line : lines_) n += line.text.find(text) != std::string::npos;
  return n;
}

// Lines captured earlier count as well: with `at_least` 2 and one match already there, the next
// match ends the wait.
bool LogCapture::wait_for(spdlog::level::level_enum level, std::string_view text, std::size_t at_least,
                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.level == level && line.text == text;
    return n >= at_least;
  });
}

// Checks the condition before the clock, so it is tried at least once even with a zero timeout. It
// runs on the caller's thread, about every 5 ms.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace depthwarden::testing
