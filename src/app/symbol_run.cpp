#include "app/symbol_run.hpp"

#include <atomic>
#include <exception>
#include <stdexcept>

#include "app/forwarding.hpp"
#include "app/run_notes.hpp"
#include "app/transports.hpp"
#include "async/strand.hpp"
#include "core/run_state.hpp"
#include "feeds/luld/luld.hpp"
#include "log/log.hpp"

namespace depthwarden::symbol_run {

namespace {

spdlog::logger& lg() {
  static auto& logger = log::logger("depthwarden::symbol_run");
  return logger;
}

// The error and its causes on one line: "what: cause: cause".
std::string one_line(const std::exception& error) {
  std::string text = error.what();
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    text += ": " + one_line(cause);
  } catch (...) {
    text += ": unknown error";
  }
  return text;
}

// The feed of a run that could not start: its channels are closed at once and it never connects; the
// screen says why, without a promise to retry.
feed::FeedStart failed_feed(const std::string& reason) {
  feed::FeedStart failed;
  failed.receivers = feed::make_feed_channels().second;  // the senders are gone with the pair
  failed.connected = std::make_shared<std::atomic<bool>>(false);
  failed.failure = std::make_shared<feed::Locked<std::string>>(reason);
  failed.retries = false;
  return failed;
}

// Starts the feed. When the run keeps its screen, a feed that cannot start becomes a failed feed and
// `error` says why; otherwise the error ends the run.
feed::FeedStart start_or_keep_screen(const StartFeed& start_feed, boost::asio::any_io_executor executor,
                                     const std::string& symbol, async::WatchReceiver<bool> shutdown,
                                     bool keep_screen, std::string& error) {
  if (!keep_screen) return start_feed(executor, symbol, std::move(shutdown));
  try {
    return start_feed(executor, symbol, std::move(shutdown));
  } catch (const std::exception& failure) {
    error = one_line(failure);
  }
  lg().error("The run for {} could not start: {}", log::escape(symbol), log::escape(error));
  return failed_feed(error);
}

}  // namespace

tui::TuiAction run_symbol(boost::asio::any_io_executor executor, const std::string& symbol,
                          const config::Args& args, const StartFeed& start_feed, record::Recorder* recorder,
                          std::string_view transport, const std::string& settings_warning, bool keep_screen) {
  auto cells = feed::make_run_state(symbol, args.depth, {.luld = args.luld_enabled, .chart = args.chart});
  auto [shutdown, shutdown_receiver] = async::make_watch(false);
  // Whatever way the run ends (the UI returns or throws, or the feed fails to start), the feeds are
  // told to stop before the outcome goes back.
  struct StopFeeds {
    async::WatchSender<bool>& signal;
    ~StopFeeds() { signal.set(true); }
  } stop{shutdown};

  // The section starts before the feed does, so the market time of every record lies after its start.
  std::shared_ptr<record::Tap> tap;
  if (recorder) {
    tap = recorder->begin_section(symbol, std::string(transport));
    cells.recording_error = recorder->error_cell();
  }
  // The feed and its forwarders share one strand: a record handed through a channel is applied on the
  // thread that received it, without waking another worker per document.
  const boost::asio::any_io_executor run_strand = async::new_strand(executor);
  std::string start_error;
  auto started =
      start_or_keep_screen(start_feed, run_strand, symbol, shutdown_receiver, keep_screen, start_error);
  cells.connected = std::move(started.connected);
  if (started.failure) cells.feed_failure = std::move(started.failure);
  if (started.health) cells.health = std::move(started.health);
  cells.feed_retries = started.retries;
  cells.replay = std::move(started.replay);
  if (tap) {
    // The connection's changes and the user's marks go into the section too.
    run_notes::start_connection_notes(run_strand, cells, tap, shutdown_receiver);
    cells.mark = run_notes::mark_writer(run_strand, tap);
  }
  if (cells.replay) {
    auto seen = std::make_shared<feed::SymbolRunState>(cells);
    seen->replay = nullptr;  // the control holds the cells, not the other way round
    cells.replay->cells.set(std::move(seen));
  }
  forwarding::start_feed_forwarders(run_strand, std::move(started.receivers), cells, tap);

  if (started.bands) {
    // The feed's own bands (a replay): always "connected"; the LULD switch still shows or hides them.
    cells.luld_connected->store(true);
    forwarding::start_luld_forwarder(executor, std::move(*started.bands), cells, std::move(tap));
  } else {
    // The LULD feed also watches the shutdown signal, so a finished run's feed closes its connection
    // instead of writing into cells that nobody shows any more.
    auto bands = luld::subscribe(executor, args.luld_ws_url, symbol, cells.luld_connected, cells.luld_enabled,
                                 cells.luld_failure, args.api_key, shutdown_receiver);
    forwarding::start_luld_forwarder(executor, std::move(bands), cells, std::move(tap));
  }

  auto state = tui::TuiState::from_args(args, std::move(cells));
  state.settings_warning = settings_warning;
  if (!start_error.empty()) state.start_error = "Not started: " + start_error;
  return tui::run(std::move(state));
}

tui::TuiAction run_symbol_for(config::Transport transport, boost::asio::any_io_executor executor,
                              const std::string& symbol, const config::Args& args, record::Recorder* recorder,
                              const std::string& settings_warning, const std::string& start_problem,
                              bool keep_screen) {
  const auto& start = transports::binding(transport).start;
  return run_symbol(
      executor, symbol, args,
      [&](boost::asio::any_io_executor ex, const std::string& sym, async::WatchReceiver<bool> shutdown) {
        if (!start_problem.empty()) throw std::runtime_error(start_problem);
        return start(ex, sym, args, std::move(shutdown));
      },
      recorder, config::transport_row(transport).protocol, settings_warning, keep_screen);
}

tui::TuiAction run_symbol_replay(boost::asio::any_io_executor executor, record::ReplaySource source,
                                 const config::Args& args,
                                 std::shared_ptr<feed::Locked<feed::RecordingSections>> sections) {
  const std::string symbol = source.section.symbol;
  return run_symbol(
      executor, symbol, args,
      [&](boost::asio::any_io_executor ex, const std::string&, async::WatchReceiver<bool> shutdown) {
        auto control = std::make_shared<feed::ReplayControl>();
        control->speed.store(args.speed);
        control->sections = sections;
        return record::start_replay(ex, std::move(source), control, std::move(shutdown));
      });
}

}  // namespace depthwarden::symbol_run
