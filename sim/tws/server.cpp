#include "tws/server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "market.hpp"
#include "tws/wire.hpp"

namespace depthwarden::sim::tws {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto k_use = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t k_max_frame = 0xFFFFFF;
constexpr int k_ask = 0;
constexpr int k_bid = 1;
const std::array<const char*, 8> k_venues{"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "DRCTEDGE", "BYX"};

void print_event(const Options& options, nlohmann::json event) {
  if (!options.events) return;
  event["endpoint"] = "tws";
  std::cout << event.dump() << '\n' << std::flush;
}

std::string from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("send_hex needs an even number of digits");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct Shared {
  Options options;
  std::set<std::int32_t> connected_ids;
  std::size_t sessions = 0;
  std::mt19937_64 rng;
};

// One symbol's live market on one connection.
struct Market {
  struct Row {
    std::int64_t ticks = 0;
    double size = 0;
    std::string maker;
  };
  std::string symbol;
  CompanyProfile profile;
  double tick = 0.01;
  std::int64_t reference = 0;            // in ticks
  std::array<std::vector<Row>, 2> rows;  // [ask, bid], best first
  std::int32_t depth_req = 0;
  std::size_t depth_rows = 0;
  std::size_t depth_events = 0;
  std::int32_t trades_req = 0;
  std::int32_t data_req = 0;
  double volume = 0;
  double notional = 0;
  std::size_t trades = 0;

  double price(std::int64_t ticks) const { return static_cast<double>(ticks) * tick; }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Shared& shared)
      : socket_(std::move(socket)),
        shared_(shared),
        ticker_(socket_.get_executor()),
        wake_(socket_.get_executor()) {}

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    const bool ready = co_await handshake();
    if (ready) {
      const std::size_t index = shared_.sessions++;
      if (!shared_.options.script.empty()) {
        const auto& script = shared_.options.script[std::min(index, shared_.options.script.size() - 1)];
        asio::co_spawn(socket_.get_executor(), play(script), asio::detached);
      } else {
        asio::co_spawn(socket_.get_executor(), live(), asio::detached);
      }
      co_await read_requests();
      shared_.connected_ids.erase(client_id_);
      print_event(shared_.options, {{"event", "closed"}, {"client_id", client_id_}});
    }
    close();
  }

 private:
  // --- socket -------------------------------------------------------------------------------------
  asio::awaitable<std::optional<std::string>> read_frame() {
    std::array<unsigned char, 4> head{};
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(head), k_use);
    if (ec) co_return std::nullopt;
    const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                 (std::uint32_t{head[2]} << 8) | head[3];
    if (length > k_max_frame) co_return std::nullopt;
    std::string payload(length, '\0');
    auto [ec2, n2] = co_await asio::async_read(socket_, asio::buffer(payload), k_use);
    if (ec2) co_return std::nullopt;
    co_return payload;
  }

  void send(std::string bytes) {
    if (closed_) return;
    queue_.push_back(std::move(bytes));
    if (!writing_ && !exclusive_) write_next();
  }

  void write_next() {
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(queue_.front()),
                      [self = shared_from_this()](auto ec, std::size_t) {
                        self->queue_.pop_front();
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->write_next();
                      });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    ticker_.cancel();
    wake_.cancel();
  }

  asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(socket_.get_executor(), d);
    co_await timer.async_wait(k_use);
  }

  // --- handshake ------------------------------------------------------------------------------------
  asio::awaitable<bool> handshake() {
    std::array<char, 4> prefix{};
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(prefix), k_use);
    if (ec || std::string_view(prefix.data(), 4) != std::string_view("API\0", 4)) co_return false;
    const auto offer = co_await read_frame();
    if (!offer) co_return false;
    const auto offered = offered_max_version(*offer);
    if (!offered) co_return false;
    version_ = std::min(*offered, shared_.options.server_version);
    send(frame({std::to_string(version_), "20261217 09:30:00 Greenwich Mean Time"}));
    const auto start = co_await read_frame();
    if (!start) co_return false;
    const auto fields = split_fields(*start);
    if (fields.size() < 3 || fields[0] != "71") co_return false;
    client_id_ = std::atoi(fields[2].c_str());
    const auto& in_use = shared_.options.ids_in_use;
    if (std::find(in_use.begin(), in_use.end(), client_id_) != in_use.end() ||
        shared_.connected_ids.count(client_id_) > 0) {
      print_event(shared_.options, {{"event", "refused"}, {"client_id", client_id_}});
      send(err_msg(-1, 326,
                   "Unable to connect as the client id is already in use. Retry with a unique client id."));
      co_await sleep(200ms);
      co_return false;
    }
    shared_.connected_ids.insert(client_id_);
    print_event(shared_.options, {{"event", "connected"}, {"client_id", client_id_}, {"version", version_}});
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
      print_event(shared_.options, {{"event", "request"}, {"id", request->id}, {"req_id", request->req_id}});
      if (!shared_.options.script.empty()) {
        remember(*request);
        continue;
      }
      handle(*request);
    }
  }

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

  Market& market(const std::string& symbol) {
    auto it = markets_.find(symbol);
    if (it == markets_.end()) {
      Market m;
      m.symbol = symbol;
      m.profile = company_profile(symbol);
      m.tick = m.profile.reference_price >= 1 ? 0.01 : 0.0001;
      m.reference = std::llround(m.profile.reference_price / m.tick);
      m.volume = 100.0 * random(2000, 20000);
      m.notional = m.volume * m.profile.reference_price;
      it = markets_.emplace(symbol, std::move(m)).first;
    }
    return it->second;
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
        Market& m = market(r.symbol);
        m.depth_req = r.req_id;
        m.depth_rows = static_cast<std::size_t>(std::clamp(r.rows, 1, 50));
        send(err_msg(r.req_id, 2152,
                     "Exchanges - Depth: IEX; ARCA; NSDQ; Top: BYX; Need additional market data "
                     "permissions - Depth: DRCTEDGE"));
        send_book(m);
        if (shared_.options.firehose > 0) asio::co_spawn(socket_.get_executor(), firehose(m), asio::detached);
        return;
      }
      case 97: {
        if (r.tick_type != "AllLast") {
          send(err_msg(r.req_id, 10189, "Failed to request tick-by-tick data.Invalid tick type"));
          return;
        }
        market(r.symbol).trades_req = r.req_id;
        return;
      }
      case 1: {
        Market& m = market(r.symbol);
        m.data_req = r.req_id;
        send(tick_req_params(r.req_id));
        send(market_data_type(r.req_id, 1));
        send(tick_size(r.req_id, 8, m.volume));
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

  void cancel(const Request& r) {
    for (auto& [symbol, m] : markets_) {
      if (r.id == 11 && m.depth_req == r.req_id) {
        m.depth_req = 0;
        return;
      }
      if (r.id == 98 && m.trades_req == r.req_id) {
        m.trades_req = 0;
        return;
      }
      if (r.id == 2 && m.data_req == r.req_id) {
        m.data_req = 0;
        return;
      }
    }
    send(err_msg(r.req_id, r.id == 11 ? 310 : 300,
                 "Can't find EId with tickerId:" + std::to_string(r.req_id)));
  }

  // --- live market ----------------------------------------------------------------------------------
  int random(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(shared_.rng); }
  bool chance(double p) { return std::bernoulli_distribution(p)(shared_.rng); }
  std::string venue() { return k_venues[static_cast<std::size_t>(random(0, k_venues.size() - 1))]; }
  double lot() { return chance(0.08) ? random(1, 99) : 100.0 * random(1, 12); }

  void send_row(const Market& m, int side, std::size_t position, int operation) {
    if (m.depth_req == 0) return;
    if (operation == 2) {
      send(market_depth_l2(m.depth_req, static_cast<int>(position), "", 2, side, 0, 0));
      return;
    }
    const auto& row = m.rows[side][position];
    send(market_depth_l2(m.depth_req, static_cast<int>(position), row.maker, operation, side,
                         m.price(row.ticks), row.size));
  }

  // Two rows per price level, best first.
  std::int64_t level_ticks(const Market& m, int side, std::size_t position) const {
    const auto level = static_cast<std::int64_t>(position / 2);
    return side == k_ask ? m.reference + 1 + level : m.reference - 1 - level;
  }

  void send_book(Market& m) {
    for (int side : {k_ask, k_bid}) {
      auto& rows = m.rows[side];
      if (rows.empty()) {
        for (std::size_t p = 0; p < m.depth_rows; ++p)
          rows.push_back({level_ticks(m, side, p), lot(), venue()});
      }
      rows.resize(std::min(rows.size(), m.depth_rows));
      for (std::size_t p = 0; p < rows.size(); ++p) send_row(m, side, p, 0);
    }
  }

  // One change of one side, sent the way TWS sends it.
  void depth_event(Market& m) {
    const int side = random(0, 1);
    auto& rows = m.rows[side];
    const bool ask = side == k_ask;
    const double r = std::uniform_real_distribution<double>(0, 1)(shared_.rng);
    auto worse = [&](std::int64_t ticks) { return ask ? ticks + 1 : ticks - 1; };
    auto better = [&](std::int64_t ticks) { return ask ? ticks - 1 : ticks + 1; };
    auto insert_at = [&](std::size_t p, Market::Row row) {
      rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(p), std::move(row));
      send_row(m, side, p, 0);
      if (rows.size() > m.depth_rows) {
        rows.pop_back();
        send_row(m, side, m.depth_rows, 2);  // the fallen row, past what the client holds
      }
    };
    if (rows.size() < m.depth_rows) {
      const std::int64_t ticks = rows.empty() ? level_ticks(m, side, 0) : worse(rows.back().ticks);
      insert_at(rows.size(), {ticks, lot(), venue()});
    } else if (r < 0.5) {
      const auto p = static_cast<std::size_t>(random(0, static_cast<int>(rows.size()) - 1));
      rows[p].size = lot();
      send_row(m, side, p, 1);
    } else if (r < 0.7) {
      const auto p = static_cast<std::size_t>(random(0, static_cast<int>(rows.size()) - 1));
      const std::int64_t last = rows.back().ticks;
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(p));
      send_row(m, side, p, 2);
      insert_at(rows.size(), {rows.empty() ? last : worse(rows.back().ticks), lot(), venue()});
    } else if (r < 0.9) {
      const auto p = static_cast<std::size_t>(random(0, static_cast<int>(rows.size()) - 1));
      insert_at(p, {rows[p].ticks, lot(), venue()});
    } else {
      const auto& other = m.rows[1 - side];
      const std::int64_t candidate = better(rows.front().ticks);
      const bool room =
          other.empty() || (ask ? candidate > other.front().ticks : candidate < other.front().ticks);
      if (room) insert_at(0, {candidate, lot(), venue()});
    }
    if (++m.depth_events % std::max<std::size_t>(shared_.options.reset_every, 1) == 0 &&
        shared_.options.reset_every > 0 && m.depth_req != 0) {
      send(
          err_msg(m.depth_req, 317,
                  "Market depth data has been RESET. Please empty deep book contents before applying any new "
                  "entries."));
      send_book(m);
    }
  }

  void trade(Market& m) {
    const bool buy = chance(0.5);
    const auto& side = m.rows[buy ? k_ask : k_bid];
    const std::int64_t ticks = side.empty() ? m.reference : side.front().ticks;
    const double price = m.price(ticks);
    const double size = lot();
    m.volume += size;
    m.notional += price * size;
    ++m.trades;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    if (m.trades_req != 0) {
      send(tick_by_tick_last(m.trades_req, std::chrono::duration_cast<std::chrono::seconds>(now).count(),
                             price, size, venue()));
    }
    if (m.data_req != 0) {
      send(tick_price(m.data_req, 4, price, size));  // last price: not used by the program
      std::ostringstream text;
      text << number(price) << ';' << number(size) << ';'
           << std::chrono::duration_cast<std::chrono::milliseconds>(now).count() << ';' << number(m.volume)
           << ';' << number(m.notional / m.volume) << ";true";
      send(tick_string(m.data_req, 48, text.str()));
      if (m.trades % 3 == 0) send(tick_size(m.data_req, 8, m.volume));
    }
  }

  asio::awaitable<void> live() {
    auto self = shared_from_this();
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / std::max(shared_.options.rate, 0.1)));
    while (!closed_) {
      ticker_.expires_after(period);
      co_await ticker_.async_wait(k_use);
      if (closed_) co_return;
      for (auto& [symbol, m] : markets_) {
        if (m.depth_req != 0 && shared_.options.firehose == 0) depth_event(m);
        if ((m.trades_req != 0 || m.data_req != 0) && chance(0.4)) trade(m);
      }
    }
  }

  // Size changes of the book's rows, as fast as the socket takes them, after the first book.
  asio::awaitable<void> firehose(Market& m) {
    auto self = shared_from_this();
    exclusive_ = true;
    while (writing_ && !closed_) co_await sleep(1ms);
    if (!queue_.empty()) {
      std::string pending;
      for (auto& bytes : queue_) pending += bytes;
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
        const int side = static_cast<int>(sent % 2);
        const auto& rows = m.rows[side];
        const std::size_t p = (sent / 2) % rows.size();
        chunk += market_depth_l2(m.depth_req, static_cast<int>(p), rows[p].maker, 1, side,
                                 m.price(rows[p].ticks), 100.0 * static_cast<double>(1 + sent % 50));
      }
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(chunk), k_use);
      if (ec) break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "tws firehose: sent " << sent << " depth messages in " << seconds << " s, "
              << static_cast<std::uint64_t>(static_cast<double>(sent) / std::max(seconds, 1e-9))
              << " messages/s" << std::endl;
    exclusive_ = false;
    write_next();
  }

  // --- script ---------------------------------------------------------------------------------------
  std::string resolve(const std::string& field) const {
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
          while (requests_.count(step.request) == 0 && !closed_) {
            if (std::chrono::steady_clock::now() >= deadline) co_return;
            wake_.expires_at(deadline);
            co_await wake_.async_wait(k_use);
          }
          break;
        }
        case ScriptStep::Kind::Send: {
          if (!step.raw.empty()) {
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
  asio::steady_timer ticker_;
  asio::steady_timer wake_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool exclusive_ = false;
  bool closed_ = false;
  int version_ = 0;
  std::int32_t client_id_ = 0;
  std::map<std::string, Market> markets_;
  std::map<std::string, std::int32_t> requests_;
};

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<Shared> shared) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(k_use);
    if (ec) co_return;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket), *shared);
    asio::co_spawn(acceptor.get_executor(), session->run(), asio::detached);
  }
}

}  // namespace

std::vector<ConnectionScript> load_script(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_array() || json.empty()) throw std::runtime_error("expected a non-empty array of connections");
  std::vector<ConnectionScript> script;
  for (const auto& connection : json) {
    if (!connection.is_array()) throw std::runtime_error("each connection is an array of steps");
    ConnectionScript steps;
    for (const auto& s : connection) {
      ScriptStep step;
      if (s.contains("wait_request")) {
        step.kind = ScriptStep::Kind::WaitRequest;
        step.request = s.at("wait_request").get<std::string>();
        step.duration = std::chrono::milliseconds(s.value("timeout_ms", 10000));
      } else if (s.contains("send")) {
        step.kind = ScriptStep::Kind::Send;
        step.fields = s.at("send").get<std::vector<std::string>>();
      } else if (s.contains("send_hex")) {
        step.kind = ScriptStep::Kind::Send;
        step.raw = from_hex(s.at("send_hex").get<std::string>());
      } else if (s.contains("wait_ms")) {
        step.kind = ScriptStep::Kind::Wait;
        step.duration = std::chrono::milliseconds(s.at("wait_ms").get<int>());
      } else if (s.contains("close")) {
        step.kind = ScriptStep::Kind::Close;
      } else {
        throw std::runtime_error("unknown step " + s.dump());
      }
      steps.push_back(std::move(step));
    }
    script.push_back(std::move(steps));
  }
  return script;
}

std::uint16_t start(asio::io_context& io, const Options& options) {
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  shared->rng.seed(options.seed);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.port));
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(io, accept_loop(std::move(acceptor), shared), asio::detached);
  return port;
}

}  // namespace depthwarden::sim::tws

#include <thread>

namespace depthwarden::sim::tws {

struct BackgroundServer::Impl {
  boost::asio::io_context io{1};
  std::thread thread;
};

BackgroundServer::BackgroundServer(const Options& options) : impl_(std::make_unique<Impl>()) {
  port_ = start(impl_->io, options);
  std::cout << "depthwarden-sim TWS API on 127.0.0.1:" << port_ << std::endl;
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

BackgroundServer::~BackgroundServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace depthwarden::sim::tws
