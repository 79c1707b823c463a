#include "app/symbol_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>

#include "app/forwarding.hpp"
#include "async/strand.hpp"
#include "broker/ibkr_client.hpp"
#include "core/run_state.hpp"
#include "feeds/luld.hpp"
#include "feeds/quic_client.hpp"
#include "feeds/ws_client.hpp"

namespace depthwarden::symbol_run {
namespace {

std::string transport_name(const config::Args& args) {
  switch (config::transport_of(args)) {
    case config::Transport::Direct:
      return "direct";
    case config::Transport::Quic:
      return "quic";
    case config::Transport::WebSocket:
      break;
  }
  return "ws";
}

}  // namespace

tui::TuiAction run_symbol(boost::asio::any_io_executor executor, const std::string& symbol,
                          const config::Args& args, const StartFeed& start_feed, record::Recorder* recorder,
                          const std::string& settings_warning) {
  auto cells = feed::make_run_state(symbol, args.depth, {.luld = args.luld_enabled, .chart = args.chart});
  auto [shutdown, shutdown_receiver] = async::make_watch(false);
  // Whatever way the run ends (the UI returns or throws, or the feed fails to start), the feeds are
  // told to stop before the outcome goes back.
  struct StopFeeds {
    async::WatchSender<bool>& signal;
    ~StopFeeds() { signal.set(true); }
  } stop{shutdown};

  // The feed and its forwarders share one strand: a record handed through a channel is applied on the
  // thread that received it, without waking another worker per document.
  const boost::asio::any_io_executor run_strand = async::new_strand(executor);
  auto started = start_feed(run_strand, symbol, shutdown_receiver);
  cells.connected = std::move(started.connected);
  if (started.failure) cells.feed_failure = std::move(started.failure);
  cells.feed_retries = started.retries;
  cells.replay = std::move(started.replay);
  std::shared_ptr<record::Tap> tap;
  if (recorder) {
    tap = recorder->begin_section(symbol, transport_name(args));
    cells.recording_error = recorder->error_cell();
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
  return tui::run(std::move(state));
}

tui::TuiAction run_symbol_for(config::Transport transport, boost::asio::any_io_executor executor,
                              const std::string& symbol, const config::Args& args, record::Recorder* recorder,
                              const std::string& settings_warning) {
  switch (transport) {
    case config::Transport::Direct:
      return run_symbol_direct(executor, symbol, args, recorder, settings_warning);
    case config::Transport::Quic:
      return run_symbol_quic(executor, args.quic_url, symbol, args, recorder, settings_warning);
    case config::Transport::WebSocket:
      break;
  }
  return run_symbol_remote(executor, args.remote, symbol, args, recorder, settings_warning);
}

tui::TuiAction run_symbol_remote(boost::asio::any_io_executor executor, const std::string& url,
                                 const std::string& symbol, const config::Args& args,
                                 record::Recorder* recorder, const std::string& settings_warning) {
  return run_symbol(
      executor, symbol, args,
      [&](boost::asio::any_io_executor ex, const std::string& sym, async::WatchReceiver<bool> shutdown) {
        auto relay = ws_client::subscribe(ex, url, sym, args.api_key, std::move(shutdown));
        FeedStart started{std::move(relay.receivers), std::move(relay.connected)};
        started.failure = std::move(relay.failure);
        return started;
      },
      recorder, settings_warning);
}

tui::TuiAction run_symbol_quic(boost::asio::any_io_executor executor, const std::string& url,
                               const std::string& symbol, const config::Args& args,
                               record::Recorder* recorder, const std::string& settings_warning) {
  return run_symbol(
      executor, symbol, args,
      [&](boost::asio::any_io_executor ex, const std::string& sym, async::WatchReceiver<bool> shutdown) {
        auto relay = quic_client::subscribe(ex, url, sym, args.api_key, std::move(shutdown));
        FeedStart started{std::move(relay.receivers), std::move(relay.connected)};
        started.failure = std::move(relay.failure);
        return started;
      },
      recorder, settings_warning);
}

tui::TuiAction run_symbol_direct(boost::asio::any_io_executor executor, const std::string& symbol,
                                 const config::Args& args, record::Recorder* recorder,
                                 const std::string& settings_warning) {
  const ibkr_client::Settings settings{args.host, args.port, args.client_id, args.ibkr_rows};
  return run_symbol(
      executor, symbol, args,
      [&](boost::asio::any_io_executor ex, const std::string& sym, async::WatchReceiver<bool> shutdown) {
        // Connects on the runtime and waits here: a connection error ends the run before the UI.
        auto started = boost::asio::co_spawn(
            ex, ibkr_client::subscribe(ex, sym, settings, std::move(shutdown)), boost::asio::use_future);
        auto direct = started.get();
        FeedStart feed{std::move(direct.receivers), std::move(direct.connected)};
        feed.failure = std::move(direct.failure);
        feed.retries = false;
        return feed;
      },
      recorder, settings_warning);
}

tui::TuiAction run_symbol_replay(boost::asio::any_io_executor executor, record::ReplaySource source,
                                 const config::Args& args) {
  const std::string symbol = source.section.symbol;
  return run_symbol(
      executor, symbol, args,
      [&](boost::asio::any_io_executor ex, const std::string&, async::WatchReceiver<bool> shutdown) {
        auto control = std::make_shared<feed::ReplayControl>();
        control->speed.store(args.speed);
        auto replay = record::start_replay(ex, std::move(source), control, std::move(shutdown));
        return FeedStart{std::move(replay.receivers), std::move(replay.connected), std::move(replay.bands),
                         std::move(replay.control)};
      });
}

}  // namespace depthwarden::symbol_run
