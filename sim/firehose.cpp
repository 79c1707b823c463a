#include <algorithm>
#include <chrono>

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
  co_await c.wait_queue_below(1);  // the last documents handed to the transport
  if (c.closed()) co_return;
  co_await c.report_firehose(sent, start);
}

}  // namespace depthwarden::sim
