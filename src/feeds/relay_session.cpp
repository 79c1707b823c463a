#include "feeds/relay_session.hpp"

#include "core/l2_decode.hpp"
#include "log/log.hpp"

namespace depthwarden::relay_session {

namespace asio = boost::asio;

namespace {

// One connection's read side as the reconnecting feed runs it: the shared steps around the client's link.
class Session {
 public:
  Session(Link& link, Documents& documents, async::WatchReceiver<bool>& shutdown)
      : link_(link), documents_(documents), shutdown_(shutdown) {}

  std::optional<AttemptEnd> stop_wanted() const {
    if (async::stop_requested(shutdown_)) return AttemptEnd::Stop;
    return std::nullopt;  // a change back to false keeps the connection
  }
  void begin_stop(AttemptEnd) { link_.begin_stop(); }
  asio::awaitable<std::optional<AttemptEnd>> read_step(StopState& stop) {
    documents_.new_wake_up();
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
};

}  // namespace

Documents::Documents(feed::FeedSenders& senders, const std::string& symbol, spdlog::logger& logger,
                     const Voice& voice)
    : logger_(logger), voice_(voice), dispatcher_(senders, symbol, &logger) {}

bool Documents::take(std::string_view document, fmt::format_string<std::string> decode_failed) {
  if (!stamped_) {
    dispatcher_.set_time(feed::receive_time_us());
    stamped_ = true;
  }
  if (auto error = l2_types::decode_into(document, envelope_)) {
    logger_.debug(decode_failed, log::escape(error->text()));
    return true;
  }
  // A number at or below the last one was sent before documents already applied (the sequence check
  // accepts it and moves on): said at DEBUG, for the soak benchmark's count of documents out of order.
  if (envelope_.seq != 0 && envelope_.seq <= last_seq_)
    logger_.debug("L2 {} seq out of order: got {} after {}", voice_.name, envelope_.seq, last_seq_);
  relay::track_sequence(envelope_.seq, last_seq_, voice_.gap_warning, logger_);
  return dispatcher_.gather(envelope_.message);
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
  co_await dispatcher_.flush();
  co_return;
}

void Documents::consumer_gone(StopState& stop) {
  if (stop.request(voice_.consumer_gone_end)) logger_.debug("{}", voice_.consumer_gone);
}

Relay::Relay(std::string symbol, async::WatchReceiver<bool> shutdown, feed::FeedSenders senders,
             std::chrono::steady_clock::duration reconnect_delay, const Voice& voice)
    : symbol_(std::move(symbol)),
      shutdown_(std::move(shutdown)),
      senders_(std::move(senders)),
      reconnect_delay_(reconnect_delay),
      voice_(voice),
      logger_(log::logger(voice.log_target)) {}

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
  Documents documents(senders_, symbol_, logger_, voice_);
  if (subscribed_before_) documents.start_new_book();
  subscribed_before_ = true;
  Session session(link, documents, shutdown_);
  co_return co_await reconnecting_feed::stream(session, shutdown_);
}

feed::FeedStart Relay::start(feed::FeedReceivers receivers) const {
  feed::FeedStart started;
  started.receivers = std::move(receivers);
  started.connected = connected_;
  started.failure = failure_;
  return started;
}

}  // namespace depthwarden::relay_session
