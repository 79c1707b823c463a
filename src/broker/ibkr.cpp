#include "broker/ibkr.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "async/wait.hpp"
#include "broker/codes.hpp"
#include "log/log.hpp"

namespace depthwarden::ibkr {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The logger is looked up on the first call and kept by reference, so later calls cost no lookup.
spdlog::logger& logger() {
  static spdlog::logger& instance = log::logger("depthwarden::ibkr");
  return instance;
}

// The limit handed to next_batch. The stop check and the receive time are per batch, so a larger
// value means fewer checks and more records with the same time.
constexpr std::size_t k_batch = 256;

// Completes once shutdown reads true or its sender is gone; the stop side of a `||` race.
asio::awaitable<void> until_stop(async::WatchReceiver<bool>& shutdown) {
  while (!async::stop_requested(shutdown)) co_await shutdown.changed();
}

// Serves the log and, through last_error in run_depth, the reason shown on the screen.
std::string error_text(const tws::Message& message) {
  return "TWS error " + std::to_string(message.code) + ": " + log::escape(message.text);
}

// The common shape of the three streaming tasks: `handle_batch` turns messages into records.
struct StreamTexts {
  // Each text is a format string with one {} for the symbol. They are passed through fmt::runtime,
  // so a wrong placeholder is not caught at compile time.
  const char* active;
  const char* ended;
  const char* receiver_dropped;
};

// The records a batch of messages gave (from `first` on) carry the batch's receive time, read once
// (volume records carry no market time).
template <class T>
void stamp_received(std::vector<T>& records, std::size_t first) {
  // For volume records the body is discarded at compile time, so that type needs no time_us
  // member.
  if constexpr (!std::is_same_v<T, feed::RtVolumeUpdate>) {
    // A batch of nothing but notices or errors may give no record; the clock is then not read.
    if (first == records.size()) return;
    const std::int64_t now = feed::receive_time_us();
    for (std::size_t i = first; i < records.size(); ++i) records[i].time_us = now;
  }
}

std::int64_t steady_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Moves one stream's messages, turned into records, to the run's channel until the stream ends, the
// receiver leaves or the run stops; counts them, and the time of the latest data, into `health` (once
// per batch). The stop is looked at between batches; a wait is ended by the cancellation that
// stream_loop's race delivers.
template <class T, class Handle>
asio::awaitable<void> pump(tws::Stream& stream, async::Sender<T>& sender,
                           async::WatchReceiver<bool>& shutdown, const std::string& symbol,
                           const StreamTexts& texts, Handle& handle_batch, feed::FeedHealth& health) {
  std::vector<tws::Message> batch;
  std::vector<T> records;
  while (!async::stop_requested(shutdown)) {
    batch.clear();
    const std::size_t taken = co_await stream.next_batch(batch, k_batch);
    if (taken == 0) {
      logger().warn(fmt::runtime(texts.ended), symbol);
      co_return;
    }
    health.documents.fetch_add(taken, std::memory_order_relaxed);
    const std::size_t before = records.size();
    handle_batch(batch, records);
    if (records.size() > before) health.last_data_steady_us.store(steady_now_us(), std::memory_order_relaxed);
    stamp_received(records, before);
    if (records.empty() || async::stop_requested(shutdown)) continue;
    if (!co_await sender.send_batch(records)) {
      logger().debug(fmt::runtime(texts.receiver_dropped), symbol);
      co_return;
    }
  }
}

// What a stream listens for besides its data: the link asking for a new request.
struct Asks {
  async::WatchReceiver<std::uint64_t> resubscribe;
  std::optional<async::WatchReceiver<std::uint64_t>> resync;  // depth only
};

// Completes when `signal` changes; never once its sender is gone.
asio::awaitable<void> next_change(async::WatchReceiver<std::uint64_t>& signal) {
  const bool changed = co_await signal.changed();
  if (changed) co_return;
  co_await async::wait_forever();
}

asio::awaitable<Link::Ask> asked(Asks& asks) {
  if (!asks.resync) {
    co_await next_change(asks.resubscribe);
    co_return Link::Ask::Resubscribe;
  }
  auto which = co_await (next_change(asks.resubscribe) || next_change(*asks.resync));
  co_return which.index() == 0 ? Link::Ask::Resubscribe : Link::Ask::Resync;
}

// How one request's loop ended: the run's stop, the link asking for a new request, or else the stream
// (or its receiver) ended.
struct LoopEnd {
  bool stopped = false;
  std::optional<Link::Ask> asked;
};

// Runs the loop of one request; returns when the stream ended, the receiver left, the run stopped or
// the link asked for a new request. One race per request, not per wait: a race per batch cost a
// parallel group and a thrown cancellation for every batch of the busiest stream.
template <class T, class Handle>
asio::awaitable<LoopEnd> stream_loop(tws::Stream& stream, async::Sender<T>& sender,
                                     async::WatchReceiver<bool>& shutdown, const std::string& symbol,
                                     const StreamTexts& texts, Handle& handle_batch, Link& link, Asks& asks) {
  logger().info(fmt::runtime(texts.active), symbol);
  if (async::stop_requested(shutdown)) co_return LoopEnd{true, {}};
  auto end =
      co_await (until_stop(shutdown) ||
                pump(stream, sender, shutdown, symbol, texts, handle_batch, link.health()) || asked(asks));
  if (end.index() == 2) co_return LoopEnd{false, std::get<2>(end)};
  co_return LoopEnd{end.index() == 0 || async::stop_requested(shutdown), {}};
}

// An exception that ends the task arrives here as a pointer and is rethrown only to read its text
// for the log. `what` is kept as a bare pointer until the task ends, so it must be a string
// literal or live as long.
void spawn_guarded(asio::any_io_executor executor, asio::awaitable<void> task, const char* what) {
  asio::co_spawn(executor, std::move(task), [what](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logger().error("{} task failed: {}", what, e.what());
    }
  });
}

// Opens one stream of the symbol: a fresh request id, the request and its cancellation built for it.
// nullopt, logged with `what` the stream is, when the connection has already ended.
template <class Request, class Cancel>
std::optional<tws::Stream> open_symbol_stream(const Handle& handle, const std::string& symbol,
                                              std::string_view what, Request request, Cancel cancel) {
  const tws::StockContract contract{symbol};
  // The id is drawn first because the request and its cancellation must carry the same one; the
  // cancel then names exactly this request.
  const std::int32_t req_id = handle->next_request_id();
  if (!handle->is_open()) {
    logger().error("Failed to subscribe to {} for {}: {}", what, symbol, "the TWS connection has ended");
    return std::nullopt;
  }
  return handle->open_stream(req_id, request(req_id, contract), cancel(req_id));
}

// The line each stream logs when it is asked for, before its request goes out.
void log_subscribing_depth(const std::string& symbol, std::int32_t rows) {
  logger().info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
}
void log_subscribing_trades(const std::string& symbol) {
  logger().info("Subscribing to tick-by-tick trades for {}", symbol);
}
void log_subscribing_rtvolume(const std::string& symbol) {
  logger().info("Subscribing to RT Volume for {}", symbol);
}

// Why a stream is asked for again on the same connection.
const char* asked_why(std::optional<Link::Ask> asked) {
  if (!asked) return "TWS halted it";
  return *asked == Link::Ask::Resync ? "resync" : "TWS lost its data";
}

// One depth request: what it borrows lives as long as the request runs.
struct DepthJob {
  Handle handle;
  std::string symbol;
  std::int32_t rows;
  async::Sender<book::DepthUpdate>& sender;
  async::WatchReceiver<bool> shutdown;
  std::shared_ptr<Link> link;
  bool new_book;
  // Depth that ended waits for the link to ask for it again (the run's only connection: nobody else
  // asks); otherwise the caller asks again.
  bool wait_after_end;
};

// Why the depth stream is over, for the screen: TWS's error when it ended the request, else why the
// connection ended.
std::string depth_end_reason(const std::string& last_error, const tws::Connection& connection) {
  // TWS's own error is the more exact reason, so it wins. run_depth passes an empty one when the
  // stream could not be opened, and the connection's reason is used.
  if (!last_error.empty()) return last_error;
  const std::string ended = connection.end_reason();
  return ended.empty() ? std::string("the market depth stream ended") : "TWS connection ended: " + ended;
}

// The rows of the depth requests as the book takes them, and what TWS said about the latest request.
class DepthRows {
 public:
  DepthRows(const std::string& symbol, std::int32_t rows, Link& link, bool new_book)
      : symbol_(symbol), rows_(rows), lists_(rows), link_(link), new_book_(new_book) {}

  // A new request follows: its rows replace the book.
  void new_request() {
    lists_ = RowLists(rows_);
    new_book_ = true;
    rows_seen_ = false;
    last_error_.clear();
    last_code_ = 0;
  }

  void take(std::vector<tws::Message>& batch, std::vector<book::DepthUpdate>& out) {
    for (auto& message : batch) {
      if (message.kind == tws::Message::Kind::Depth) {
        take_row(message, out);
      } else if (message.kind == tws::Message::Kind::Error) {
        take_error(message, out);
      }
    }
  }

  // The error that ended the request (for the screen) and its code; empty and 0 while none did.
  const std::string& last_error() const { return last_error_; }
  std::int32_t last_code() const { return last_code_; }

 private:
  void take_row(const tws::Message& message, std::vector<book::DepthUpdate>& out) {
    // This request's rows replace an earlier request's: the book is emptied right before the first.
    if (new_book_) {
      new_book_ = false;
      out.emplace_back().operation = book::DepthOperation::Clear;
    }
    // Rows flow: live again (a request after a refused one starts out not live).
    if (!rows_seen_) {
      rows_seen_ = true;
      link_.depth_flowing();
    }
    row_.position = message.position;
    row_.market_maker = screen_text(message.market_maker);
    row_.operation = message.operation;
    row_.side = message.side;
    row_.price = message.price;
    row_.size = message.size;
    lists_.apply(convert_depth_l2(row_), out);
  }

  void take_error(const tws::Message& message, std::vector<book::DepthUpdate>& out) {
    link_.depth_code(message.code, message.text);
    if (message.code == 317) {
      logger().warn("Depth reset for {}: {}", symbol_, error_text(message));
      lists_.reset(out);
    } else if (tws::is_notice_code(message.code)) {
      logger().warn("Depth notice for {}: {}", symbol_, log::escape(message.text));
    } else {
      last_error_ = error_text(message);
      last_code_ = message.code;
      logger().warn("Depth error for {}: {}", symbol_, last_error_);
    }
  }

  const std::string& symbol_;
  std::int32_t rows_;
  RowLists lists_;
  Link& link_;
  L2Row row_;
  bool new_book_;
  bool rows_seen_ = false;
  std::string last_error_;
  std::int32_t last_code_ = 0;
};

// Depth requests, one after another on the same channel while the link asks for new ones (and after TWS
// halted one; on the run's only connection, also after depth ended); the link hears of the end however
// the task ends.
asio::awaitable<void> run_depth(DepthJob task) {
  struct EndDepth {
    Link& link;
    std::optional<std::string> reason;  // none: the run's stop (or a failure) ended it
    ~EndDepth() { link.depth_ended(std::move(reason)); }
  } end{*task.link, std::nullopt};
  DepthRows rows(task.symbol, task.rows, *task.link, task.new_book);
  auto take = [&rows](std::vector<tws::Message>& batch, std::vector<book::DepthUpdate>& out) {
    rows.take(batch, out);
  };
  Asks asks{task.link->resubscribes(), task.link->resyncs()};
  const StreamTexts texts{"Market depth subscription active for {}", "Market depth stream ended for {}",
                          "Depth receiver dropped for {}"};
  for (;;) {
    auto opened = open_symbol_stream(
        task.handle, task.symbol, "market depth",
        [&](std::int32_t id, const tws::StockContract& contract) {
          return tws::encode_market_depth(id, contract, task.rows);
        },
        tws::encode_cancel_market_depth);
    if (!opened) {
      end.reason = depth_end_reason({}, *task.handle);
      co_return;
    }
    const LoopEnd loop =
        co_await stream_loop(*opened, task.sender, task.shutdown, task.symbol, texts, take, *task.link, asks);
    if (loop.stopped || async::stop_requested(task.shutdown)) co_return;
    std::optional<Link::Ask> why = loop.asked;
    const bool halted = rows.last_code() == k_depth_halted && task.handle->is_open();
    if (!why && !halted) {
      end.reason = depth_end_reason(rows.last_error(), *task.handle);
      if (!task.wait_after_end) co_return;
      task.link->depth_ended(end.reason);
      auto woken = co_await (until_stop(task.shutdown) || asked(asks));
      if (woken.index() == 0 || !task.handle->is_open()) co_return;
      why = std::get<1>(woken);
    }
    opened->close();  // the cancel goes out before the new request
    if (why == Link::Ask::Resync) task.link->health().resyncs.fetch_add(1, std::memory_order_relaxed);
    logger().info("Asking for market depth for {} again ({}): a new book", task.symbol, asked_why(why));
    rows.new_request();
    log_subscribing_depth(task.symbol, task.rows);
  }
}

template <class T>
struct StreamJob {
  Handle handle;
  std::string symbol;
  async::Sender<T>& sender;
  async::WatchReceiver<bool> shutdown;
  std::shared_ptr<Link> link;
  const tz::TimeZone* zone = &tz::TimeZone::utc();  // of the trades' times
};

// Requests of a trades or RT Volume stream, one after another on the same channel while the link asks
// for new ones (TWS lost its data).
template <class T, class Request, class Cancel, class Take>
asio::awaitable<void> run_resubscribing(StreamJob<T>& task, std::string_view what, Request request,
                                        Cancel cancel, const StreamTexts& texts, Take& take,
                                        void (*announce)(const std::string&)) {
  Asks asks{task.link->resubscribes(), std::nullopt};
  for (;;) {
    auto opened = open_symbol_stream(task.handle, task.symbol, what, request, cancel);
    if (!opened) co_return;
    const LoopEnd loop =
        co_await stream_loop(*opened, task.sender, task.shutdown, task.symbol, texts, take, *task.link, asks);
    if (!loop.asked) co_return;
    opened->close();
    logger().info("Asking for {} for {} again ({})", what, task.symbol, asked_why(loop.asked));
    announce(task.symbol);
  }
}

asio::awaitable<void> run_trades(StreamJob<feed::TradeUpdate> task) {
  const std::string& symbol = task.symbol;
  auto take = [&](std::vector<tws::Message>& batch, std::vector<feed::TradeUpdate>& out) {
    for (auto& message : batch) {
      if (message.kind == tws::Message::Kind::Trade) {
        auto trade = convert_trade(message.time, message.exchange, message.price, message.size, *task.zone);
        if (trade) {
          out.push_back(std::move(*trade));
        } else {
          logger().debug("Trade refused for {}: price {}, size {}", symbol, message.price, message.size);
        }
      } else if (message.kind == tws::Message::Kind::Error) {
        logger().warn("Trade tick error for {}: {}", symbol, error_text(message));
      }
    }
  };
  const StreamTexts texts{"Trade tick subscription active for {}", "Trade tick stream ended for {}",
                          "Trade receiver dropped for {}"};
  co_await run_resubscribing(task, "trades", tws::encode_tick_by_tick_last, tws::encode_cancel_tick_by_tick,
                             texts, take, log_subscribing_trades);
}

asio::awaitable<void> run_rtvolume(StreamJob<feed::RtVolumeUpdate> task) {
  const std::string& symbol = task.symbol;
  // Each TWS tick carries one of the two values; every record carries the latest of both, so the
  // screen never shows a 0 that only means "not in this tick".
  feed::RtVolumeUpdate latest;
  auto take = [&](std::vector<tws::Message>& batch, std::vector<feed::RtVolumeUpdate>& out) {
    for (auto& message : batch) {
      if (message.kind == tws::Message::Kind::TickSize && message.tick_type == tws::k_tick_day_volume) {
        latest.total_volume = message.size;
        out.push_back(latest);
      } else if (message.kind == tws::Message::Kind::TickString &&
                 message.tick_type == tws::k_tick_rt_volume) {
        const auto vwap = parse_rtvolume_vwap(message.text);
        if (!vwap) continue;
        latest.vwap = *vwap;
        out.push_back(latest);
      } else if (message.kind == tws::Message::Kind::Error && !tws::is_notice_code(message.code)) {
        logger().warn("RT Volume tick error for {}: {}", symbol, error_text(message));
      }
    }
  };
  const StreamTexts texts{"RT Volume subscription active for {}", "RT Volume stream ended for {}",
                          "RtVolume receiver dropped for {}"};
  const auto request = [](std::int32_t id, const tws::StockContract& contract) {
    return tws::encode_market_data(id, contract, "233");
  };
  co_await run_resubscribing(task, "RT Volume", request, tws::encode_cancel_market_data, texts, take,
                             log_subscribing_rtvolume);
}

// A task of the run's only connection: it owns its channel's sending end, so its end closes the
// channel.
asio::awaitable<void> own_depth(Handle handle, std::string symbol, std::int32_t rows,
                                async::Sender<book::DepthUpdate> sender, async::WatchReceiver<bool> shutdown,
                                std::shared_ptr<Link> link, bool wait_after_end) {
  DepthJob job{std::move(handle),   std::move(symbol), rows,  sender,
               std::move(shutdown), std::move(link),   false, wait_after_end};
  co_await run_depth(std::move(job));
}

template <class T>
asio::awaitable<void> own_stream(asio::awaitable<void> (*run)(StreamJob<T>), Handle handle,
                                 std::string symbol, async::Sender<T> sender,
                                 async::WatchReceiver<bool> shutdown, std::shared_ptr<Link> link,
                                 const tz::TimeZone& zone = tz::TimeZone::utc()) {
  StreamJob<T> job{std::move(handle), std::move(symbol), sender, std::move(shutdown), std::move(link), &zone};
  co_await run(std::move(job));
}

// A request into a channel its caller keeps: announced now, run when awaited.
template <class T>
asio::awaitable<void> borrowing_stream(asio::awaitable<void> (*run)(StreamJob<T>),
                                       void (*announce)(const std::string&), Handle handle,
                                       std::string symbol, async::Sender<T>& sender,
                                       async::WatchReceiver<bool> shutdown, std::shared_ptr<Link> link,
                                       const tz::TimeZone& zone = tz::TimeZone::utc()) {
  announce(symbol);
  StreamJob<T> job{std::move(handle), std::move(symbol), sender, std::move(shutdown), std::move(link), &zone};
  return run(std::move(job));
}

// Every id tried was taken: the error names the range, with the last attempt's TWS error as its cause.
[[noreturn]] void throw_ids_in_use(std::int32_t first, std::int32_t last, const std::string& last_error) {
  // throw_with_nested takes the exception being handled as the cause, so the text is thrown and
  // caught first to make it one.
  try {
    throw std::runtime_error(last_error);
  } catch (const std::runtime_error&) {
    // One id is named alone, as when the first tried is already the largest; otherwise 7 to 9
    // reads "client ids 7–9 are in use".
    std::throw_with_nested(std::runtime_error(first == last
                                                  ? fmt::format("client id {} is in use", first)
                                                  : fmt::format("client ids {}–{} are in use", first, last)));
  }
}

}  // namespace

// Judged by the text, which is all that connect keeps of an exception. The search is by substring
// and case-sensitive. "early eof" counts as well, so a connection that fails with that text leads
// to the next id.
bool is_client_id_in_use(const std::string& error_text) {
  return error_text.find("326") != std::string::npos ||
         error_text.find("already in use") != std::string::npos ||
         error_text.find("early eof") != std::string::npos;
}

// Tries client_id, then the ids above it one by one, up to k_max_connect_attempts in all. Only an
// id in use leads to another try; other errors are thrown at once with their text.
asio::awaitable<Handle> connect(asio::any_io_executor executor, std::string host, std::uint16_t port,
                                std::int32_t client_id) {
  const std::string address = log::host_port(host, port);
  for (int attempt = 0;; ++attempt) {
    // Ids past the top of the range wrap as TWS's own 32-bit ids would not; stop there instead.
    const std::int32_t id = static_cast<std::int32_t>(static_cast<std::int64_t>(client_id) + attempt);
    // Attempts count from 0 and the text from 1, so the second try reads "retry 2/" and the limit.
    const std::string suffix =
        attempt == 0 ? std::string() : fmt::format(", retry {}/{}", attempt + 1, k_max_connect_attempts);
    logger().info("Connecting to IBKR at {} (client_id={}{})", address, id, suffix);
    std::string error;
    try {
      // The executor and host are copied, not moved, because another attempt may need them.
      Handle handle = co_await tws::Connection::connect(executor, host, port, id);
      if (attempt == 0) {
        logger().info("Connected to IBKR at {}", address);
      } else {
        logger().warn("Connected with alternate client_id={} (original {} was in use)", id, client_id);
      }
      co_return handle;
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Stopping at the largest id keeps the sum above and id + 1 below within 32 bits: from
    // 2147483646 at most two ids are tried.
    const bool last = attempt + 1 >= k_max_connect_attempts || id == std::numeric_limits<std::int32_t>::max();
    // Checked before `last`, so a different error on the final attempt is reported as itself and
    // not as ids in use.
    if (!is_client_id_in_use(error)) throw std::runtime_error(error);
    if (last) throw_ids_in_use(client_id, id, error);
    logger().warn("Client ID {} in use, trying {}", id, id + 1);
  }
}

DepthFeed subscribe_depth(Handle handle, std::string symbol, std::int32_t rows,
                          async::WatchReceiver<bool> shutdown, std::shared_ptr<Link> link) {
  // A link of the caller's may ask for depth again after it ended; one of its own never does.
  const bool asked_again = link != nullptr;
  if (!link) link = Link::standalone();
  auto [sender, receiver] = async::make_channel<book::DepthUpdate>(feed::k_depth_capacity);
  log_subscribing_depth(symbol, rows);
  auto executor = handle->executor();
  DepthFeed feed{std::move(receiver), link->connected(), link->failure(), link};
  spawn_guarded(executor,
                own_depth(std::move(handle), std::move(symbol), rows, std::move(sender), std::move(shutdown),
                          std::move(link), asked_again),
                "Depth");
  return feed;
}

async::Receiver<feed::TradeUpdate> subscribe_trades(Handle handle, std::string symbol,
                                                    async::WatchReceiver<bool> shutdown,
                                                    std::shared_ptr<Link> link, const tz::TimeZone& zone) {
  if (!link) link = Link::standalone();
  auto [sender, receiver] = async::make_channel<feed::TradeUpdate>(feed::k_trades_capacity);
  log_subscribing_trades(symbol);
  auto executor = handle->executor();
  spawn_guarded(executor,
                own_stream(run_trades, std::move(handle), std::move(symbol), std::move(sender),
                           std::move(shutdown), std::move(link), zone),
                "Trade tick");
  return std::move(receiver);
}

async::Receiver<feed::RtVolumeUpdate> subscribe_rtvolume(Handle handle, std::string symbol,
                                                         async::WatchReceiver<bool> shutdown,
                                                         std::shared_ptr<Link> link) {
  if (!link) link = Link::standalone();
  auto [sender, receiver] = async::make_channel<feed::RtVolumeUpdate>(feed::k_rt_volume_capacity);
  log_subscribing_rtvolume(symbol);
  auto executor = handle->executor();
  spawn_guarded(executor,
                own_stream(run_rtvolume, std::move(handle), std::move(symbol), std::move(sender),
                           std::move(shutdown), std::move(link)),
                "RT Volume");
  return std::move(receiver);
}

asio::awaitable<void> depth_stream(Handle handle, std::string symbol, std::int32_t rows,
                                   async::Sender<book::DepthUpdate>& sender,
                                   async::WatchReceiver<bool> shutdown, std::shared_ptr<Link> link,
                                   bool new_book) {
  log_subscribing_depth(symbol, rows);
  DepthJob job{std::move(handle),   std::move(symbol), rows,     sender,
               std::move(shutdown), std::move(link),   new_book, false};
  return run_depth(std::move(job));
}

asio::awaitable<void> trades_stream(Handle handle, std::string symbol,
                                    async::Sender<feed::TradeUpdate>& sender,
                                    async::WatchReceiver<bool> shutdown, std::shared_ptr<Link> link,
                                    const tz::TimeZone& zone) {
  return borrowing_stream(run_trades, log_subscribing_trades, std::move(handle), std::move(symbol), sender,
                          std::move(shutdown), std::move(link), zone);
}

asio::awaitable<void> rtvolume_stream(Handle handle, std::string symbol,
                                      async::Sender<feed::RtVolumeUpdate>& sender,
                                      async::WatchReceiver<bool> shutdown, std::shared_ptr<Link> link) {
  return borrowing_stream(run_rtvolume, log_subscribing_rtvolume, std::move(handle), std::move(symbol),
                          sender, std::move(shutdown), std::move(link));
}

// A failed request and an empty answer both give nullopt with a warning, so the caller can go on
// without the company's details.
asio::awaitable<std::optional<feed::CompanyInfo>> fetch_company_info(Handle handle, std::string symbol) {
  std::vector<tws::Message> records;
  std::string error;
  try {
    const tws::StockContract contract{symbol};
    records = co_await handle->contract_details(contract);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // An exception with an empty text gets past this test, but `records` was then never assigned and
  // the next test returns nullopt.
  if (!error.empty()) {
    logger().warn("Failed to fetch contract details for {}: {}", symbol, error);
    co_return std::nullopt;
  }
  if (records.empty()) {
    logger().warn("No contract details found for {}", symbol);
    co_return std::nullopt;
  }
  // Later records are ignored. The test above is needed because front() on an empty vector is
  // undefined.
  const tws::Message& first = records.front();
  // Filled by position: name, industry, category. The screen gets the text without control
  // characters, while the log line gets the raw text through log::escape.
  feed::CompanyInfo info{screen_text(first.long_name), screen_text(first.industry),
                         screen_text(first.category)};
  logger().info("{}: {} | {} / {}", symbol, log::escape(first.long_name), log::escape(first.industry),
                log::escape(first.category));
  co_return info;
}

}  // namespace depthwarden::ibkr
