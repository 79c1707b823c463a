#include "app/run_notes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "async/wait.hpp"

namespace depthwarden::run_notes {
namespace {

namespace asio = boost::asio;

// Short enough that an outage's start and end land within a frame of where the live screen showed them.
constexpr auto k_look_every = std::chrono::milliseconds(20);

asio::awaitable<void> watch_connection(feed::SymbolRunState cells, std::shared_ptr<record::Tap> tap,
                                       async::WatchReceiver<bool> shutdown) {
  // A run starts unconnected without a reason, and a replay shows a section as connected until an
  // entry says otherwise: the first attempt's failure is written, the wait for it is not.
  record::ConnectionChange written{false, ""};
  for (;;) {
    const bool cut_short = co_await async::sleep_unless_changed(shutdown, k_look_every);
    record::ConnectionChange now{cells.connected->load(), cells.feed_failure->get()};
    if (now.connected) now.reason.clear();
    // Read before the stop is looked at: a feed marks itself disconnected only after the run said stop.
    if (cut_short || async::stop_requested(shutdown)) co_return;
    if (now == written) continue;
    co_await tap->connection(now);
    written = std::move(now);
  }
}

}  // namespace

void start_connection_notes(asio::any_io_executor executor, const feed::SymbolRunState& cells,
                            std::shared_ptr<record::Tap> tap, async::WatchReceiver<bool> shutdown) {
  asio::co_spawn(executor, watch_connection(cells, std::move(tap), std::move(shutdown)), asio::detached);
}

feed::MarkWriter mark_writer(asio::any_io_executor executor, std::shared_ptr<record::Tap> tap) {
  return [executor, tap = std::move(tap)](std::int64_t time_us, std::string label) {
    asio::co_spawn(
        executor,
        [tap, mark = record::Mark{time_us, std::move(label)}]() -> asio::awaitable<void> {
          co_await tap->mark(mark);
        },
        asio::detached);
  };
}

}  // namespace depthwarden::run_notes
