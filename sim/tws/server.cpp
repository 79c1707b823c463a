/*
 * Accepts loopback connections and speaks the TWS side of the protocol on each, one Session per
 * socket. A session must pass the handshake before its requests are read; after that it either
 * answers them from the market or plays a script. Market documents reach it through the Watch of
 * their symbol, which updates that symbol's book and totals and then sends whatever the open
 * requests call for. Ordinary messages pass through one queue with a single write in flight, and
 * the firehose takes the socket over for itself. Sessions share the table of connected client ids
 * and the count of completed handshakes.
 */
#include "tws/server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "faults.hpp"
#include "replay_recording.hpp"
#include "tws/book_view.hpp"
#include "tws/wire.hpp"

namespace depthwarden::sim::tws {

namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::uint32_t k_max_frame = 0xFFFFFF;
constexpr std::size_t k_replay_window = 8192;  // messages queued ahead of the socket while replaying
constexpr std::size_t k_write_batch_bytes = 256 * 1024;  // a gathered write stops growing here

// Common to the sessions of one endpoint, which hold it by reference. An id stays in connected_ids
// from its accepted handshake until its read loop ends; sessions counts completed handshakes only
// and picks each connection's script.
struct Shared {
  Hub& hub;
  Options options;
  std::set<std::int32_t> connected_ids;
  std::size_t sessions = 0;
};

// Takes the event by value, so the endpoint name is added to a copy. The flush lets a process
// reading the output see each line as it happens.
void print_event(const Shared& shared, nlohmann::json event) {
  if (!shared.hub.options().events) return;
  event["endpoint"] = "tws";
  std::cout << event.dump() << '\n' << std::flush;
}

class Session;

// One symbol a connection asked about: its requests and what the client holds of it, fed by the
// symbol's market (or its section of the recording).
struct Watch : Subscriber {
  Watch(std::weak_ptr<Session> s, std::string name) : session(std::move(s)), symbol(std::move(name)) {}
  void on_market(const SharedDocument& document) override;

  // Weak because the session owns its watches; a strong pointer back would keep both alive
  // forever.
  std::weak_ptr<Session> session;
  std::string symbol;
  MarketEntry* market = nullptr;
  BookView book;
  // In the three request ids, zero means that no such request is open. There is one of each per
  // symbol, so a newer request of the same kind replaces the older id.
  std::int32_t depth_req = 0;
  std::int32_t trades_req = 0;
  std::int32_t data_req = 0;
  // Counts the depth updates sent live, which decide when the periodic reset is due; snapshots do
  // not count.
  std::size_t depth_events = 0;
  double volume = 0;
  // Sum of price times size, kept beside volume so that the average price is notional / volume at
  // any trade.
  double notional = 0;
  std::size_t trades = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // wake_ asks socket_ for its executor, because the parameter has been moved from by then. This
  // relies on socket_ being declared before wake_.
  Session(tcp::socket socket, Shared& shared)
      : socket_(std::move(socket)), shared_(shared), wake_(socket_.get_executor()) {}

  // Lives as long as the connection's read loop. Whatever ends that loop, or a failed handshake,
  // leads to close(), which also stops the coroutines spawned here.
  asio::awaitable<void> run() {
    auto self = shared_from_this();
    const bool ready = co_await handshake();
    if (ready) {
      const std::size_t index = shared_.sessions++;
      if (!shared_.options.script.empty()) {
        // Connections beyond the last script repeat it: with two scripts, the first four
        // connections get scripts 0, 1, 1 and 1.
        const auto& script = shared_.options.script[std::min(index, shared_.options.script.size() - 1)];
        asio::co_spawn(socket_.get_executor(), play(script), asio::detached);
      } else {
        asio::co_spawn(socket_.get_executor(), run_faults(), asio::detached);
        if (!shared_.options.codes.empty())
          asio::co_spawn(socket_.get_executor(), play_codes(), asio::detached);
      }
      co_await read_requests();
      // Done only after a successful handshake, so a client refused for a duplicate id does not
      // free the id of the connection that holds it.
      shared_.connected_ids.erase(client_id_);
      print_event(shared_, {{"event", "closed"}, {"client_id", client_id_}});
    }
    close();
  }

  // A document of a watched symbol's market or recording.
  // `recorded_us`: a recording's time of the document (none for the live market, which is now).
  void on_facts(Watch& w, const DocumentFacts& facts,
                std::optional<std::int64_t> recorded_us = std::nullopt) {
    // The book takes every update even when nothing may be sent, so a later sync() starts from
    // current data. With the firehose on, live rows are held back as well.
    const bool sends_depth = w.depth_req != 0 && shared_.options.firehose == 0 && !paused();
    if (const auto* depth = std::get_if<DepthDoc>(&facts)) {
      w.book.apply(*depth);
      if (sends_depth) {
        send_rows(w, w.book.sync());
        count_depth_event(w);
      }
    } else if (const auto* snapshot = std::get_if<SnapshotDoc>(&facts)) {
      w.book.reset(*snapshot);
      if (sends_depth) send_rows(w, w.book.sync());
    } else if (const auto* trade = std::get_if<TradeDoc>(&facts)) {
      on_trade(w, *trade, recorded_us);
    } else if (const auto* volume = std::get_if<RtVolumeDoc>(&facts)) {
      // The feed's totals replace the ones summed from trades. A VWAP of 10.5 over 2000 shares
      // sets notional to 21000, and the next trades add to that.
      w.volume = volume->total_volume;
      w.notional = volume->vwap * volume->total_volume;
    }
  }

 private:
  // --- socket -------------------------------------------------------------------------------------
  asio::awaitable<std::optional<std::string>> read_frame() {
    std::array<unsigned char, 4> head{};
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(head), k_use);
    if (ec) co_return std::nullopt;
    // Big-endian, so the bytes 0, 0, 1, 2 mean 258. Each byte that is shifted is widened to
    // unsigned first, which keeps a high first byte from shifting into a sign bit.
    const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                 (std::uint32_t{head[2]} << 8) | head[3];
    // Checked before the allocation, so a bad length cannot ask for up to 4 GB.
    if (length > k_max_frame) co_return std::nullopt;
    std::string payload(length, '\0');
    auto [ec2, n2] = co_await asio::async_read(socket_, asio::buffer(payload), k_use);
    if (ec2) co_return std::nullopt;
    co_return payload;
  }

  // Queues without waiting. It starts a write only when none is running and the firehose does not
  // hold the socket; otherwise the running write's handler, or the end of the firehose, picks the
  // message up. After close() messages are dropped.
  void send(std::string bytes) {
    if (closed_) return;
    queue_.push_back(std::move(bytes));
    if (!writing_ && !exclusive_) write_next();
  }

  // Everything queued goes out in one write (up to a size): one syscall per message held a live market's
  // messages seconds behind on a busy machine.
  void write_next() {
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    batch_.clear();
    // The size is tested before a message is added, so a batch can pass the limit by part of its
    // last message, and a message larger than the limit still goes out.
    while (!queue_.empty() && batch_.size() < k_write_batch_bytes) {
      batch_ += queue_.front();
      queue_.pop_front();
    }
    // The write reads from batch_, which must not change until the handler runs; the captured self
    // keeps it alive. Asio never calls the handler from inside this call, so loops over watches_
    // can send without close() clearing the map under them.
    asio::async_write(socket_, asio::buffer(batch_),
                      [self = shared_from_this()](auto ec, std::size_t) {
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->write_next();
                      });
  }

  // May be called repeatedly; only the first call acts. Closing the socket makes pending reads and
  // writes finish with an error, which unwinds the coroutines waiting on them.
  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // Wakes a script waiting for a request, which then sees closed_ and stops.
    wake_.cancel();
    for (auto& [symbol, watch] : watches_) {
      // Must come before the clear, which may destroy the watch whose pointer is passed here.
      if (watch->market) shared_.hub.unsubscribe(*watch->market, watch.get());
    }
    watches_.clear();
  }

  // --- faults (faults.hpp) ----------------------------------------------------------------------------
  asio::awaitable<void> run_faults() {
    // The lambdas below capture only this, so the coroutine's frame has to hold the session until
    // the cycle ends.
    auto self = shared_from_this();
    co_await cycle_faults(
        shared_.hub, "tws", client_id_, k_tws_faults, [this](auto period) { return sleep(period); },
        [this] { return closed_; }, [this](Fault fault) { return apply_fault(fault); });
  }

  asio::awaitable<void> apply_fault(Fault fault) {
    if (fault == Fault::Hangup) {
      close();
    } else if (fault == Fault::StreamError) {
      // TWS ends the request with the error: nothing more goes out for it.
      for (auto& [symbol, w] : watches_) {
        if (w->depth_req == 0) continue;
        send(err_msg(w->depth_req, 322, "Error processing request: market depth ended by a fault"));
        // Cleared after the error is built, since the message carries the id. Trades and market
        // data of the symbol go on.
        w->depth_req = 0;
      }
    }
    co_return;
  }

  // close() does not cancel this timer, so a sleeper wakes at its full time and the code after it
  // has to look at closed_ again.
  asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(socket_.get_executor(), d);
    co_await timer.async_wait(k_use);
  }

  // --- handshake ------------------------------------------------------------------------------------
  asio::awaitable<bool> handshake() {
    std::array<char, 4> prefix{};
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(prefix), k_use);
    // The length 4 is given explicitly because the literal ends in a NUL that belongs to the
    // prefix; without it the view would hold three characters and never match.
    if (ec || std::string_view(prefix.data(), 4) != std::string_view("API\0", 4)) co_return false;
    const auto offer = co_await read_frame();
    if (!offer) co_return false;
    const auto offered = offered_max_version(*offer);
    if (!offered) co_return false;
    // The lower of the two maxima wins: an offer up to 200 against 187 gives 187, an offer up to
    // 176 gives 176.
    version_ = std::min(*offered, shared_.options.server_version);
    send(frame({std::to_string(version_), "20261217 09:30:00 Greenwich Mean Time"}));
    const auto start = co_await read_frame();
    if (!start) co_return false;
    const auto fields = split_fields(*start);
    if (fields.size() < 3 || fields[0] != "71") co_return false;
    // Text that is not a number becomes client id 0.
    client_id_ = std::atoi(fields[2].c_str());
    const auto& in_use = shared_.options.ids_in_use;
    if (std::find(in_use.begin(), in_use.end(), client_id_) != in_use.end() ||
        shared_.connected_ids.count(client_id_) > 0) {
      print_event(shared_, {{"event", "refused"}, {"client_id", client_id_}});
      send(err_msg(-1, 326,
                   "Unable to connect as the client id is already in use. Retry with a unique client id."));
      // send() has only queued the refusal. The pause gives it time to leave before run() closes
      // the socket.
      co_await sleep(200ms);
      co_return false;
    }
    // Nothing suspends between the lookup above and this insert, so two connections on the hub's
    // thread cannot both claim one id.
    shared_.connected_ids.insert(client_id_);
    print_event(shared_, {{"event", "connected"}, {"client_id", client_id_}, {"version", version_}});
    send(managed_accounts("DU1234567,"));
    send(next_valid_id(1));
    send(err_msg(-1, 2104, "Market data farm connection is OK:usfarm"));
    send(err_msg(-1, 2106, "HMDS data farm connection is OK:ushmds"));
    send(err_msg(-1, 2158, "Sec-def data farm connection is OK:secdefnj"));
    co_return true;
  }

  // --- requests -------------------------------------------------------------------------------------
  asio::awaitable<void> read_requests() {
    for (;;) {
      const auto payload = co_await read_frame();
      if (!payload) co_return;
      const auto request = parse_request(*payload);
      if (!request) continue;
      print_event(shared_, {{"event", "request"}, {"id", request->id}, {"req_id", request->req_id}});
      if (!shared_.options.script.empty()) {
        // In scripted mode a request is only noted for the script to wait on or refer to; nothing
        // answers it automatically.
        remember(*request);
        continue;
      }
      handle(*request);
    }
  }

  // Keeps the latest request id under the name that scripts use for its kind. Other requests,
  // cancels included, leave no trace.
  void remember(const Request& request) {
    const char* kind = request.id == 10   ? "depth"
                       : request.id == 97 ? "trades"
                       : request.id == 1  ? "market_data"
                       : request.id == 9  ? "contract_data"
                                          : nullptr;
    if (!kind) return;
    requests_[kind] = request.req_id;
    wake_.cancel();
  }

  // The symbol's watch, fed from the first request on by the market every endpoint shares (or by
  // the recording being served).
  Watch& watch(const std::string& symbol) {
    // The first lookup creates an empty entry that is filled below; later requests for the symbol
    // share that watch with its book and totals.
    auto& w = watches_[symbol];
    if (w) return *w;
    w = std::make_shared<Watch>(weak_from_this(), symbol);
    w->market = &shared_.hub.market(symbol);
    if (const auto& recording = shared_.hub.options().replay) {
      // The coroutine gets its own shared pointer, so the watch outlives the clear in close(). A
      // replayed watch is not subscribed to the live market, and its book fills from the recording
      // alone.
      asio::co_spawn(socket_.get_executor(), replay(w, recording), asio::detached);
      return *w;
    }
    const Market& market = w->market->market;
    // Book and totals are copied from the market just before subscribing, with no suspension
    // between, so the updates that follow continue from this state.
    w->book.reset(market.book());
    w->volume = market.total_volume();
    w->notional = market.vwap() * market.total_volume();
    shared_.hub.subscribe(*w->market, std::weak_ptr<Subscriber>(w));
    return *w;
  }

  void handle(const Request& r) {
    switch (r.id) {
      case 9: {
        const auto profile = company_profile(r.symbol);
        send(contract_data(
            version_, r.req_id,
            ContractRecord{r.symbol, profile.long_name, profile.industry, profile.category, 265598}));
        send(contract_data_end(r.req_id));
        return;
      }
      case 10: {
        // Tested ahead of deny_depth and used up by one request, so the following request is
        // judged by the normal rules.
        if (refuse_next_depth_) {
          refuse_next_depth_ = false;
          send(err_msg(r.req_id, 309, std::string(code_text(309))));
          return;
        }
        if (shared_.options.deny_depth) {
          send(err_msg(r.req_id, 354,
                       "Requested market data is not subscribed.Delayed market data is not available.NASDAQ "
                       "TotalView/DEEP"));
          return;
        }
        if (!r.smart_depth) {
          send(err_msg(r.req_id, 10092,
                       "Deep market data is not supported for this combination of security "
                       "type/exchange"));
          return;
        }
        Watch& w = watch(r.symbol);
        w.depth_req = r.req_id;
        // Sets the depth per side before the first sync; a request for 0 rows gets 1 and one for
        // 200 gets 50.
        w.book.request(static_cast<std::size_t>(std::clamp(r.rows, 1, 50)));
        send(err_msg(r.req_id, 2152,
                     "Exchanges - Depth: IEX; ARCA; NSDQ; Top: BYX; Need additional market data "
                     "permissions - Depth: DRCTEDGE"));
        // depth_req is already set here, as these rows carry it.
        send_rows(w, w.book.sync());
        if (shared_.options.firehose > 0)
          asio::co_spawn(socket_.get_executor(), firehose(watches_.at(r.symbol)), asio::detached);
        return;
      }
      case 97: {
        if (r.tick_type != "AllLast") {
          send(err_msg(r.req_id, 10189, "Failed to request tick-by-tick data.Invalid tick type"));
          return;
        }
        watch(r.symbol).trades_req = r.req_id;
        return;
      }
      case 1: {
        Watch& w = watch(r.symbol);
        w.data_req = r.req_id;
        send(tick_req_params(r.req_id));
        send(market_data_type(r.req_id, 1));
        send(tick_size(r.req_id, 8, w.volume));
        return;
      }
      case 11:
      case 98:
      case 2:
        cancel(r);
        return;
      default:
        return;
    }
  }

  // Compares the id only with requests of the kind being cancelled. The watch stays and its book
  // keeps following the market, so a later request starts from current data.
  void cancel(const Request& r) {
    for (auto& [symbol, w] : watches_) {
      if (r.id == 11 && w->depth_req == r.req_id) {
        w->depth_req = 0;
        return;
      }
      if (r.id == 98 && w->trades_req == r.req_id) {
        w->trades_req = 0;
        return;
      }
      if (r.id == 2 && w->data_req == r.req_id) {
        w->data_req = 0;
        return;
      }
    }
    // Also the answer when the request has already ended: after a depth error zeroed depth_req,
    // the client's own cancel gets 310.
    send(err_msg(r.req_id, r.id == 11 ? 310 : 300,
                 "Can't find EId with tickerId:" + std::to_string(r.req_id)));
  }

  // --- the market, the TWS way ------------------------------------------------------------------------
  void send_rows(const Watch& w, const std::vector<RowChange>& changes) {
    for (const auto& c : changes) {
      send(market_depth_l2(w.depth_req, c.position, c.row.maker, c.operation, c.side, c.row.price, c.row.size));
      shared_.hub.count_sent("tws", true);
    }
  }

  void count_depth_event(Watch& w) {
    const std::size_t every = shared_.options.reset_every;
    // With 500, updates 1 to 499 return here and the 500th goes on to the reset; the whole book
    // must follow the error because the client empties its copy.
    if (every == 0 || ++w.depth_events % every != 0) return;
    send(err_msg(w.depth_req, 317,
                 "Market depth data has been RESET. Please empty deep book contents before applying any new "
                 "entries."));
    send_rows(w, w.book.whole());
  }

  void on_trade(Watch& w, const TradeDoc& trade, std::optional<std::int64_t> recorded_us) {
    const double price = trade.price;
    const auto size = static_cast<double>(trade.size);
    // Totals move before the pause check, so the first volume sent after an outage includes the
    // trades the client missed.
    w.volume += size;
    w.notional += price * size;
    ++w.trades;
    // A recorded trade keeps its own time, as the relay endpoints keep its time text.
    const std::chrono::milliseconds now =
        recorded_us ? std::chrono::seconds(recorded_trade_seconds(trade.time, *recorded_us))
                    : std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch());
    if (paused()) return;
    if (w.trades_req != 0) {
      shared_.hub.count_sent("tws", false);
      // This message carries whole seconds while the string below carries milliseconds; the cast
      // drops the fraction.
      send(tick_by_tick_last(w.trades_req, std::chrono::duration_cast<std::chrono::seconds>(now).count(), price,
                             size, trade.exchange));
    }
    if (w.data_req != 0) {
      send(tick_price(w.data_req, 4, price, size));  // last price: not used by the program
      // Builds price;size;milliseconds;total volume;average price;true. From empty totals, 100 at
      // 10 and then 300 at 12 make a notional of 4600 over 400, so the second trade reports 400
      // and 11.5.
      std::ostringstream text;
      text << number(price) << ';' << number(size) << ';' << now.count() << ';' << number(w.volume) << ';'
           << number(w.notional / w.volume) << ";true";
      send(tick_string(w.data_req, 48, text.str()));
      // Goes out on the symbol's trades 3, 6, 9 and so on. Trades during a pause are counted too.
      if (w.trades % 3 == 0) send(tick_size(w.data_req, 8, w.volume));
    }
  }

  // The symbol's section of the recording, paced as recorded.
  asio::awaitable<void> replay(std::shared_ptr<Watch> w, std::shared_ptr<const Recording> recording) {
    auto self = shared_from_this();
    const auto found = recording->sections.find(w->symbol);
    if (found == recording->sections.end()) co_return;
    RecordingPace pace(recording->speed);
    for (const auto& entry : found->second) {
      if (const auto pause = pace.pause_before(entry)) co_await sleep(*pause);
      while (queue_.size() >= k_replay_window && !closed_) co_await sleep(1ms);
      if (closed_) co_return;
      // Entries marked as bands are not applied, but the pacing above still sees them.
      if (!entry.bands) on_facts(*w, entry.facts, entry.time_us);
    }
  }

  // Size changes of the book's rows, as fast as the socket takes them, after the first book.
  asio::awaitable<void> firehose(std::shared_ptr<Watch> w) {
    auto self = shared_from_this();
    // From here send() only queues. Two overlapping writes on one socket could mix their bytes, so
    // the loop below also waits for the running write to finish.
    exclusive_ = true;
    while (writing_ && !closed_) co_await sleep(1ms);
    if (!queue_.empty()) {
      std::string pending;
      for (auto& bytes : queue_) pending += bytes;
      // Emptied before the wait, so messages queued during this write stay for write_next() and
      // are not lost.
      queue_.clear();
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(pending), k_use);
      if (ec) co_return;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::size_t total = shared_.options.firehose;
    std::size_t sent = 0;
    std::string chunk;
    while (sent < total && !closed_) {
      chunk.clear();
      for (std::size_t i = 0; i < 4096 && sent < total; ++i, ++sent) {
        // Alternates sides and walks each side's rows. With three rows a side, messages 0, 2 and 4
        // hit rows 0, 1 and 2 of side 0, and message 6 is back at row 0.
        const int side = static_cast<int>(sent % 2);
        const auto& rows = w->book.held(side);
        // The continue still advances sent, so an empty book cannot keep the loop running forever.
        if (rows.empty()) continue;
        const std::size_t p = (sent / 2) % rows.size();
        // Sizes run from 100 to 5000 and start again every 50 messages, so successive changes to a
        // row usually differ.
        chunk += market_depth_l2(w->depth_req, static_cast<int>(p), rows[p].maker, 1, side, rows[p].price,
                                 100.0 * static_cast<double>(1 + sent % 50));
      }
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(chunk), k_use);
      if (ec) break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "tws firehose: sent " << sent << " depth messages in " << seconds << " s, "
              << static_cast<std::uint64_t>(static_cast<double>(sent) / std::max(seconds, 1e-9))
              << " messages/s" << std::endl;
    exclusive_ = false;
    // Sends what was queued while the firehose held the socket; exclusive_ is cleared first so
    // that later sends start writes again.
    write_next();
  }

  // --- scripted codes (tws/codes.hpp) ------------------------------------------------------------------
  // The market does not reach the client while TWS has lost IB or its market data farm.
  bool paused() const { return link_lost_ || farm_broken_; }

  asio::awaitable<void> play_codes() {
    auto self = shared_from_this();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& timed : shared_.options.codes) {
      // Each time counts from the common start, not from the previous code, so delays do not add
      // up. A time already past fires at once.
      asio::steady_timer timer(socket_.get_executor(), start + timed.at);
      co_await timer.async_wait(k_use);
      if (closed_) co_return;
      print_event(shared_, {{"event", "code"}, {"code", timed.code}, {"client_id", client_id_}});
      play_code(timed.code);
    }
  }

  void play_code(std::int32_t code) {
    const std::string text(code_text(code));
    if (is_connection_code(code)) {
      // Taken before the flags change, because catching up is due only when the last cause of a
      // pause ends: after 1100 and 2103, a 1102 leaves the farm broken and the 2104 that follows
      // triggers it.
      const bool was_paused = paused();
      send(err_msg(-1, code, text));
      if (code == 1100) link_lost_ = true;
      if (code == 1101 || code == 1102) link_lost_ = false;
      if (code == 2103) farm_broken_ = true;
      if (code == 2104) farm_broken_ = false;
      // Comes before catch_up(), so no rows go out for requests that were just lost; 1102 keeps
      // them.
      if (code == 1101) drop_requests();
      if (was_paused && !paused()) catch_up();
      return;
    }
    bool open = false;
    for (auto& [symbol, w] : watches_) {
      if (w->depth_req == 0) continue;
      open = true;
      send(err_msg(w->depth_req, code, text));
      if (code == 317) {
        send_rows(*w, w->book.whole());
      } else {
        w->depth_req = 0;  // the error ended the request
      }
    }
    // With no depth request to end, the refusal is saved for the next one.
    if (code == 309 && !open) refuse_next_depth_ = true;
  }

  // TWS lost the connection's requests with its data: nothing more goes out for them.
  void drop_requests() {
    // The watches themselves remain, and their books stay current for the client's new requests.
    for (auto& [symbol, w] : watches_) {
      w->depth_req = 0;
      w->trades_req = 0;
      w->data_req = 0;
    }
  }

  // The market reaches the client again: first the rows that changed while it did not.
  void catch_up() {
    for (auto& [symbol, w] : watches_) {
      if (w->depth_req != 0) send_rows(*w, w->book.sync());
    }
  }

  // --- script ---------------------------------------------------------------------------------------
  std::string resolve(const std::string& field) const {
    // A field such as $depth becomes the id of the latest depth request, or 0 if none has come. A
    // lone $ is ordinary text.
    if (field.size() < 2 || field[0] != '$') return field;
    const auto it = requests_.find(field.substr(1));
    return it == requests_.end() ? "0" : std::to_string(it->second);
  }

  asio::awaitable<void> play(const ConnectionScript& script) {
    auto self = shared_from_this();
    for (const auto& step : script) {
      if (closed_) co_return;
      switch (step.kind) {
        case ScriptStep::Kind::WaitRequest: {
          const auto deadline = std::chrono::steady_clock::now() + step.duration;
          // A request that came earlier satisfies the wait at once. Any noted request cancels the
          // timer, so the loop checks again for the kind it wants; past the deadline the script
          // stops and the connection stays open.
          while (requests_.count(step.request) == 0 && !closed_) {
            if (std::chrono::steady_clock::now() >= deadline) co_return;
            wake_.expires_at(deadline);
            co_await wake_.async_wait(k_use);
          }
          break;
        }
        case ScriptStep::Kind::Send: {
          if (!step.raw.empty()) {
            // Raw bytes go out without framing, so a script can send what frame() would not
            // produce.
            send(step.raw);
          } else {
            std::vector<std::string> fields;
            for (const auto& f : step.fields) fields.push_back(resolve(f));
            send(frame(fields));
          }
          break;
        }
        case ScriptStep::Kind::Wait:
          co_await sleep(step.duration);
          break;
        case ScriptStep::Kind::Close:
          close();
          co_return;
      }
    }
  }

  tcp::socket socket_;
  Shared& shared_;
  asio::steady_timer wake_;
  std::deque<std::string> queue_;
  std::string batch_;  // what the write in progress sends
  bool writing_ = false;
  // Set while the firehose writes to the socket directly, bypassing the queue.
  bool exclusive_ = false;
  bool closed_ = false;
  bool link_lost_ = false;          // a scripted 1100 until its 1101 or 1102
  bool farm_broken_ = false;        // a scripted 2103 until its 2104
  bool refuse_next_depth_ = false;  // a scripted 309 that found no depth request open
  int version_ = 0;
  std::int32_t client_id_ = 0;
  // Shared pointers, because replay and firehose coroutines may hold a watch beyond close().
  std::map<std::string, std::shared_ptr<Watch>> watches_;
  std::map<std::string, std::int32_t> requests_;
};

void Watch::on_market(const SharedDocument& document) {
  // The lock keeps the session alive during the call; a document for a session already gone is
  // dropped.
  if (auto s = session.lock()) s->on_facts(*this, document->facts);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<Shared> shared) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(k_use);
    if (ec) co_return;
    boost::system::error_code ignored;
    // Turns off Nagle's algorithm, so small messages are not held back to be merged. Failing to
    // set it does not matter to the session.
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket), *shared);
    asio::co_spawn(acceptor.get_executor(), session->run(), asio::detached);
  }
}

}  // namespace

// Copies the options but keeps a reference to the hub, which must outlive the endpoint. Throws
// boost::system::system_error if the port cannot be bound.
std::uint16_t start(Hub& hub, const Options& options) {
  auto shared = std::make_shared<Shared>(Shared{hub, options, {}, 0});
  tcp::acceptor acceptor(hub.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.port));
  // Read before the acceptor is moved away. With port 0 the system picks a free port, and this is
  // how the caller learns it.
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(hub.executor(), accept_loop(std::move(acceptor), shared), asio::detached);
  return port;
}

}  // namespace depthwarden::sim::tws
