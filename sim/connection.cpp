/*
 * Serves one client of the simulator, from its text messages to the frames queued for its writer.
 * A subscription ties the connection to a hub market, a recording or a firehose. Live market
 * documents arrive through on_market and enter the queue through enqueue, while take_frame and
 * number give the writer its next frame and sequence number. Pings, scripts and faults run as
 * coroutines on the same executor and share the closed, closing and stalled flags. shut sets
 * closed_ and wakes the waiters, which then see the flag and finish.
 */
#include "connection.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <utility>

#include "documents.hpp"
#include "parts.hpp"
#include "replay_recording.hpp"

namespace depthwarden::sim {

namespace {

// A client is dropped as not reading when this many frames wait and nothing was written for a
// while; a writer that makes progress is only behind (the simulator itself may be short of CPU),
// up to the hard cap that bounds the memory one client can hold.
constexpr std::size_t k_max_backlog = 100'000;
constexpr std::size_t k_hard_backlog = 2'000'000;
constexpr auto k_write_stall = std::chrono::seconds(1);
constexpr std::size_t k_max_symbol_length = 24;

}  // namespace

// Accepts 1 to 24 printable ASCII characters without spaces. Bytes from 128 up fail whether char
// is signed (negative, so not above the space) or unsigned (not below 127).
bool valid_symbol(std::string_view symbol) {
  if (symbol.empty() || symbol.size() > k_max_symbol_length) return false;
  return std::all_of(symbol.begin(), symbol.end(), [](char c) { return c > ' ' && c < 127; });
}

asio::awaitable<void> Notifier::wait_until(asio::steady_timer::time_point deadline) {
  timer_.expires_at(deadline);
  co_await timer_.async_wait(k_use);
}

Connection::Connection(Hub& hub, asio::any_io_executor executor, int id, std::string endpoint,
                       Service service, const std::vector<Step>* script, Opening opening)
    : hub_(hub),
      executor_(executor),
      id_(id),
      endpoint_(std::move(endpoint)),
      service_(service),
      script_(script),
      opening_(opening),
      writer_wake_(executor),
      drained_wake_(executor),
      inbox_timer_(executor) {}

void Connection::enqueue(OutFrame frame) {
  if (closed_ || closing_ || stalled_) return;
  // With 100,000 frames waiting, a client last written to 0.4 s ago is kept and one last written
  // to 1.5 s ago is dropped; at 2,000,000 the time no longer matters.
  if (queue_.size() >= k_max_backlog &&
      (queue_.size() >= k_hard_backlog || std::chrono::steady_clock::now() - last_write_ > k_write_stall)) {
    spdlog::warn("{} #{}: client is not reading ({} frames queued), dropping it", endpoint_, id_,
                 queue_.size());
    return shut("slow consumer");
  }
  // A close is the last frame accepted, since closing_ turns away later ones. Without then_shut,
  // the frames already queued stay ahead of it.
  if (frame.kind == OutFrame::Kind::Close) {
    closing_ = true;
    if (!frame.then_shut.empty()) queue_.clear();  // an answering close goes out at once
  }
  // Without this restart, a burst after a long idle spell would be measured from the old write and
  // could drop a healthy client.
  if (queue_.empty()) last_write_ = std::chrono::steady_clock::now();  // the stall clock starts now
  queue_.push_back(std::move(frame));
  writer_wake_.notify();
}

// Also returns when the connection closes, so the caller must not read a return as room in the
// queue.
asio::awaitable<void> Connection::wait_queue_below(std::size_t count) {
  while (!closed_ && queue_.size() >= count) co_await drained_wake_.wait();
}

asio::awaitable<void> Connection::wait_for_frames() {
  while (queue_.empty() && !closed_) co_await writer_wake_.wait();
}

// The frame is moved out before the pop, so a later queue_.clear() in shut or stop_answering
// cannot touch the one being written.
std::optional<OutFrame> Connection::take_frame() {
  if (closed_ || queue_.empty()) return std::nullopt;
  OutFrame frame = std::move(queue_.front());
  queue_.pop_front();
  return frame;
}

void Connection::on_market(const SharedDocument& document) {
  OutFrame frame{OutFrame::Kind::Document, SharedText(document, &document->bytes), k_seq_offset};
  frame.market = true;
  frame.depth = std::holds_alternative<DepthDoc>(document->facts);
  // With gap_after 3 the countdown starts at 4: three depth documents pass and the fourth is
  // withheld. The countdown then rests at 0, so this happens once per arming.
  if (frame.depth && gap_countdown_ > 0 && --gap_countdown_ == 0) {
    spdlog::info("{} #{}: withholding a depth document (a sequence gap)", endpoint_, id_);
    ++pending_skip_;
    return;
  }
  frame.skip = pending_skip_;
  pending_skip_ = 0;
  enqueue(std::move(frame));
}

// The order matters: an explicit number first, then the skip, then the frame's own step. From 10,
// a frame with skip 1 and a slot gets 12, so the client sees 11 missing; a frame without a slot
// takes no number of its own.
std::uint64_t Connection::number(const OutFrame& frame) {
  if (frame.sets_seq) seq_ = *frame.sets_seq;
  seq_ += frame.skip;
  return frame.seq_slot ? ++seq_ : seq_;
}

void Connection::start_parts() {
  auto self = shared_from_this();
  if (const auto interval = hub_.options().ping_interval; interval.count() > 0)
    asio::co_spawn(executor_, keep_alive(self, interval), log_exception);
  if (script_) asio::co_spawn(executor_, play_script(self, *script_), log_exception);
}

// self is held only to keep the connection alive while the coroutine is suspended. closed_ is
// tested again after the sleep because shut cuts the sleep short.
asio::awaitable<void> Connection::keep_alive([[maybe_unused]] std::shared_ptr<Connection> self,
                                             std::chrono::milliseconds interval) {
  while (!closed_) {
    co_await sleep(interval);
    if (!closed_) send_text(R"({"type":"Ping"})");
  }
}

asio::awaitable<void> Connection::run_faults([[maybe_unused]] std::shared_ptr<Connection> self) {
  co_await cycle_faults(
      hub_, endpoint_, id_, k_relay_faults, [this](auto period) { return sleep(period); },
      [this] { return closed_ || closing_; }, [this](Fault fault) { return apply_fault(fault); });
}

// The transport stays open but silent: stalled_ makes enqueue discard new frames, and stall leaves
// it set after its sleep.
void Connection::stop_answering() {
  stalled_ = true;
  if (market_) hub_.unsubscribe(*market_, this);
  queue_.clear();
}

asio::awaitable<void> Connection::stall() {
  stop_answering();
  co_await sleep(hub_.options().fault_stall);
}

// The timer lives in the coroutine frame and is listed in sleepers_ so that shut can cancel it; it
// must leave the list before the frame is destroyed.
asio::awaitable<void> Connection::sleep(std::chrono::steady_clock::duration duration) {
  if (closed_) co_return;
  asio::steady_timer timer(executor_, duration);
  sleepers_.push_back(&timer);
  co_await timer.async_wait(k_use);
  std::erase(sleepers_, &timer);
}

void Connection::shut(std::string_view reason) {
  if (closed_) return;
  // Set before anything else, so a nested call returns at once and woken coroutines find the
  // connection closed.
  closed_ = true;
  announce_end(reason);
  if (market_) hub_.unsubscribe(*market_, this);
  close_transport();
  queue_.clear();
  writer_wake_.notify();
  drained_wake_.notify();
  inbox_timer_.cancel();
  for (auto* timer : sleepers_) timer->cancel();
}

void Connection::receive_text(std::string text) {
  hub_.event({{"event", "text"}, {"endpoint", endpoint_}, {"conn", id_}, {"text", text}});
  if (script_) {
    inbox_.push_back(std::move(text));
    // The cancel is the wake-up signal for wait_for_text, which then looks through the inbox
    // again.
    inbox_timer_.cancel();
    return;
  }
  // Malformed JSON yields a discarded value instead of an exception; it is not an object, so it
  // ends at the debug line below.
  const Json message = Json::parse(text, nullptr, false);
  if (message.is_object() && message.value("action", Json()) == "pong") return;  // keep-alive answer
  if (message.is_object() && message.value("action", Json()) == "subscribe") {
    const Json symbol = message.value("symbol", Json());
    if (symbol.is_string() && valid_symbol(symbol.get_ref<const std::string&>())) {
      return subscribe(symbol.get<std::string>());
    }
    spdlog::info("{} #{}: refusing a subscription without a valid symbol", endpoint_, id_);
    return send_text(std::string(k_refused_subscription));
  }
  spdlog::debug("{} #{}: ignoring text message of {} bytes", endpoint_, id_, text.size());
}

// Texts before the match are consumed and lost, later ones stay for the next call. The deadline is
// fixed on entry, so unrelated texts do not extend it, and the inbox is searched before the clock
// is checked. False means timeout or close.
asio::awaitable<bool> Connection::wait_for_text(const std::string& wanted,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    while (!inbox_.empty()) {
      const bool found = inbox_.front().find(wanted) != std::string::npos;
      inbox_.pop_front();
      if (found) co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    inbox_timer_.expires_at(deadline);
    co_await inbox_timer_.async_wait(k_use);
  }
  co_return false;
}

void Connection::subscribe(std::string symbol) {
  if (market_ && symbol == symbol_) return;
  if (market_) hub_.unsubscribe(*market_, this);
  symbol_ = std::move(symbol);
  market_ = &hub_.market(symbol_);
  spdlog::info("{} #{} subscribed to {}", endpoint_, id_, symbol_);
  auto self = shared_from_this();
  // Relay-style acknowledgement; clients log status texts and forward nothing.
  const auto acknowledge = [&] {
    if (opening_.status_text) send_text(Json{{"type", "status"}, {"message", "subscribed to " + symbol_}}.dump());
  };
  if (const auto& recording = hub_.options().replay) {
    if (service_ == Service::Depth) acknowledge();
    asio::co_spawn(executor_, play_recording(self, recording, symbol_, service_ == Service::Luld), log_exception);
    return;
  }
  if (service_ == Service::Luld) {
    if (!watching_bands_) asio::co_spawn(executor_, watch_bands(self), log_exception);
    watching_bands_ = true;
    return;
  }
  acknowledge();
  if (const auto after = hub_.options().gap_after; after > 0 && hub_.next_gap_index(endpoint_) == 0)
    gap_countdown_ = after + 1;
  const auto& firehose = hub_.options().firehose;
  // The snapshot below is taken after this flush, so it includes that step. The hub gets a weak
  // pointer and does not keep the connection alive.
  if (!firehose) hub_.subscribe(*market_, std::weak_ptr<Subscriber>(self));  // flushes the step in progress
  deliver_opening(market_->market.snapshot_document());
  deliver_opening(market_->market.contract_info_document());
  if (opening_.rt_volume) deliver_opening(market_->market.rt_volume_document());
  if (!hub_.options().depth_status.empty()) deliver_opening(encode_depth_status(symbol_, hub_.options().depth_status));
  // A firehose connection neither joins the hub's market nor runs the fault cycle. Otherwise the
  // cycle starts with the first subscription and is not started again when the symbol changes.
  if (firehose) {
    asio::co_spawn(executor_, run_firehose(self, *firehose), log_exception);
  } else if (!std::exchange(faults_started_, true)) {
    asio::co_spawn(executor_, run_faults(self), log_exception);
  }
}

}  // namespace depthwarden::sim
