/*
 * Ties each transport to two functions, one that starts its feed and one that logs its mode, in a
 * table fixed at compile time. A caller looks up a row with binding() and calls its pointers with
 * the parsed options. The start functions pick the options their client needs and hand the
 * shutdown receiver on to the feed. The relay feeds and the watchdog return without waiting here
 * on a future; a direct connection without the watchdog blocks the caller until it is up or has
 * failed.
 */
#include "app/transports.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "broker/direct_watchdog.hpp"
#include "broker/ibkr_client.hpp"
#include "feeds/quic/quic_client.hpp"
#include "feeds/ws/ws_client.hpp"
#include "log/log.hpp"

namespace depthwarden::transports {
namespace {

using boost::asio::any_io_executor;

feed::FeedStart start_websocket(any_io_executor executor, const std::string& symbol, const config::Args& args,
                                async::WatchReceiver<bool> shutdown) {
  return ws_client::subscribe(executor, args.remote, symbol, args.api_key, std::move(shutdown));
}

feed::FeedStart start_quic(any_io_executor executor, const std::string& symbol, const config::Args& args,
                           async::WatchReceiver<bool> shutdown) {
  return quic_client::subscribe(executor, args.quic_url, symbol, args.api_key, std::move(shutdown));
}

// Connects on the runtime and waits here: a connection error ends the run before the UI. With the
// watchdog on, the feed connects in its own task and the UI starts at once.
feed::FeedStart start_direct(any_io_executor executor, const std::string& symbol, const config::Args& args,
                             async::WatchReceiver<bool> shutdown) {
  // The options take only zones the system has (UTC stands in for none).
  const tz::TimeZone* zone = tz::TimeZone::find(args.time_zone);
  const ibkr_client::Settings settings{args.host, args.port, args.client_id, args.depth_rows,
                                       zone != nullptr ? zone : &tz::TimeZone::utc()};
  if (args.direct_reconnect > 0) {
    return direct_watchdog::start(executor, symbol, settings, std::chrono::seconds(args.direct_reconnect),
                                  std::move(shutdown));
  }
  // get() blocks this thread until the coroutine ends and rethrows its exception. Never call this
  // from the runtime's only worker: the coroutine needs that thread to run. The wait also keeps
  // symbol and settings alive for the coroutine.
  auto started =
      boost::asio::co_spawn(executor, ibkr_client::subscribe(executor, symbol, settings, std::move(shutdown)),
                            boost::asio::use_future);
  return started.get();
}

void log_websocket(spdlog::logger& logger, const config::Args& args) {
  logger.info("WebSocket relay mode: {}", log::mask_api_key(args.remote));
}

void log_quic(spdlog::logger& logger, const config::Args& args) {
  logger.info("QUIC relay mode: {}", log::mask_api_key(args.quic_url));
}

void log_direct(spdlog::logger& logger, const config::Args& args) {
  // The same test as in start_direct; keep the two in step, or the log names a mode that isn't
  // running.
  if (args.direct_reconnect > 0) {
    logger.info("Direct IBKR mode: {} (client_id={}, reconnecting every {}s)",
                log::host_port(args.host, args.port), args.client_id, args.direct_reconnect);
    return;
  }
  logger.info("Direct IBKR mode: {} (client_id={})", log::host_port(args.host, args.port), args.client_id);
}

// The size comes from config::k_transports, so a surplus row doesn't compile. A row left out would
// hold null function pointers, noticed below only through its transport value.
constexpr std::array<Binding, config::k_transports.size()> k_bindings{{
    {config::Transport::WebSocket, start_websocket, log_websocket},
    {config::Transport::Quic, start_quic, log_quic},
    {config::Transport::Direct, start_direct, log_direct},
}};

// Every row of the table is bound, in the table's order.
constexpr bool bound_in_order() {
  // Swapping the Quic and Direct rows, for example, makes i = 1 compare Direct with Quic, and the
  // build stops.
  for (std::size_t i = 0; i < k_bindings.size(); ++i) {
    if (k_bindings[i].transport != config::k_transports[i].transport) return false;
  }
  return true;
}
static_assert(bound_in_order(), "one binding per row of config::k_transports, in its order");

}  // namespace

// The reference points into static storage, so callers may keep it.
const Binding& binding(config::Transport transport) {
  for (const auto& row : k_bindings) {
    if (row.transport == transport) return row;
  }
  // Reached only by a value outside the table, which gets the WebSocket row.
  return k_bindings.front();
}

}  // namespace depthwarden::transports
