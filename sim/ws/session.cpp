/*
 * Carries one WebSocket connection from the handshake answer to the closing of its socket. After
 * the 101 response, two coroutines share the stream: read_loop turns bytes into messages and
 * queues replies, and write_loop alone writes, draining the queue that the Connection base keeps.
 * Because replies, faults and scripted frames go through that queue, two writes never overlap.
 * Either loop can end the connection through shut, and a queued close or drop carries its reason
 * to the writer, which shuts the connection after the bytes before it are sent.
 */
#include "ws/session.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <iostream>

#include "documents.hpp"
#include "msgpack_writer.hpp"
#include "ws/frames.hpp"

namespace depthwarden::sim {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t k_max_client_message = 1 << 20;
constexpr std::size_t k_write_batch_bytes = 256 * 1024;  // a gathered write stops growing here
constexpr std::size_t k_read_chunk = 64 * 1024;
// A fault's garbage: the first byte sets the reserved bits and a reserved opcode, so no reader can take
// it for a frame.
constexpr std::string_view k_garbage = "\xff\xfe\x00\x13garbage, not a WebSocket frame\r\n";

// Sec-WebSocket-Accept for a client's key: base64(SHA-1(key + the protocol's GUID)).
std::string accept_key(std::string_view key) {
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  // Base64 turns each 3 bytes into 4 characters, and EVP_EncodeBlock adds a terminating NUL, hence
  // the + 1. The returned length leaves the NUL out: SHA-1's 20 bytes give 28 characters.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
  const int length = EVP_EncodeBlock(text.data(), digest, static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

template <class Stream>
class WebSocketConnection : public Connection {
 public:
  // The base is initialised before stream_, so the executor is read from the parameter before the
  // stream is moved out of it.
  WebSocketConnection(Hub& hub, Stream stream, int id, std::string endpoint, Service service,
                      const std::vector<Step>* script)
      : Connection(hub, stream.get_executor(), id, std::move(endpoint), service, script),
        stream_(std::move(stream)) {}

  asio::awaitable<void> run(const WebSocketRequest& request) {
    // Keeps the object alive across suspensions. write_loop gets its own copy, so the connection
    // lives until both loops are done, whichever ends first.
    const auto self = std::static_pointer_cast<WebSocketConnection>(shared_from_this());
    if (!co_await accept(request)) co_return;
    spdlog::info("{} #{} connected", endpoint(), id());
    hub().event({{"event", "connect"},
                 {"endpoint", endpoint()},
                 {"conn", id()},
                 {"target", std::string(request.target())}});
    // Started only after accept has written the 101: a frame sent earlier would reach the client
    // ahead of the handshake answer, and two writes would run on one stream.
    asio::co_spawn(executor(), write_loop(self), log_exception);
    start_parts();
    co_await read_loop();
  }

 private:
  // Answers the upgrade: 101 with the accept key, or 400 to a request without a usable key.
  asio::awaitable<bool> accept(const WebSocketRequest& request) {
    const auto key = request[http::field::sec_websocket_key];
    const bool valid = !key.empty() && request[http::field::sec_websocket_version] == "13";
    http::response<http::empty_body> response{
        valid ? http::status::switching_protocols : http::status::bad_request, request.version()};
    response.set(http::field::server, "depthwarden-sim");
    if (valid) {
      response.set(http::field::upgrade, "websocket");
      response.set(http::field::connection, "Upgrade");
      response.set(http::field::sec_websocket_accept, accept_key(key));
    } else {
      response.keep_alive(false);
      response.set(http::field::sec_websocket_version, "13");
    }
    response.prepare_payload();
    // Lifts the deadline set for reading the request; left in place, it would cut off an
    // established connection that is merely idle or long-lived.
    beast::get_lowest_layer(stream_).expires_never();
    const auto [ec, size] = co_await http::async_write(stream_, response, k_use);
    if (ec || !valid) {
      spdlog::info("{} #{}: handshake failed: {}", endpoint(), id(),
                   ec ? ec.message() : "bad upgrade request");
      close_transport();
      co_return false;
    }
    co_return true;
  }

  void announce_end(std::string_view reason) override {
    spdlog::info("{} #{} disconnected: {}", endpoint(), id(), reason);
    hub().event({{"event", "disconnect"}, {"endpoint", endpoint()}, {"conn", id()}, {"reason", reason}});
  }

  // Prints one line and flushes it at once, then records the same figures as an event. 500000
  // documents in 2 s give a rate of 250000; a zero duration gives 0 instead of a division by zero.
  asio::awaitable<void> report_firehose(std::uint64_t sent, std::chrono::steady_clock::time_point started) override {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double rate = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
    const std::size_t snapshot_rows = 2 * Market::k_rows_per_side;
    std::cout << fmt::format(
                     "firehose: sent {} depth documents in {:.3f} s, {:.0f} documents/s, after a snapshot of {} rows",
                     sent, seconds, rate, snapshot_rows)
              << std::endl;
    hub().event(
        {{"event", "firehose_done"}, {"conn", id()}, {"documents", sent}, {"seconds", seconds}, {"rate", rate}});
    co_return;
  }

  void close_transport() override {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    // A zero linger time makes the close discard unsent data and reset the connection; the other
    // branch shuts it down in order, so queued bytes can still arrive.
    if (abort_) {
      socket.set_option(asio::socket_base::linger(true, 0), ignored);  // the close sends a RST
    } else {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    beast::get_lowest_layer(stream_).close();
  }

  asio::awaitable<void> apply_fault(Fault fault) override {
    switch (fault) {
      case Fault::Close:
        reply_close(ws::close_payload(ws::k_close_normal), "closed by fault");
        break;
      case Fault::Reset:
        // Has to be set before the connection is shut, since close_transport reads it to choose
        // between a reset and an orderly end.
        abort_ = true;
        shut("reset by fault");
        break;
      case Fault::Stall:
        co_await stall();
        shut("stalled by fault");
        break;
      case Fault::Garbage:
        // The client ends the connection; one that does not is dropped after a stall's time.
        enqueue({OutFrame::Kind::Raw, shared_text(std::string(k_garbage))});
        co_await sleep(hub().options().fault_stall);
        shut("garbage sent by fault");
        break;
      default:
        break;
    }
  }

  // Everything queued goes out in one write, up to a size; a close or a drop ends the batch.
  asio::awaitable<void> write_loop([[maybe_unused]] std::shared_ptr<WebSocketConnection> keep_alive) {
    // Lives outside the loop so that its capacity is reused, and must not change while async_write
    // is reading from it.
    std::string batch;
    batch.reserve(k_write_batch_bytes + 4096);
    while (!closed()) {
      co_await wait_for_frames();
      batch.clear();
      std::string then_shut;
      bool close_written = false;
      // The size is checked before a frame is added, so the last one may carry the batch past the
      // limit: at 262143 bytes one more frame of whatever size still goes in. An empty queue ends
      // the batch early.
      while (batch.size() < k_write_batch_bytes && then_shut.empty() && !close_written) {
        auto frame = take_frame();
        if (!frame) break;
        append(batch, *frame, then_shut, close_written);
      }
      if (!batch.empty()) {
        const auto [ec, written_bytes] = co_await asio::async_write(stream_, asio::buffer(batch), k_use);
        if (ec) {
          shut(ec.message());
          break;
        }
      }
      // Also reached when the batch is empty, for instance when a drop was the only frame taken.
      written();
      if (!then_shut.empty()) {
        shut(then_shut);
        break;
      }
      if (close_written) break;  // the reader sees the end of the closing handshake
    }
  }

  void append(std::string& batch, const OutFrame& frame, std::string& then_shut, bool& close_written) {
    switch (frame.kind) {
      case OutFrame::Kind::Document: {
        const std::uint64_t seq = number(frame);
        count_written(frame);
        ws::append_frame(batch, ws::Opcode::Binary, *frame.data);
        // Patches the copy in the batch and leaves the frame's own data as it was. The payload
        // starts at the batch's end minus its size: a 300-byte payload with a 4-byte header added
        // at offset 1000 ends at 1304, so slot 10 lies at 1304 - 300 + 10 = 1014. This has to
        // follow append_frame, which may move the batch's storage.
        if (frame.seq_slot)
          patch_uint64(batch.data() + batch.size() - frame.data->size() + *frame.seq_slot, seq);
        break;
      }
      case OutFrame::Kind::Text:
        ws::append_frame(batch, ws::Opcode::Text, *frame.data);
        break;
      case OutFrame::Kind::Ping:
      case OutFrame::Kind::Pong:
        // The protocol caps control payloads at 125 bytes, so a longer one is cut: of 200 bytes
        // the first 125 are sent.
        ws::append_frame(batch, frame.kind == OutFrame::Kind::Ping ? ws::Opcode::Ping : ws::Opcode::Pong,
                         std::string_view(*frame.data).substr(0, ws::k_max_control_payload));
        break;
      case OutFrame::Kind::Close:
        ws::append_frame(batch, ws::Opcode::Close,
                         frame.data ? std::string_view(*frame.data) : ws::close_payload(ws::k_close_normal));
        // Ends the batch, as no frame may follow a close. With an empty then_shut the writer
        // merely stops, and the connection stays open for the client's own close to be read.
        close_written = true;
        then_shut = frame.then_shut;
        break;
      case OutFrame::Kind::Drop:
        then_shut = "dropped by script";
        break;
      case OutFrame::Kind::Raw:
        batch.append(*frame.data);
        break;
    }
  }

  // One read may bring several frames or only part of one, so the reader is drained before the
  // next read and keeps the remainder.
  asio::awaitable<void> read_loop() {
    ws::MessageReader reader(k_max_client_message);
    std::vector<char> chunk(k_read_chunk);
    while (!closed()) {
      const auto [ec, size] = co_await stream_.async_read_some(asio::buffer(chunk), k_use);
      if (ec) {
        shut(ec.message());
        break;
      }
      reader.append(chunk.data(), size);
      try {
        while (auto message = reader.next()) {
          if (!on_message(std::move(*message))) co_return;
        }
      } catch (const ws::FrameError& error) {
        spdlog::info("{} #{}: {}", endpoint(), id(), error.what());
        // Returns without shutting: the writer still has to send the close frame, and it then
        // shuts with this reason.
        reply_close(ws::close_payload(error.code, error.what()), error.what());
        co_return;
      }
    }
  }

  // False once the client closed.
  bool on_message(ws::Message message) {
    using Kind = ws::Message::Kind;
    switch (message.kind) {
      case Kind::Text:
        receive_text(std::move(message.payload));
        break;
      case Kind::Binary:
        spdlog::debug("{} #{}: ignoring a binary message of {} bytes", endpoint(), id(),
                      message.payload.size());
        hub().event({{"event", "binary"},
                     {"endpoint", endpoint()},
                     {"conn", id()},
                     {"size", message.payload.size()}});
        break;
      case Kind::Ping:
        // The event has to come before the reply, which moves the payload away.
        hub().event(
            {{"event", "ping"}, {"endpoint", endpoint()}, {"conn", id()}, {"payload", message.payload}});
        enqueue({OutFrame::Kind::Pong, shared_text(std::move(message.payload))});
        break;
      case Kind::Pong:
        hub().event(
            {{"event", "pong"}, {"endpoint", endpoint()}, {"conn", id()}, {"payload", message.payload}});
        break;
      case Kind::Close:
        hub().event({{"event", "close"},
                     {"endpoint", endpoint()},
                     {"conn", id()},
                     {"code", message.close_code},
                     {"reason", message.payload}});
        // If this side is already closing, the client's close completes the handshake and the
        // connection can be shut. Otherwise its code is sent back without the reason; code 0 means
        // that it gave none, and the answer is built from an empty payload.
        if (closing()) {
          shut("closed by client");
        } else {
          reply_close(message.close_code ? ws::close_payload(message.close_code) : std::string(),
                      "closed by client");
        }
        return false;
    }
    return true;
  }

  // A close frame goes out ahead of anything still queued, then the connection ends.
  void reply_close(std::string payload, std::string reason) {
    // The reason travels in the frame as then_shut, which makes the writer shut the connection
    // once this frame is on the wire.
    enqueue({OutFrame::Kind::Close, shared_text(std::move(payload)), std::nullopt, std::nullopt,
             std::move(reason)});
  }

  Stream stream_;
  bool abort_ = false;  // the socket closes with a RST
};

}  // namespace

// The connection must be owned by a shared_ptr because run calls shared_from_this. The request is
// only referenced, so the caller has to keep it alive until this is awaited.
template <class Stream>
asio::awaitable<void> serve_websocket(Hub& hub, Stream stream, const WebSocketRequest& request, int id,
                                      std::string endpoint, Service service,
                                      const std::vector<Step>* script) {
  auto connection = std::make_shared<WebSocketConnection<Stream>>(hub, std::move(stream), id,
                                                                  std::move(endpoint), service, script);
  co_await connection->run(request);
}

// The two stream types that the server uses; they match the extern declarations in the header,
// which keep other sources from instantiating the template.
template asio::awaitable<void> serve_websocket(Hub&, beast::tcp_stream, const WebSocketRequest&, int,
                                               std::string, Service, const std::vector<Step>*);
template asio::awaitable<void> serve_websocket(Hub&, beast::ssl_stream<beast::tcp_stream>,
                                               const WebSocketRequest&, int, std::string, Service,
                                               const std::vector<Step>*);

}  // namespace depthwarden::sim
