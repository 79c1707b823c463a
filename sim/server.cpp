/*
 * Serves the two WebSocket endpoints on the loopback address, over plain TCP or TLS. Each accepted
 * socket gets a coroutine that reads the upgrade request, checks it and then either answers with a
 * refusal or hands the stream to a session. In a session one coroutine reads and another writes,
 * and everything to be sent goes through a queue between them, except the firehose, which the
 * writer produces itself. Live sessions of one symbol share a market, whose documents are passed
 * to each of their queues. All of it runs on one thread, so shared state has no locks and changes
 * only between suspension points.
 */
#include "server.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "documents.hpp"
#include "market.hpp"
#include "msgpack_writer.hpp"

namespace depthwarden::sim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// With this token an operation returns its error code in a tuple instead of throwing, so a
// cancelled timer wait simply returns and the caller has to look at its own condition again.
constexpr auto k_use = asio::as_tuple(asio::use_awaitable);
constexpr auto k_request_timeout = 30s;
constexpr std::size_t k_max_backlog = 100'000;  // frames queued for one slow client before it is dropped
constexpr std::size_t k_max_client_message = 1 << 20;
constexpr std::size_t k_firehose_batch_bytes = 256 * 1024;
constexpr std::size_t k_firehose_cycle = 4096;  // distinct documents the firehose cycles over
constexpr std::size_t k_max_symbol_length = 24;

enum class Endpoint { L2, Luld };

const char* endpoint_name(Endpoint endpoint) {
  return endpoint == Endpoint::L2 ? "l2" : "luld";
}

// A wake-up for one waiting coroutine: the waiter checks its condition, then waits; notify() ends
// the wait. Everything runs on the server's one thread, so no wake-up is lost in between.
class Notifier {
 public:
  explicit Notifier(asio::any_io_executor executor) : timer_(executor) {}
  asio::awaitable<void> wait() {
    // The timer is set to a time that does not come, so the wait ends through the cancel in
    // notify().
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(k_use);
  }
  // A call with nobody waiting is not remembered. Waiters therefore test their condition in a
  // loop, before and after each wait.
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// What the writer of a connection sends next.
struct OutFrame {
  enum class Kind { Binary, Text, Ping, Close, Drop, Firehose };
  Kind kind = Kind::Binary;
  // Shared and constant, so one market document can stand in many queues without being copied.
  std::shared_ptr<const std::string> data;
  std::optional<std::size_t> seq_slot;    // stamp the connection's next sequence number here
  std::optional<std::uint64_t> sets_seq;  // an explicit number the numbering continues from
};

std::shared_ptr<const std::string> shared_text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// For documents built by the simulator itself, which have their number at the same fixed offset;
// scripted ones bring their own slot.
OutFrame document_frame(std::shared_ptr<const std::string> document) {
  return {OutFrame::Kind::Binary, std::move(document), k_seq_offset, std::nullopt};
}

// Anything that receives a market's documents as they happen.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void deliver(const std::shared_ptr<const std::string>& document) = 0;
};

struct MarketEntry {
  MarketEntry(std::string symbol, std::uint64_t seed) : market(std::move(symbol), seed) {}
  Market market;
  // Weak, so that being listed here does not keep a finished session alive.
  std::vector<std::weak_ptr<Subscriber>> subscribers;
  std::deque<std::shared_ptr<const std::string>> pending;  // documents of the current step not yet out
  // Set from the start of tick() until it ends, so that a market has at most one such coroutine.
  bool ticking = false;
};

// The symbol of a subscription: printable ASCII without blanks, of a sane length.
bool valid_symbol(std::string_view symbol) {
  if (symbol.empty() || symbol.size() > k_max_symbol_length) return false;
  // Bytes above 126 fail on either kind of char: they are negative where char is signed and too
  // large where it is not.
  return std::all_of(symbol.begin(), symbol.end(), [](char c) { return c > ' ' && c < 127; });
}

// "a%2Bb" gives "a+b", and a bare '+' gives a blank. A '%' without two hex digits after it is kept
// as it stands, so "100%" is unchanged.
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
  // The first parameter of that name wins, and names are compared without decoding. A parameter
  // without '=' counts as present with an empty value, which differs from no value at all.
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

// Completion handler of the spawned coroutines: the pointer is null when one ended normally. An
// exception thus costs the one coroutine that threw it.
void log_exception(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    spdlog::error("task failed: {}", e.what());
  }
}

class Server {
 public:
  Server(asio::io_context& io, const ServerOptions& options) : io_(io), options_(options) {}

  const ServerOptions& options() const { return options_; }
  asio::io_context& io() { return io_; }

  void event(Json record) {
    if (!options_.events) return;
    // Each record is one line and is flushed at once, so a program reading the output sees it
    // without delay. Client texts may hold invalid UTF-8, on which dump() would throw by default;
    // here such bytes are replaced.
    std::cout << record.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
  }

  // Ids count from 1 over both endpoints; the index below counts from 0 for each endpoint, as
  // script_for_connection() expects.
  int next_connection_id() { return ++connections_; }
  std::size_t next_endpoint_index(Endpoint endpoint) {
    return endpoint_counts_[static_cast<int>(endpoint)]++;
  }

  const std::vector<ConnectionScript>* endpoint_script(Endpoint endpoint) const {
    if (!options_.script) return nullptr;
    const auto& entries = endpoint == Endpoint::L2 ? options_.script->l2 : options_.script->luld;
    return entries ? &*entries : nullptr;
  }

  // Creates the market on first use. Entries are not removed again, so the references and pointers
  // that sessions and tick() hold stay valid while the server exists.
  MarketEntry& market(const std::string& symbol) {
    auto& entry = markets_[symbol];
    if (!entry) entry = std::make_unique<MarketEntry>(symbol, options_.seed);
    return *entry;
  }

  // Adds a live subscriber. Documents of the step in progress go out first, so that the snapshot
  // the new subscriber gets next already includes them.
  void subscribe(MarketEntry& entry, std::weak_ptr<Subscriber> subscriber) {
    while (!entry.pending.empty()) broadcast(entry);
    // Added only after the flush above: those documents are already part of the market's state,
    // and a new subscriber would get them on top of a snapshot that includes them.
    entry.subscribers.push_back(std::move(subscriber));
    // With a rate of 0 or in firehose mode the market stands still, and subscribers get just what
    // their session sends them.
    if (!entry.ticking && options_.rate > 0 && !options_.firehose) {
      entry.ticking = true;
      asio::co_spawn(io_, tick(entry), log_exception);
    }
  }

  void unsubscribe(MarketEntry& entry, const Subscriber* subscriber) {
    std::erase_if(entry.subscribers, [&](const auto& weak) {
      const auto strong = weak.lock();
      return !strong || strong.get() == subscriber;
    });
  }

 private:
  void broadcast(MarketEntry& entry) {
    const auto document = std::move(entry.pending.front());
    entry.pending.pop_front();
    std::erase_if(entry.subscribers, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : entry.subscribers) {
      if (auto subscriber = weak.lock()) subscriber->deliver(document);
    }
  }

  // Steps the market at the configured rate while anyone listens. The schedule is kept against the
  // clock (so high rates work with millisecond timers), without bursts after a stall.
  asio::awaitable<void> tick(MarketEntry& entry) {
    asio::steady_timer timer(io_);
    const double rate = options_.rate;
    // A rate of 50 wakes every 20 ms. At 5000 the interval would be 0.2 ms, so it is held at 1 ms
    // and about five documents go out per wake-up.
    const auto interval = std::max<std::chrono::steady_clock::duration>(
        1ms, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(1 / rate)));
    auto start = std::chrono::steady_clock::now();
    std::uint64_t emitted = 0;
    std::vector<std::string> documents;
    while (true) {
      std::erase_if(entry.subscribers, [](const auto& weak) { return weak.expired(); });
      if (entry.subscribers.empty()) break;
      timer.expires_after(interval);
      co_await timer.async_wait(k_use);
      const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The total due since `start`, not the number for this round: at rate 100, 0.25 s after the
      // start, 25 are due, and if 20 are out, 5 follow. Late timers are made up for this way.
      auto due = static_cast<std::uint64_t>(elapsed * rate);
      // At rate 100 with 20 documents out, more than 121 due means a stall. The clock then starts
      // afresh and one document goes out instead of the whole backlog.
      if (due >
          emitted + static_cast<std::uint64_t>(rate) + 1) {  // fell behind by a second: drop the backlog
        start = std::chrono::steady_clock::now();
        emitted = 0;
        due = 1;
      }
      for (; emitted < due; ++emitted) {
        // One market step can make several documents, which are then spread over the schedule. A
        // step has to add at least one, because broadcast() takes the front without checking.
        if (entry.pending.empty()) {
          documents.clear();
          entry.market.step(documents);
          for (auto& document : documents) entry.pending.push_back(shared_text(std::move(document)));
        }
        broadcast(entry);
      }
    }
    // Nothing suspends between finding the list empty and this line, so a new subscriber sees the
    // flag either set with the loop still running or cleared, and then starts a new loop.
    entry.ticking = false;
  }

  asio::io_context& io_;
  // Held by reference: the options, and the scripts inside them that sessions point to, must
  // outlive the server.
  const ServerOptions& options_;
  std::map<std::string, std::unique_ptr<MarketEntry>> markets_;
  int connections_ = 0;
  std::array<std::size_t, 2> endpoint_counts_{};
};

// One accepted WebSocket connection on either endpoint. One reader, one writer (Beast allows one
// of each in flight), plus the keep-alive pinger and, as the mode says, the LULD band watcher or
// the connection's script.
template <class Stream>
class Session : public Subscriber, public std::enable_shared_from_this<Session<Stream>> {
 public:
  // `script` is null for a live connection; otherwise it points into the server's options and
  // decides alone what is sent, apart from the keep-alive texts.
  Session(Server& server, Stream stream, int id, Endpoint endpoint, const std::vector<Step>* script)
      : server_(server),
        ws_(std::move(stream)),
        id_(id),
        endpoint_(endpoint),
        script_(script),
        writer_wake_(ws_.get_executor()),
        reader_wake_(ws_.get_executor()),
        inbox_timer_(ws_.get_executor()),
        timer_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()) {}

  // `self` keeps the session alive while the coroutine runs, and each loop spawned below holds its
  // own copy. The request is taken by value because the handshake still needs it after suspending.
  asio::awaitable<void> run(std::shared_ptr<Session> self, http::request<http::string_body> request) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = k_request_timeout;
    // A client may stay quiet for as long as it likes, and Beast sends no pings of its own; those
    // come from ping_loop() and from scripts.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    // Switches off the deadline that serve() set for the request. It would otherwise go on running
    // and cut the connection in the middle of the session.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "depthwarden-sim"); }));
    ws_.read_message_max(k_max_client_message);
    // Each message goes out as a single frame, so a script's frames reach the client undivided.
    ws_.auto_fragment(false);
    const auto [ec] = co_await ws_.async_accept(request, k_use);
    if (ec) {
      spdlog::info("{} #{}: handshake failed: {}", endpoint_name(endpoint_), id_, ec.message());
      co_return;
    }
    spdlog::info("{} #{} connected", endpoint_name(endpoint_), id_);
    server_.event({{"event", "connect"},
                   {"endpoint", endpoint_name(endpoint_)},
                   {"conn", id_},
                   {"target", std::string(request.target())}});
    // Beast handles incoming control frames as part of reading, so they are reported while the
    // reader is at work. The callback is stored in a member of this session and cannot outlast
    // `this`.
    ws_.control_callback(
        [this](websocket::frame_type kind, beast::string_view payload) { on_control(kind, payload); });
    const auto executor = ws_.get_executor();
    asio::co_spawn(executor, write_loop(self), log_exception);
    if (const auto interval = server_.options().ping_interval; interval.count() > 0) {
      asio::co_spawn(executor, ping_loop(self, interval), log_exception);
    }
    if (script_) asio::co_spawn(executor, script_loop(self), log_exception);
    // This coroutine becomes the reader; the loops spawned above run beside it.
    co_await read_loop(self);
  }

  void deliver(const std::shared_ptr<const std::string>& document) override {
    enqueue(document_frame(document));
  }

 private:
  void enqueue(OutFrame frame) {
    // Once the end has begun, frames are dropped without a word, so callers need not check first.
    if (closed_ || closing_) return;
    if (queue_.size() >= k_max_backlog) {
      spdlog::warn("{} #{}: client is not reading ({} frames queued), dropping it", endpoint_name(endpoint_),
                   id_, queue_.size());
      return shut("slow consumer");
    }
    queue_.push_back(std::move(frame));
    writer_wake_.notify();
  }

  void enqueue_text(std::string text) { enqueue({OutFrame::Kind::Text, shared_text(std::move(text))}); }

  // Ends the connection: every loop of the session sees `closed_` and returns.
  void shut(std::string_view reason) {
    // The reader, the writer and the queue limit can all end the connection; the first to do so
    // gives the reported reason, and later calls do nothing.
    if (closed_) return;
    // Set before anything is woken below, because the loops test it as soon as they resume.
    closed_ = true;
    spdlog::info("{} #{} disconnected: {}", endpoint_name(endpoint_), id_, reason);
    server_.event(
        {{"event", "disconnect"}, {"endpoint", endpoint_name(endpoint_)}, {"conn", id_}, {"reason", reason}});
    if (market_) server_.unsubscribe(*market_, this);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    // Closing the socket makes a read or write in flight complete with an error, which brings its
    // loop back to the check of `closed_`.
    beast::get_lowest_layer(ws_).close();
    // Each of these may have a loop waiting on it. Without the wake-up that loop would hold its
    // pointer to the session until its timer ran out, or for good in the case of the two
    // notifiers.
    writer_wake_.notify();
    reader_wake_.notify();
    inbox_timer_.cancel();
    timer_.cancel();
    ping_timer_.cancel();
  }

  void on_control(websocket::frame_type kind, beast::string_view payload) {
    const char* name = kind == websocket::frame_type::ping   ? "ping"
                       : kind == websocket::frame_type::pong ? "pong"
                                                             : "close";
    Json record = {{"event", name}, {"endpoint", endpoint_name(endpoint_)}, {"conn", id_}};
    if (kind == websocket::frame_type::close) {
      // For a close frame the code is taken from the stream's stored reason, since the payload
      // given to the callback does not carry it.
      record["code"] = ws_.reason().code;
      record["reason"] = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
    } else {
      record["payload"] = std::string(payload);
    }
    server_.event(std::move(record));
  }

  asio::awaitable<void> read_loop(std::shared_ptr<Session> self) {
    beast::flat_buffer buffer;
    while (!closed_) {
      while (firehose_running_ && !closed_) co_await reader_wake_.wait();
      if (closed_) break;
      // async_read() appends to the buffer, so the previous message has to go first.
      buffer.clear();
      const auto [ec, size] = co_await ws_.async_read(buffer, k_use);
      if (ec) {
        // An orderly closing handshake shows up here as error::closed, also when this side began
        // it. If the connection was already ended elsewhere, the call has no effect.
        shut(ec == websocket::error::closed ? std::string("closed by client") : ec.message());
        break;
      }
      std::string message = beast::buffers_to_string(buffer.data());
      if (ws_.got_text()) {
        on_text(self, std::move(message));
      } else {
        spdlog::debug("{} #{}: ignoring a binary message of {} bytes", endpoint_name(endpoint_), id_, size);
        server_.event(
            {{"event", "binary"}, {"endpoint", endpoint_name(endpoint_)}, {"conn", id_}, {"size", size}});
      }
    }
  }

  void on_text(const std::shared_ptr<Session>& self, std::string text) {
    server_.event({{"event", "text"}, {"endpoint", endpoint_name(endpoint_)}, {"conn", id_}, {"text", text}});
    // On a scripted connection texts are kept for wait_for_text() and not interpreted, so a
    // "subscribe" there brings no market data.
    if (script_) {
      inbox_.push_back(std::move(text));
      inbox_timer_.cancel();
      return;
    }
    // Exceptions are switched off: text that is not JSON gives a discarded value, which is no
    // object and so falls through to the last line. A missing "action" is null and matches neither
    // word.
    const Json message = Json::parse(text, nullptr, false);
    if (message.is_object() && message.value("action", Json()) == "pong") return;  // keep-alive answer
    if (message.is_object() && message.value("action", Json()) == "subscribe") {
      const Json symbol = message.value("symbol", Json());
      if (symbol.is_string() && valid_symbol(symbol.get_ref<const std::string&>())) {
        return subscribe(self, symbol.get<std::string>());
      }
      spdlog::info("{} #{}: refusing a subscription without a valid symbol", endpoint_name(endpoint_), id_);
      return enqueue_text(R"({"type":"error","message":"subscribe needs a symbol"})");
    }
    spdlog::debug("{} #{}: ignoring text message of {} bytes", endpoint_name(endpoint_), id_, text.size());
  }

  void subscribe(const std::shared_ptr<Session>& self, std::string symbol) {
    // Repeating the current symbol changes nothing, so the client gets no second snapshot. Another
    // symbol replaces the first; a connection follows one at a time.
    if (market_ && symbol == symbol_) return;
    if (market_) server_.unsubscribe(*market_, this);
    symbol_ = std::move(symbol);
    market_ = &server_.market(symbol_);
    spdlog::info("{} #{} subscribed to {}", endpoint_name(endpoint_), id_, symbol_);
    if (endpoint_ == Endpoint::Luld) {
      // One watcher per connection is enough, because luld_loop() looks at `market_` afresh in
      // each round and so follows a change of symbol.
      if (!watching_bands_) asio::co_spawn(ws_.get_executor(), luld_loop(self), log_exception);
      watching_bands_ = true;
      return;
    }
    // Relay-style acknowledgement; clients log status texts and forward nothing.
    enqueue_text(Json{{"type", "status"}, {"message", "subscribed to " + symbol_}}.dump());
    const bool firehose = server_.options().firehose.has_value();
    if (!firehose)
      server_.subscribe(*market_, std::weak_ptr<Subscriber>(self));  // flushes the step in progress
    // The snapshot is queued without any suspension after joining the market, so no document can
    // come between the two: what follows in the queue builds on this state.
    deliver(shared_text(market_->market.snapshot_document()));
    deliver(shared_text(market_->market.contract_info_document()));
    deliver(shared_text(market_->market.rt_volume_document()));
    if (!server_.options().depth_status.empty()) {
      deliver(shared_text(encode_depth_status(symbol_, server_.options().depth_status)));
    }
    if (firehose) {
      // Set while the reader is still inside on_text(), so it pauses before starting its next
      // read.
      firehose_running_ = true;  // the reader pauses: the firehose writes frames itself
      // Queued like any other frame, so the documents start after the acknowledgement and the
      // snapshot above.
      enqueue({OutFrame::Kind::Firehose});
    }
  }

  asio::awaitable<void> write_loop([[maybe_unused]] std::shared_ptr<Session> keep_alive) {
    // Numbers belong to one connection but documents are shared among many, so the number is
    // written into this private copy.
    std::string stamped;
    while (!closed_) {
      while (queue_.empty() && !closed_) co_await writer_wake_.wait();
      if (closed_) break;
      OutFrame frame = std::move(queue_.front());
      queue_.pop_front();
      beast::error_code ec;
      switch (frame.kind) {
        case OutFrame::Kind::Binary: {
          // After an explicit 10 the next stamped document gets 11. Without one, numbering starts
          // at 1.
          if (frame.sets_seq) seq_ = *frame.sets_seq;
          const std::string* bytes = frame.data.get();
          if (frame.seq_slot) {
            stamped = *frame.data;
            patch_uint64(stamped.data() + *frame.seq_slot, ++seq_);
            bytes = &stamped;
          }
          ws_.binary(true);
          std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(*bytes), k_use);
          break;
        }
        case OutFrame::Kind::Text:
          ws_.text(true);
          std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(*frame.data), k_use);
          break;
        case OutFrame::Kind::Ping:
          // WebSocket limits the payload of a control frame to 125 bytes, so a longer one is cut.
          std::tie(ec) = co_await ws_.async_ping(websocket::ping_data(frame.data->substr(0, 125)), k_use);
          break;
        case OutFrame::Kind::Close:
          // Set before the suspension, so that nothing is queued while the close is under way.
          closing_ = true;
          std::tie(ec) = co_await ws_.async_close(websocket::close_code::normal, k_use);
          // The writer stops here, and frames still queued behind the close are not sent. The
          // session itself is ended by the reader.
          if (!ec) co_return;  // the reader sees the end of the closing handshake
          break;
        case OutFrame::Kind::Drop:
          // Frames queued before the drop have been written by now; those behind it are discarded.
          shut("dropped by script");
          co_return;
        case OutFrame::Kind::Firehose:
          co_await firehose(keep_alive);
          break;
      }
      if (ec) shut(ec.message());
    }
  }

  // N depth documents as fast as the socket takes them. The frames are built here in large
  // batches and written straight to the transport under the WebSocket: a server frame is a 2- or
  // 4-byte header and the unmasked payload, no compression is negotiated, and nothing else writes
  // meanwhile (this is the writer, and the reader is paused so Beast sends no control frame).
  asio::awaitable<void> firehose([[maybe_unused]] std::shared_ptr<Session> keep_alive) {
    const std::uint64_t total = *server_.options().firehose;
    // With 10,000 documents wanted, 4096 are prepared and reused in turn: number 5000 (from 0) is
    // cycle[904]. A total of 0 skips the loop, so the remainder is not taken with an empty list.
    const auto cycle = market_->market.firehose_documents(std::min<std::uint64_t>(total, k_firehose_cycle));
    std::string batch;
    // The last frame of a batch may go past the limit; the extra room avoids a reallocation when
    // it does so by no more than 4096 bytes.
    batch.reserve(k_firehose_batch_bytes + 4096);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    while (sent < total && !closed_) {
      batch.clear();
      for (; sent < total && batch.size() < k_firehose_batch_bytes; ++sent)
        append_frame(batch, cycle[sent % cycle.size()]);
      const auto [ec, written] = co_await asio::async_write(ws_.next_layer(), asio::buffer(batch), k_use);
      if (ec) {
        // `firehose_running_` stays set here, but shut() sets `closed_` and wakes the reader,
        // which then ends as well.
        shut(ec.message());
        co_return;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
    const std::size_t snapshot_rows = 2 * Market::k_rows_per_side;
    std::cout << fmt::format(
                     "firehose: sent {} depth documents in {:.3f} s, {:.0f} documents/s, after a snapshot of "
                     "{} rows",
                     sent, seconds, rate, snapshot_rows)
              << std::endl;
    server_.event({{"event", "firehose_done"},
                   {"conn", id_},
                   {"documents", sent},
                   {"seconds", seconds},
                   {"rate", rate}});
    // Cleared before the wake-up, since the reader tests the flag again when it resumes.
    firehose_running_ = false;
    reader_wake_.notify();
  }

  void append_frame(std::string& batch, const std::string& document) {
    const std::size_t size = document.size();
    batch.push_back(static_cast<char>(0x82));  // final frame, binary
    // The length takes the shortest form WebSocket has: 100 is the single byte 100, while 300 is
    // 126 followed by 0x01 0x2c. From 65536 on it is 127 and eight bytes, highest first.
    if (size < 126) {
      batch.push_back(static_cast<char>(size));
    } else if (size <= 0xffff) {
      batch.push_back(static_cast<char>(126));
      batch.push_back(static_cast<char>(size >> 8));
      batch.push_back(static_cast<char>(size & 0xff));
    } else {
      batch.push_back(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8) batch.push_back(static_cast<char>((size >> shift) & 0xff));
    }
    // Kept as an offset and not a pointer, because appending may move the batch. The number is
    // patched in the batch, which leaves the reused document as it was.
    const std::size_t at = batch.size();
    batch += document;
    patch_uint64(batch.data() + at + k_seq_offset, ++seq_);
  }

  asio::awaitable<void> ping_loop([[maybe_unused]] std::shared_ptr<Session> keep_alive,
                                  std::chrono::milliseconds interval) {
    while (!closed_) {
      ping_timer_.expires_after(interval);
      co_await ping_timer_.async_wait(k_use);
      // A text message that the client answers with an action "pong", not a WebSocket ping frame.
      // The check matters because shut() also ends the wait.
      if (!closed_) enqueue_text(R"({"type":"Ping"})");
    }
  }

  // Sends the bands on subscribing and again whenever the reference price has moved.
  asio::awaitable<void> luld_loop([[maybe_unused]] std::shared_ptr<Session> keep_alive) {
    // Empty at first, so the first round sends the bands whatever they are.
    std::optional<LuldBands> last;
    while (!closed_) {
      const LuldBands bands = market_->market.luld_bands();
      if (bands != last) {
        last = bands;
        Json message = {{"type", "Luld"}, {"data", {{"limit_up", bands.upper}, {"limit_down", bands.lower}}}};
        enqueue_text(message.dump());
      }
      // The price is polled once a second, so a change can reach the client up to that much later.
      timer_.expires_after(1s);
      co_await timer_.async_wait(k_use);
    }
  }

  asio::awaitable<void> script_loop([[maybe_unused]] std::shared_ptr<Session> keep_alive) {
    for (const Step& step : *script_) {
      // Checked before each step, since the connection may have ended during the last pause or
      // wait.
      if (closed_ || closing_) co_return;
      switch (step.kind) {
        case Step::Kind::SendBinary:
          enqueue({OutFrame::Kind::Binary, shared_text(step.data), step.seq_slot, step.sets_seq});
          break;
        case Step::Kind::SendText:
          enqueue_text(step.data);
          break;
        case Step::Kind::Ping:
          enqueue({OutFrame::Kind::Ping, shared_text(step.data)});
          break;
        case Step::Kind::Close:
          enqueue({OutFrame::Kind::Close});
          break;
        case Step::Kind::Drop:
          enqueue({OutFrame::Kind::Drop});
          break;
        case Step::Kind::Wait:
          timer_.expires_after(step.duration);
          co_await timer_.async_wait(k_use);
          break;
        case Step::Kind::WaitText:
          if (!co_await wait_for_text(step.data, step.duration)) {
            spdlog::warn("{} #{}: no text containing \"{}\" within {} ms, script stopped",
                         endpoint_name(endpoint_), id_, step.data, step.duration.count());
            server_.event({{"event", "script_timeout"}, {"conn", id_}, {"waiting_for", step.data}});
            co_return;
          }
          break;
      }
    }
    // Says that every step has been carried out, not that the client has everything: the last
    // frames may still be in the queue.
    server_.event({{"event", "script_done"}, {"endpoint", endpoint_name(endpoint_)}, {"conn", id_}});
  }

  // Takes received texts up to and including the first that contains `wanted`.
  asio::awaitable<bool> wait_for_text(const std::string& wanted, std::chrono::milliseconds timeout) {
    // Fixed once for the whole wait, so that other texts arriving meanwhile do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
      while (!inbox_.empty()) {
        const bool found = inbox_.front().find(wanted) != std::string::npos;
        // Texts before the match are used up too: of "a", "subscribe", "b" a wait for "subscribe"
        // leaves just "b" for the next one.
        inbox_.pop_front();
        if (found) co_return true;
      }
      // Tested after the inbox, so a text that is already there counts even with a time-out of 0.
      if (std::chrono::steady_clock::now() >= deadline) break;
      // on_text() cancels this timer for each new text, which brings the loop round to look at the
      // inbox before the deadline.
      inbox_timer_.expires_at(deadline);
      co_await inbox_timer_.async_wait(k_use);
    }
    co_return false;
  }

  Server& server_;
  // Has to stay above the notifiers and timers, as members are built in this order and those take
  // its executor.
  websocket::stream<Stream> ws_;
  int id_;
  Endpoint endpoint_;
  const std::vector<Step>* script_;
  std::deque<OutFrame> queue_;
  Notifier writer_wake_;
  Notifier reader_wake_;
  asio::steady_timer inbox_timer_;
  // Shared by luld_loop() and script_loop(), which do not meet on one connection: a scripted one
  // does not act on subscriptions.
  asio::steady_timer timer_;
  asio::steady_timer ping_timer_;
  std::deque<std::string> inbox_;
  bool closed_ = false;
  bool closing_ = false;  // a close frame went out: nothing more is written
  bool firehose_running_ = false;
  bool watching_bands_ = false;
  // The last number used. It runs on when the client changes its symbol.
  std::uint64_t seq_ = 0;
  std::string symbol_;
  // Null until the first subscription; the band watcher and the firehose are started only after it
  // has been set.
  MarketEntry* market_ = nullptr;
};

// Sends a short plain-text answer to a request that gets no session. The result of the write is
// ignored, because the callers close the connection next in either case.
template <class Stream>
asio::awaitable<void> respond(Stream& stream, unsigned version, http::status status, std::string body) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::server, "depthwarden-sim");
  response.set(http::field::content_type, "text/plain");
  response.keep_alive(false);
  response.body() = std::move(body) + "\n";
  // Works out the length header from the body, so it must come after the body is set.
  response.prepare_payload();
  co_await http::async_write(stream, response, k_use);
}

void close_transport(beast::tcp_stream& stream) {
  // The peer may be gone already, in which case shutdown reports an error that changes nothing
  // here.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

// Reads the upgrade request, picks the endpoint and either refuses it or runs a session.
template <class Stream>
asio::awaitable<void> serve(Server& server, Stream stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  // One deadline covers reading the request and writing a refusal, so a silent client cannot hold
  // the coroutine open.
  beast::get_lowest_layer(stream).expires_after(k_request_timeout);
  const auto [ec, size] = co_await http::async_read(stream, buffer, request, k_use);
  if (ec) {
    spdlog::debug("no request read: {}", ec.message());
    co_return close_transport(beast::get_lowest_layer(stream));
  }
  // A view into `request`, so it must not be used after the request is moved into the session
  // below.
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  std::optional<Endpoint> endpoint;
  if (path == "/api/ws/l2") endpoint = Endpoint::L2;
  if (path == "/api/ws/luld") endpoint = Endpoint::Luld;
  if (!endpoint) {
    co_await respond(stream, request.version(), http::status::not_found,
                     "no such endpoint; use /api/ws/l2 or /api/ws/luld");
    co_return close_transport(beast::get_lowest_layer(stream));
  }
  if (!websocket::is_upgrade(request)) {
    co_await respond(stream, request.version(), http::status::upgrade_required,
                     "this endpoint speaks WebSocket");
    co_return close_transport(beast::get_lowest_layer(stream));
  }
  const auto& required_key = server.options().required_api_key;
  // A missing parameter is unequal to the key just as a wrong one is, so both get the same answer.
  if (required_key && query_value(target, "api_key") != *required_key) {
    co_await respond(stream, request.version(), http::status::unauthorized, "missing or wrong api_key");
    co_return close_transport(beast::get_lowest_layer(stream));
  }
  // Numbers are taken only now, so a wrong path, a plain HTTP request or a bad key does not use up
  // an entry of the script.
  const int id = server.next_connection_id();
  const std::size_t index = server.next_endpoint_index(*endpoint);
  const std::vector<Step>* steps = nullptr;
  if (const auto* entries = server.endpoint_script(*endpoint)) {
    const ConnectionScript& script = script_for_connection(*entries, index);
    if (const auto* verdict = std::get_if<ConnectionVerdict>(&script)) {
      const bool refuse = *verdict == ConnectionVerdict::Refuse;
      server.event(
          {{"event", refuse ? "refused" : "dropped"}, {"endpoint", endpoint_name(*endpoint)}, {"conn", id}});
      // A refusal is answered with 503 before closing; a drop closes without any answer.
      if (refuse)
        co_await respond(stream, request.version(), http::status::service_unavailable, "refused by script");
      co_return close_transport(beast::get_lowest_layer(stream));
    }
    steps = &std::get<std::vector<Step>>(script);
  }
  auto session = std::make_shared<Session<Stream>>(server, std::move(stream), id, *endpoint, steps);
  co_await session->run(session, std::move(request));
}

asio::awaitable<void> serve_tls(Server& server, tcp::socket socket, ssl::context& context) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), context);
  // The handshake has a deadline of its own; serve() starts a new one for the request.
  beast::get_lowest_layer(stream).expires_after(k_request_timeout);
  const auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, k_use);
  if (ec) {
    spdlog::info("TLS handshake failed: {}", ec.message());
    co_return close_transport(beast::get_lowest_layer(stream));
  }
  co_await serve(server, std::move(stream));
}

asio::awaitable<void> accept_loop(Server& server, tcp::acceptor& acceptor, ssl::context* tls) {
  asio::steady_timer pause(acceptor.get_executor());
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(k_use);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      spdlog::warn("accept failed: {}", ec.message());  // e.g. out of file descriptors: let some close
      // The pause keeps the loop from spinning when accepting fails again and again at once.
      pause.expires_after(100ms);
      co_await pause.async_wait(k_use);
      continue;
    }
    // Small frames go out immediately instead of being held back to be joined with later ones. An
    // error is ignored, as the connection works without the option.
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) {
      // Each connection has its own coroutine, so a slow handshake does not hold up the next
      // accept.
      asio::co_spawn(acceptor.get_executor(), serve_tls(server, std::move(socket), *tls), log_exception);
    } else {
      asio::co_spawn(acceptor.get_executor(), serve(server, beast::tcp_stream(std::move(socket))),
                     log_exception);
    }
  }
}

std::unique_ptr<ssl::context> make_tls_context(const ServerOptions& options) {
  // Null means plain TCP. Giving either file turns TLS on, and then both must load: a failure
  // throws, which run_server() reports as a failed start.
  if (options.tls_certificate.empty() && options.tls_private_key.empty()) return nullptr;
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context->use_certificate_chain_file(options.tls_certificate);
  context->use_private_key_file(options.tls_private_key, ssl::context::pem);
  return context;
}

}  // namespace

int run_server(const ServerOptions& options) {
  // A single thread calls run() below, and the unlocked sharing between sessions and markets
  // depends on that.
  asio::io_context io(1);
  std::unique_ptr<ssl::context> tls;
  tcp::acceptor acceptor(io);
  try {
    tls = make_tls_context(options);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    acceptor.open(endpoint.protocol());
    // Lets the simulator be restarted on the same port while old connections are still in
    // TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& error) {
    std::cerr << "depthwarden-sim: cannot serve on 127.0.0.1:" << options.port << ": " << error.what()
              << '\n';
    return 1;
  }
  Server server(io, options);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Makes run() return without finishing the sessions: clients get no close frame, and queued
  // frames are lost.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, accept_loop(server, acceptor, tls.get()), log_exception);
  // Printed once the socket is listening, so a program that waits for this line can connect. The
  // port is asked from the acceptor because with port 0 the system picks one.
  std::cout << "depthwarden-sim listening on 127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
  io.run();
  return 0;
}

}  // namespace depthwarden::sim
