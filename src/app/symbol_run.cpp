#include "app/symbol_run.hpp"

#include <stdexcept>

#include "app/forwarding.hpp"
#include "async/watch.hpp"
#include "core/run_state.hpp"
#include "feeds/luld.hpp"
#include "feeds/ws_client.hpp"

namespace depthwarden::symbol_run {

tui::TuiAction run_symbol_remote(boost::asio::any_io_executor executor, const std::string& url,
                                 const std::string& symbol, const config::Args& args) {
  auto cells = feed::make_run_state(symbol, args.depth, args.luld_enabled, args.chart);
  auto [shutdown, shutdown_receiver] = async::make_watch(false);

  auto relay = ws_client::subscribe(executor, url, symbol, args.api_key, shutdown_receiver);
  cells.connected = std::move(relay.connected);
  forwarding::start_feed_forwarders(executor, std::move(relay.receivers), cells);

  // The LULD feed also watches the shutdown signal, so a finished run's feed closes its connection
  // instead of writing into cells that nobody shows any more.
  auto bands = luld::subscribe(executor, args.luld_ws_url, symbol, cells.luld_connected, cells.luld_enabled,
                               args.api_key, shutdown_receiver);
  forwarding::start_luld_forwarder(executor, std::move(bands), cells);

  // Whatever way the UI ends, the feeds are told to stop before the outcome goes back.
  struct StopFeeds {
    async::WatchSender<bool>& signal;
    ~StopFeeds() { signal.set(true); }
  } stop{shutdown};
  return tui::run(tui::TuiState::from_args(args, std::move(cells)));
}

tui::TuiAction run_symbol_quic(boost::asio::any_io_executor, const std::string&, const std::string&,
                               const config::Args&) {
  throw std::runtime_error("The QUIC relay transport (protocol \"quic\") is not available in this build");
}

tui::TuiAction run_symbol_direct(boost::asio::any_io_executor, const std::string&, const config::Args&) {
  throw std::runtime_error(
      "The direct TWS / IB Gateway transport (protocol \"direct\") is not available in this build");
}

}  // namespace depthwarden::symbol_run
