#include "app/symbol_run.hpp"

#include "app/forwarding.hpp"
#include "app/transports.hpp"
#include "async/strand.hpp"
#include "core/run_state.hpp"
#include "feeds/luld.hpp"

namespace depthwarden::symbol_run {

tui::TuiAction run_symbol(boost::asio::any_io_executor executor, const std::string& symbol,
                          const config::Args& args, const StartFeed& start_feed, record::Recorder* recorder,
                          std::string_view transport, const std::string& settings_warning) {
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
  auto started = start_feed(run_strand, symbol, shutdown_receiver);
  cells.connected = std::move(started.connected);
  if (started.failure) cells.feed_failure = std::move(started.failure);
  cells.feed_retries = started.retries;
  cells.replay = std::move(started.replay);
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
  return tui::run(std::move(state));
}

tui::TuiAction run_symbol_for(config::Transport transport, boost::asio::any_io_executor executor,
                              const std::string& symbol, const config::Args& args, record::Recorder* recorder,
                              const std::string& settings_warning) {
  const auto& start = transports::binding(transport).start;
  return run_symbol(
      executor, symbol, args,
      [&](boost::asio::any_io_executor ex, const std::string& sym, async::WatchReceiver<bool> shutdown) {
        return start(ex, sym, args, std::move(shutdown));
      },
      recorder, config::transport_row(transport).protocol, settings_warning);
}

tui::TuiAction run_symbol_replay(boost::asio::any_io_executor executor, record::ReplaySource source,
                                 const config::Args& args) {
  const std::string symbol = source.section.symbol;
  return run_symbol(
      executor, symbol, args,
      [&](boost::asio::any_io_executor ex, const std::string&, async::WatchReceiver<bool> shutdown) {
        auto control = std::make_shared<feed::ReplayControl>();
        control->speed.store(args.speed);
        return record::start_replay(ex, std::move(source), control, std::move(shutdown));
      });
}

}  // namespace depthwarden::symbol_run
