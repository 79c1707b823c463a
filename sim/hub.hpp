#pragma once
// What every connection of the simulator shares, on the server's one thread: the options, the
// event lines on stdout, the connection numbering, and the live markets with their subscribers.
// Endpoints of every transport (WebSocket, QUIC, TWS) take their markets and events from here, so
// all viewers of a symbol see one market.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "market.hpp"
#include "options.hpp"

namespace depthwarden::sim {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

inline constexpr auto k_use = asio::as_tuple(asio::use_awaitable);

// One encoded document or text, shared by every connection that sends it.
using SharedText = std::shared_ptr<const std::string>;
SharedText shared_text(std::string text);

// One market document, shared by every subscriber of the market.
using SharedDocument = std::shared_ptr<const Document>;

// Anything that receives a market's documents as they happen: a relay connection of any transport
// or a TWS connection's watch of one symbol.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on_market(const SharedDocument& document) = 0;
};

struct MarketEntry {
  MarketEntry(std::string symbol, std::uint64_t seed, std::chrono::duration<double> wall_every)
      : market(std::move(symbol), seed, wall_every) {}
  Market market;
  std::vector<std::weak_ptr<Subscriber>> subscribers;
  std::deque<SharedDocument> pending;  // documents of the current step not yet out
  bool ticking = false;
};

// The completion handler of the simulator's detached coroutines: a failure is logged, not fatal.
void log_exception(std::exception_ptr error);

class Hub {
 public:
  Hub(asio::io_context& io, const ServerOptions& options) : io_(io), options_(options) {}

  const ServerOptions& options() const { return options_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // One JSON line on stdout when events are on.
  void event(const Json& record);

  int next_connection_id() { return ++connections_; }
  // The index (from 0) of the next connection accepted on the endpoint of this name.
  std::size_t next_endpoint_index(std::string_view endpoint);

  // The index (from 0) of the next live subscription on the endpoint of this name (--gap-after).
  std::size_t next_gap_index(std::string_view endpoint);
  // The index (from 0) of the next fault on the endpoint of this name.
  std::size_t next_fault_index(std::string_view endpoint);
  // One market document gone out to a client of the endpoint (`depth`: a depth document).
  void count_sent(std::string_view endpoint, bool depth);
  // With faults on, the documents each endpoint sent, on stdout (at exit).
  void print_sent() const;

  MarketEntry& market(const std::string& symbol);
  // Adds a live subscriber. Documents of the step in progress go out first, so that the snapshot
  // the new subscriber gets next already includes them.
  void subscribe(MarketEntry& entry, std::weak_ptr<Subscriber> subscriber);
  void unsubscribe(MarketEntry& entry, const Subscriber* subscriber);

 private:
  void broadcast(MarketEntry& entry);
  asio::awaitable<void> tick(MarketEntry& entry);

  asio::io_context& io_;
  const ServerOptions& options_;
  std::map<std::string, std::unique_ptr<MarketEntry>> markets_;
  int connections_ = 0;
  std::map<std::string, std::size_t, std::less<>> endpoint_counts_;
  std::map<std::string, std::size_t, std::less<>> fault_counts_;
  std::map<std::string, std::size_t, std::less<>> gap_counts_;
  struct Sent {
    std::uint64_t documents = 0;
    std::uint64_t depth = 0;
  };
  std::map<std::string, Sent, std::less<>> sent_;
};

}  // namespace depthwarden::sim
