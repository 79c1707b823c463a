#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "parts.hpp"

namespace depthwarden::sim {

namespace {

constexpr std::size_t k_firehose_cycle = 4096;  // distinct documents the firehose cycles over
// The firehose tops the outbox up to twice this whenever it falls below: enough for the writer's
// largest gathered write, small enough that a keep-alive waits behind little.
constexpr std::size_t k_firehose_window = 8192;

}  // namespace

asio::awaitable<void> run_firehose(std::shared_ptr<Connection> connection, std::uint64_t total) {
  Connection& c = *connection;
  std::vector<SharedText> cycle;
  for (auto& document :
       c.market()->market.firehose_documents(std::min<std::uint64_t>(total, k_firehose_cycle)))
    cycle.push_back(shared_text(std::move(document)));
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  while (sent < total && !c.closed()) {
    co_await c.wait_queue_below(k_firehose_window);
    for (; sent < total && c.queued() < 2 * k_firehose_window && !c.closed(); ++sent)
      c.deliver(cycle[sent % cycle.size()]);
  }
  co_await c.wait_queue_below(1);  // the last documents written
  if (c.closed()) co_return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
  const std::size_t snapshot_rows = 2 * Market::k_rows_per_side;
  std::cout
      << fmt::format(
             "firehose: sent {} depth documents in {:.3f} s, {:.0f} documents/s, after a snapshot of {} rows",
             sent, seconds, rate, snapshot_rows)
      << std::endl;
  c.hub().event({{"event", "firehose_done"},
                 {"conn", c.id()},
                 {"documents", sent},
                 {"seconds", seconds},
                 {"rate", rate}});
}

}  // namespace depthwarden::sim
