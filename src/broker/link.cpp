/*
 * Merges two independent conditions, TWS's link to IB and the depth request, into one connected
 * flag and one failure text, and turns TWS's notices into health lines. watch_link runs for one
 * connection: it feeds notices to connection_notice and resync presses to ask, while the depth_*
 * methods report from the depth side. Each state change happens under mutex_, and publish_locked
 * then derives the shared cells from it, so neither side can overwrite the other's condition.
 */
#include "broker/link.hpp"

#include <spdlog/logger.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "async/wait.hpp"
#include "broker/codes.hpp"
#include "broker/conversions.hpp"
#include "log/log.hpp"

namespace depthwarden::ibkr {

namespace asio = boost::asio;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::logger("depthwarden::ibkr");
  return instance;
}

// Often enough that a key press is acted on before the next frame or two; a flag read, not a busy loop.
constexpr auto k_resync_look = std::chrono::milliseconds(200);

// Tests before waiting, so a stop already requested returns at once, and tests again after each
// wake-up.
asio::awaitable<void> until_stop(async::WatchReceiver<bool>& shutdown) {
  while (!async::stop_requested(shutdown)) co_await shutdown.changed();
}

asio::awaitable<void> read_notices(tws::Stream& notices, Link& link) {
  std::vector<tws::Message> batch;
  for (;;) {
    batch.clear();
    const std::size_t taken = co_await notices.next_batch(batch, 16);
    if (taken == 0) co_return;
    // Counts each notice, including those whose code connection_notice then ignores. Relaxed order
    // is enough for a tally that publishes no other data.
    link.health().documents.fetch_add(taken, std::memory_order_relaxed);
    for (const auto& message : batch) link.connection_notice(message.code, message.text);
  }
}

asio::awaitable<void> look_for_resync(Link& link) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(k_resync_look);
    co_await timer.async_wait(asio::use_awaitable);
    // The exchange reads and clears the flag in one step, so several presses within one 200 ms
    // wait become a single request.
    if (link.health().resync_requested.exchange(false)) link.ask(Link::Ask::Resync);
  }
}

}  // namespace

Link::Link(std::shared_ptr<std::atomic<bool>> connected, std::shared_ptr<feed::Locked<std::string>> failure,
           std::shared_ptr<feed::FeedHealth> health)
    : connected_(std::move(connected)),
      failure_(std::move(failure)),
      health_(std::move(health)),
      resync_(async::make_watch<std::uint64_t>(0).first),
      resubscribe_(async::make_watch<std::uint64_t>(0).first) {
  std::lock_guard lock(mutex_);
  publish_locked();
}

std::shared_ptr<Link> Link::standalone() {
  return std::make_shared<Link>(std::make_shared<std::atomic<bool>>(true),
                                std::make_shared<feed::Locked<std::string>>(),
                                std::make_shared<feed::FeedHealth>());
}

// The text first: whoever sees `connected` turn false finds why already there.
void Link::publish_locked() {
  // The link outranks depth. If depth ends while the link is down, the text stays the link's; once
  // the link is restored, link_up_ is true but depth_live_ is still false, so the text becomes
  // depth_failure_ and connected stays false.
  if (!link_up_) {
    failure_->set("TWS lost its link to IB: " + link_text_);
  } else if (!depth_live_) {
    failure_->set(depth_failure_);
  } else {
    failure_->set({});
  }
  connected_->store(link_up_ && depth_live_);
}

void Link::depth_flowing() {
  std::lock_guard lock(mutex_);
  depth_live_ = true;
  depth_failure_.clear();
  // Only a refusal's notice is cleared; another depth notice stays up when rows flow. The test
  // must come before refused_ is reset.
  if (refused_) health_->notice.set({});
  refused_ = false;
  publish_locked();
}

void Link::depth_ended(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  depth_live_ = false;
  // Skips publish_locked, which would replace the failure text with the link's text or an older
  // depth_failure_.
  if (!reason) {
    connected_->store(false);
    return;
  }
  depth_failure_ = std::move(*reason);
  publish_locked();
}

void Link::depth_code(std::int32_t code, std::string_view text) {
  auto notice = depth_notice(code, screen_text(text));
  if (!notice) return;
  std::lock_guard lock(mutex_);
  // Follows the latest shown notice: a refusal followed by a notice that is no refusal leaves this
  // false, so depth_flowing keeps the later one.
  refused_ = is_depth_refusal(code);
  health_->notice.set(std::move(*notice));
}

void Link::connection_notice(std::int32_t code, std::string_view text) {
  const LinkEvent event = link_event(code);
  if (event == LinkEvent::None) return;
  {
    std::lock_guard lock(mutex_);
    switch (event) {
      case LinkEvent::Lost:
        link_up_ = false;
        link_text_ = screen_text(text);
        health_->link_notice.set(link_text_);
        break;
      case LinkEvent::RestoredKept:
      case LinkEvent::RestoredLost:
        link_up_ = true;
        link_text_.clear();
        health_->link_notice.set({});
        break;
      case LinkEvent::FarmBroken:
        // The set holds a farm once however often it is reported. Names must pass through the same
        // screen_text here and in the erase below, or a recovered farm would stay listed.
        broken_farms_.insert(screen_text(farm_name(code, text)));
        health_->farm_warning.set(farm_warning(broken_farms_));
        break;
      case LinkEvent::FarmOk:
        broken_farms_.erase(screen_text(farm_name(code, text)));
        health_->farm_warning.set(farm_warning(broken_farms_));
        break;
      case LinkEvent::None:
        break;
    }
    publish_locked();
  }
  // Outside the locked block because ask takes mutex_ itself, and std::mutex is not recursive.
  if (event == LinkEvent::RestoredLost) {
    logger().warn("TWS restored its link to IB but lost the data: asking for every stream again");
    ask(Ask::Resubscribe);
  }
}

void Link::connection_over() {
  std::lock_guard lock(mutex_);
  link_up_ = true;
  link_text_.clear();
  broken_farms_.clear();
  health_->link_notice.set({});
  health_->farm_warning.set({});
  // Depth that has ended says why now, not TWS's lost link; depth still live says it when it ends.
  if (!depth_live_) publish_locked();
}

// Both signals draw on one counter, so each set carries a new value: a resync sends 1, a
// resubscribe 2, the next resync 3.
void Link::ask(Ask what) {
  std::lock_guard lock(mutex_);
  (what == Ask::Resync ? resync_ : resubscribe_).set(++asked_);
}

asio::awaitable<void> watch_link(std::shared_ptr<tws::Connection> handle, std::shared_ptr<Link> link,
                                 async::WatchReceiver<bool> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  if (async::stop_requested(shutdown)) co_return;
  // Asked before this connection's book: that book is new anyway.
  link->health().resync_requested.store(false);
  tws::Stream notices = handle->open_notices();
  handle.reset();  // the stream holds the connection while it lasts
  // The first to finish cancels the others. look_for_resync has no return of its own, so it ends
  // only this way, when the run stops or the notices run out.
  co_await (until_stop(shutdown) || read_notices(notices, *link) || look_for_resync(*link));
  link->connection_over();
}

std::string endpoint_text(const std::string& host, std::uint16_t port, std::int32_t client_id) {
  return "direct " + log::host_port(host, port) + " #" + std::to_string(client_id);
}

}  // namespace depthwarden::ibkr
