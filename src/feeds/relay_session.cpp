#include "feeds/relay_session.hpp"

#include "core/l2_decode.hpp"
#include "log/log.hpp"

namespace depthwarden::relay_session {

namespace asio = boost::asio;

namespace {

// One connection's read side as the reconnecting feed runs it: the shared steps around the client's link.
class Session {
 public:
  Session(Link& link, Documents& documents, async::WatchReceiver<bool>& shutdown, Resync& resync,
          spdlog::logger& logger, const Voice& voice)
      : link_(link),
        documents_(documents),
        shutdown_(shutdown),
        resync_(resync),
        logger_(logger),
        voice_(voice) {}

  std::optional<AttemptEnd> stop_wanted() {
    if (async::stop_requested(shutdown_)) return AttemptEnd::Stop;
    auto& asked = resync_.health->resync_requested;
    if (asked.load(std::memory_order_relaxed) && asked.exchange(false)) {
      resync_.policy.on_manual(feed::steady_now_us());
      resync_.pending = true;
      resync_.health->resyncs.fetch_add(1, std::memory_order_relaxed);
      return AttemptEnd::Retry;
    }
    return std::nullopt;  // a change back to false keeps the connection
  }
  void begin_stop(AttemptEnd reason) {
    if (reason != AttemptEnd::Retry) return link_.begin_stop();
    logger_.info("L2 {} resync asked for by hand", voice_.name);
    link_.begin_resync();
  }
  asio::awaitable<std::optional<AttemptEnd>> read_step(StopState& stop) {
    documents_.new_wake_up(stop);
    return link_.read_step(documents_, stop);
  }
  asio::awaitable<void> finish(const StopState& stop) {
    co_await documents_.flush_all();
    co_await link_.finish(stop);
  }
  void log_read_failure(const std::exception& error) { link_.log_read_failure(error); }

 private:
  Link& link_;
  Documents& documents_;
  async::WatchReceiver<bool>& shutdown_;
  Resync& resync_;
  spdlog::logger& logger_;
  const Voice& voice_;
};

// How often a quiet connection looks for the user's resync request (a busy one looks at every read).
constexpr std::chrono::milliseconds k_resync_poll{500};

}  // namespace

Documents::Documents(feed::FeedSenders& senders, const std::string& symbol, spdlog::logger& logger,
                     const Voice& voice, Resync& resync)
    : logger_(logger),
      voice_(voice),
      resync_(resync),
      health_(*resync.health),
      dispatcher_(senders, symbol, &logger) {}

bool Documents::take(std::string_view document, fmt::format_string<std::string> decode_failed) {
  if (!stamped_) {
    dispatcher_.set_time(feed::receive_time_us());
    stamped_ = true;
  }
  feed::count_document(health_);
  if (auto error = l2_types::decode_into(document, envelope_)) {
    logger_.debug(decode_failed, log::escape(error->text()));
    return true;
  }
  // A number at or below the last one was sent before documents already applied (the sequence check
  // accepts it and moves on): said at DEBUG, for the soak benchmark's count of documents out of order.
  if (envelope_.seq != 0 && envelope_.seq <= last_seq_)
    logger_.debug("L2 {} seq out of order: got {} after {}", voice_.name, envelope_.seq, last_seq_);
  const std::uint64_t last = last_seq_;
  if (const auto missed = relay::track_sequence(envelope_.seq, last_seq_, voice_.gap_warning, logger_))
    on_gap(missed, last, envelope_.seq);
  return dispatcher_.gather(envelope_.message);
}

// Counted for the health line; the policy says whether this connection ends for a fresh book now.
void Documents::on_gap(std::uint64_t missed, std::uint64_t last, std::uint64_t got) {
  const std::int64_t now = feed::steady_now_us();
  health_.gaps.fetch_add(1, std::memory_order_relaxed);
  health_.gap_missed.fetch_add(missed, std::memory_order_relaxed);
  health_.last_gap_steady_us.store(now, std::memory_order_relaxed);
  const bool resync = resync_.on_gaps && !resync_.pending && resync_.policy.on_gap(now);
  health_.gap_storm_every_s.store(resync_.policy.storm_every_s(), std::memory_order_relaxed);
  if (!resync || stop_ == nullptr) return;
  if (!stop_->request(AttemptEnd::Retry)) return;  // the connection ends anyway
  resync_.pending = true;
  health_.resyncs.fetch_add(1, std::memory_order_relaxed);
  logger_.info(fmt::runtime(relay::k_resync_info), voice_.name, last, got);
}

asio::awaitable<void> Documents::hand_on(StopState& stop) {
  const bool gone = co_await dispatcher_.dispatch(envelope_.message);
  if (gone) consumer_gone(stop);
  co_return;
}

asio::awaitable<void> Documents::flush(StopState& stop) {
  if (!dispatcher_.has_pending()) co_return;
  const bool gone = co_await dispatcher_.flush();
  if (gone) consumer_gone(stop);
  co_return;
}

asio::awaitable<void> Documents::flush_all() {
  if (!dispatcher_.has_pending()) co_return;
  // The result is dropped: the read loop is already over, so there is nothing left to stop.
  co_await dispatcher_.flush();
  co_return;
}

void Documents::consumer_gone(StopState& stop) {
  // Only the first request succeeds, so the line is logged once and an earlier shutdown keeps its
  // own ending.
  if (stop.request(voice_.consumer_gone_end)) logger_.debug("{}", voice_.consumer_gone);
}

Relay::Relay(std::string symbol, async::WatchReceiver<bool> shutdown, feed::FeedSenders senders,
             std::chrono::steady_clock::duration reconnect_delay, const Voice& voice, bool resync_on_gaps)
    : symbol_(std::move(symbol)),
      shutdown_(std::move(shutdown)),
      senders_(std::move(senders)),
      reconnect_delay_(reconnect_delay),
      voice_(voice),
      logger_(log::logger(voice.log_target)) {
  resync_.on_gaps = resync_on_gaps;
}

void Relay::log_stop_before_connect() {
  logger().info("L2 {} task: shutdown before connect for {}", voice_.name, log::escape(symbol_));
}

void Relay::log_disconnect() {
  logger().info("L2 {} disconnected for {}, reconnecting in {}s...", voice_.name, log::escape(symbol_),
                log::seconds_text(reconnect_delay_));
}

void Relay::log_task_failure(const std::exception& error) {
  logger().error("L2 {} task failed: {}", voice_.name, log::escape(error.what()));
}

void Relay::subscribed() {
  // Cleared before the flag rises, so whoever sees `connected` true no longer finds the old
  // failure.
  failure_->set({});
  connected_->store(true);
}

void Relay::refused(std::string_view error_reply) {
  const std::string reason = relay::error_reason(error_reply);
  // The screen's text first: whoever reads the log line finds the failure already set.
  failure_->set(relay::refusal_text(symbol_, reason));
  logger().error(fmt::runtime(relay::k_refused_log), log::escape(symbol_), log::escape(reason));
}

asio::awaitable<AttemptEnd> Relay::stream(Link& link) {
  Documents documents(senders_, symbol_, logger_, voice_, resync_);
  if (subscribed_before_) {
    documents.start_new_book();
    if (!resync_.pending) resync_.health->reconnections.fetch_add(1, std::memory_order_relaxed);
  }
  subscribed_before_ = true;
  resync_.pending = false;
  // A new connection brings its snapshot: a request made while there was none is answered by it.
  resync_.health->resync_requested.store(false);
  Session session(link, documents, shutdown_, resync_, logger_, voice_);
  co_return co_await reconnecting_feed::stream(session, shutdown_, k_resync_poll);
}

feed::FeedStart Relay::start(feed::FeedReceivers receivers) const {
  feed::FeedStart started;
  started.receivers = std::move(receivers);
  started.connected = connected_;
  started.failure = failure_;
  started.health = resync_.health;
  return started;
}

}  // namespace depthwarden::relay_session
