#pragma once
// One relay client connection of any transport (WebSocket, QUIC), as the parts that feed it see
// it: an outbox the transport's writer empties in order (and may gather into one write), the
// numbering of the documents it sends, the texts it received, the relay protocol's answers to them,
// what it serves once subscribed (live market, firehose or recording), and how it ends. A transport
// derives from it, runs a writer over take_frame() and a reader that calls receive_text() or
// subscribe(), and closes its socket in close_transport().

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "faults.hpp"
#include "hub.hpp"
#include "script.hpp"

namespace depthwarden::sim {

// What a connection's writer sends next.
struct OutFrame {
  // Raw: bytes that go out as they are, outside any framing (a fault's garbage).
  enum class Kind { Document, Text, Ping, Pong, Close, Drop, Raw };
  Kind kind = Kind::Document;
  SharedText data;                        // document bytes, text, control payload
  std::optional<std::size_t> seq_slot;    // Document: stamp the connection's next number here
  std::optional<std::uint64_t> sets_seq;  // Document: an explicit number the numbering continues from
  std::string then_shut;                  // Close: end the connection with this reason once written
  bool opening = false;  // Document: part of a subscription's opening, which a transport sends reliably
  bool market = false;   // Document: one of the live market's, counted when written
  bool depth = false;    // Document: a market depth document
  std::uint32_t skip = 0;  // Document: numbers skipped before this one's (a withheld document: a gap)
};

// A wake-up for one waiting coroutine: the waiter checks its condition, then waits; notify() ends
// the wait. Everything runs on the server's one thread, so no wake-up is lost in between.
class Notifier {
 public:
  explicit Notifier(asio::any_io_executor executor) : timer_(std::move(executor)) {}
  asio::awaitable<void> wait() { return wait_until(asio::steady_timer::time_point::max()); }
  asio::awaitable<void> wait_until(asio::steady_timer::time_point deadline);
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// The symbol of a subscription: printable ASCII without blanks, of a sane length.
bool valid_symbol(std::string_view symbol);
// The relay's answer to a subscription without a valid symbol (over QUIC a control-stream line, after
// which the connection is closed).
inline constexpr std::string_view k_refused_subscription =
    R"({"type":"error","message":"subscribe needs a symbol"})";

// What the connection serves: relay documents or LULD bands.
enum class Service { Depth, Luld };

// What a transport sends on subscribing besides the book, the company and a depth notice: the relay
// over WebSocket acknowledges with a status text and sends the day's volume at once; over QUIC it
// does neither.
struct Opening {
  bool status_text = true;
  bool rt_volume = true;
};

class Connection : public Subscriber, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Hub& hub, asio::any_io_executor executor, int id, std::string endpoint, Service service,
             const std::vector<Step>* script, Opening opening = {});
  ~Connection() override = default;

  Hub& hub() { return hub_; }
  asio::any_io_executor executor() const { return executor_; }
  int id() const { return id_; }
  const std::string& endpoint() const { return endpoint_; }
  bool closed() const { return closed_; }
  // A close went out: nothing more is queued.
  bool closing() const { return closing_; }
  MarketEntry* market() const { return market_; }

  // A market document for the client (the one --gap-after withholds is left out, its number skipped).
  void on_market(const SharedDocument& document) override;
  void deliver(const SharedText& document) { enqueue({OutFrame::Kind::Document, document, k_seq_offset}); }
  void send_text(std::string text) { enqueue({OutFrame::Kind::Text, shared_text(std::move(text))}); }
  // Queues a frame; a client too far behind is dropped.
  void enqueue(OutFrame frame);
  std::size_t queued() const { return queue_.size(); }
  // Until fewer than `count` frames are queued or the connection ended: flow control for producers
  // that could outrun any socket.
  asio::awaitable<void> wait_queue_below(std::size_t count);

  // Starts the parts every connection runs beside its reader and writer: the keep-alive pinger and
  // the script, if any.
  void start_parts();
  // A text message from the client: recorded, then kept for the script or answered as the relay
  // protocol says.
  void receive_text(std::string text);
  // Takes received texts up to and including the first that contains `wanted`; false on time-out.
  asio::awaitable<bool> wait_for_text(const std::string& wanted, std::chrono::milliseconds timeout);
  // A pause that ends early when the connection ends.
  asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);

  // Ends the connection: every part sees closed() and returns.
  void shut(std::string_view reason);
  // The connection leaves its market and sends nothing more (no answer either), with the socket open.
  void stop_answering();

  // After a firehose of `sent` documents begun at `started` is all written: the transport's report.
  virtual asio::awaitable<void> report_firehose(std::uint64_t sent,
                                                std::chrono::steady_clock::time_point started) = 0;

 protected:
  // For the writer: waits until a frame is queued or the connection ended, then takes them one by one.
  asio::awaitable<void> wait_for_frames();
  std::optional<OutFrame> take_frame();
  // For the writer, after each write: wakes producers waiting for room.
  void written() {
    last_write_ = std::chrono::steady_clock::now();
    drained_wake_.notify();
  }
  // The sequence number a document frame carries, advancing the connection's numbering.
  std::uint64_t number(const OutFrame& frame);
  // For the writer: a document frame went out (the market's are counted for the exit report).
  void count_written(const OutFrame& frame) {
    if (frame.market) hub_.count_sent(endpoint_, frame.depth);
  }
  // Ends the connection in the fault's way (faults.hpp); a live relay connection gets one every period.
  virtual asio::awaitable<void> apply_fault(Fault fault) = 0;
  // A stall's silence: stop_answering() for the stall's time.
  asio::awaitable<void> stall();
  void mark_closing() { closing_ = true; }
  // Serves the symbol's market (or its section of the recording being served) from now on.
  void subscribe(std::string symbol);
  virtual void close_transport() = 0;
  // Says that the connection ended, as the transport's log and event lines do.
  virtual void announce_end(std::string_view reason) = 0;

 private:
  void deliver_opening(std::string document) {
    enqueue({OutFrame::Kind::Document, shared_text(std::move(document)), k_seq_offset, std::nullopt, {}, true});
  }
  asio::awaitable<void> keep_alive(std::shared_ptr<Connection> self, std::chrono::milliseconds interval);
  asio::awaitable<void> run_faults(std::shared_ptr<Connection> self);

  Hub& hub_;
  asio::any_io_executor executor_;
  int id_;
  std::string endpoint_;
  Service service_;
  const std::vector<Step>* script_;
  Opening opening_;
  std::deque<OutFrame> queue_;
  Notifier writer_wake_;
  Notifier drained_wake_;
  asio::steady_timer inbox_timer_;
  std::vector<asio::steady_timer*> sleepers_;
  std::deque<std::string> inbox_;
  bool closed_ = false;
  bool closing_ = false;
  bool watching_bands_ = false;
  bool stalled_ = false;
  bool faults_started_ = false;
  std::uint64_t seq_ = 0;
  std::uint64_t gap_countdown_ = 0;  // --gap-after: market depth documents until the withheld one
  std::uint32_t pending_skip_ = 0;   // numbers the next market document skips
  std::chrono::steady_clock::time_point last_write_ = std::chrono::steady_clock::now();
  std::string symbol_;
  MarketEntry* market_ = nullptr;
};

}  // namespace depthwarden::sim
