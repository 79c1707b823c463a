// The simulator as a peer sees it: a real depthwarden-sim child process on loopback, a small Beast
// client, and every binary frame decoded by the program's own relay document decoder.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/book.hpp"
#include "core/l2_decode.hpp"
#include "sim_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using depthwarden::testing::SimProcess;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace l2 = depthwarden::l2_types;

struct Frame {
  // True for a text message, false for a binary one; tests use it to tell JSON messages from
  // encoded documents.
  bool text = false;
  std::string data;
};

// A blocking WebSocket client with a deadline on every read.
class Client {
 public:
  // Connects and upgrades before returning, throwing beast::system_error if either fails. The
  // control callback is set before the handshake so that a ping arriving with the first frames is
  // already recorded.
  Client(std::uint16_t port, const std::string& target) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Beast runs this callback only while a read is in progress and answers the ping with a pong
    // itself, so pings grows only during read calls.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
    });
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
  }

  // The error of a handshake that is expected to fail (empty when it succeeds).
  static beast::error_code handshake_error(std::uint16_t port, const std::string& target) {
    try {
      // The client lives only inside the try block, so a connection that succeeds is dropped again
      // before the empty code is returned.
      Client client(port, target);
    } catch (const beast::system_error& error) {
      return error.code();
    }
    return {};
  }

  void send_text(std::string_view text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }

  // A message the server may refuse while it is still being written: an error (the server closed
  // first: a broken pipe, a reset) is kept in `error`, not thrown.
  void send_text_it_may_refuse(std::string_view text) {
    ws_.text(true);
    // Passing an error code selects the overload of write that does not throw. A success leaves an
    // earlier value of error untouched.
    beast::error_code ec;
    ws_.write(asio::buffer(text), ec);
    if (ec) error = ec;
  }

  void send_binary(std::string_view bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }

  // The next frame, or nothing after `timeout` (error: timed_out) or an error. A read that timed out
  // stays pending, so the stream stays usable and the next call goes on waiting for that frame.
  std::optional<Frame> read(std::chrono::milliseconds timeout = 5s) {
    // A read left pending by an earlier timeout must not be started twice, because Beast allows
    // one read at a time, and its buffer must not be cleared while that read still fills it.
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      buffer_.clear();
      ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        read_error_ = ec;
        read_done_ = true;
      });
    }
    // When run_for runs out of work it leaves the context stopped, and the next run_for would
    // return at once without waiting; restart lifts that state.
    io_.restart();
    // Returns early once the read completes, since no other work is queued on this context;
    // otherwise it gives up after the timeout.
    io_.run_for(timeout);
    if (!read_done_) {
      error = asio::error::timed_out;
      return std::nullopt;
    }
    reading_ = false;
    // Copied on success too, which clears a timed_out left by an earlier call.
    error = read_error_;
    if (error) return std::nullopt;
    return Frame{ws_.got_text(), beast::buffers_to_string(buffer_.data())};
  }

  // The next binary frame, decoded (text frames on the way, such as keep-alives, are skipped).
  l2::L2Envelope read_document(std::chrono::milliseconds timeout = 5s) {
    // The timeout starts afresh for each frame, so skipped text frames can stretch the total wait
    // beyond it. The loop ends without a document only when read returns nothing, and the throw
    // below then carries the reason from error.
    while (auto frame = read(timeout)) {
      if (frame->text) continue;
      auto result = l2::decode(std::string_view(frame->data));
      if (!result) throw std::runtime_error("undecodable document: " + result.error().text());
      return std::move(result).value();
    }
    throw std::runtime_error("no document: " + error.message());
  }

  // Ends the TCP connection without a WebSocket close, as a client that vanishes.
  void vanish() {
    // A failing close is of no interest here, and the error code keeps it from throwing out of the
    // test.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  beast::error_code error;
  std::vector<std::string> pings;

 private:
  // Declared before ws_, which is built on it: members are destroyed in reverse order, so the
  // stream goes before its context.
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  // True from the start of an async_read until a read call has collected its result, including
  // across calls that timed out.
  bool reading_ = false;
  bool read_done_ = false;
  beast::error_code read_error_;
};

std::string subscribe(const std::string& symbol) {
  // Built through the JSON library, so quotes or backslashes in a symbol are escaped.
  return Json{{"action", "subscribe"}, {"symbol", symbol}}.dump();
}

template <class T>
const T& as(const l2::L2Envelope& envelope) {
  // The reference returned points into the envelope, which must outlive it. That is why tests that
  // keep the reference first store the document in a variable; using a temporary works only within
  // a single expression.
  if (!std::holds_alternative<T>(envelope.message)) throw std::runtime_error("unexpected document kind");
  return std::get<T>(envelope.message);
}

depthwarden::book::DepthUpdate to_update(const l2::SnapshotEntry& entry) {
  using depthwarden::book::Side;
  // A snapshot row counts as an insert at its own position. A side other than "bid" becomes an
  // ask, so a misspelt side is not noticed here.
  return {entry.exchange,
          entry.price,
          entry.size,
          entry.position,
          entry.side == "bid" ? Side::Bid : Side::Ask,
          depthwarden::book::DepthOperation::Insert};
}

depthwarden::book::DepthUpdate to_update(const l2::Depth& depth) {
  using depthwarden::book::DepthOperation;
  using depthwarden::book::Side;
  // On the wire 0 is an insert and 2 a delete; 1 and every other value are taken as an update.
  const auto operation = depth.operation == 0   ? DepthOperation::Insert
                         : depth.operation == 2 ? DepthOperation::Delete
                                                : DepthOperation::Update;
  return {
      depth.exchange, depth.price, depth.size, depth.position, depth.side == "bid" ? Side::Bid : Side::Ask,
      operation};
}

double best_ask(const depthwarden::book::L2Book& book) {
  // Scans all rows instead of trusting position 0 to hold the lowest price. With no asks the
  // result stays infinite, and a comparison with the best bid then counts as not crossed.
  double best = INFINITY;
  for (const auto& [position, row] : book.asks) best = std::min(best, row.price);
  return best;
}

std::vector<Json> events(const SimProcess& sim, std::string_view kind) {
  std::vector<Json> found;
  for (const auto& line : sim.lines()) {
    // The false turns off exceptions: a line that is not JSON gives a discarded value, which is
    // not an object and is skipped. Plain log lines may therefore be mixed with events.
    const Json event = Json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == kind) found.push_back(event);
  }
  return found;
}

// The simulator prints an event after acting on it: wait for `count` of a kind before judging.
std::vector<Json> wait_for_events(const SimProcess& sim, std::string_view kind, std::size_t count) {
  // On expiry the events found so far are returned, possibly fewer than count, and the caller's
  // check on the size reports it. More than count may come back as well.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  auto found = events(sim, kind);
  while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    found = events(sim, kind);
  }
  return found;
}

std::string write_temp_file(const std::string& name, const std::string& text) {
  // The process id keeps test processes running side by side from overwriting each other's files.
  // Within one process the same name is reused and its content replaced.
  const auto path = std::filesystem::temp_directory_path() /
                    ("depthwarden-sim-test-" + std::to_string(getpid()) + "-" + name);
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // path is handed to a child process.
  std::ofstream(path) << text;
  return path.string();
}

// The subscription greeting, then a stream whose every trade prints at the touch of the book the
// documents build, whose sequence numbers run without a gap, whose book never crosses, and whose
// day volume and VWAP follow the trades exactly.
TEST(Simulator, LiveMarketIsConsistentFromSnapshotOn) {
  SimProcess sim({"--rate", "2000", "--seed", "7"});
  Client client(sim.port(), "/api/ws/l2");
  client.send_text(subscribe("AAPL"));

  const auto snapshot_doc = client.read_document();
  EXPECT_EQ(snapshot_doc.seq, 1u);
  const auto& snapshot = as<l2::Snapshot>(snapshot_doc);
  EXPECT_EQ(snapshot.symbol, "AAPL");
  ASSERT_EQ(snapshot.bids.size(), 20u);
  ASSERT_EQ(snapshot.asks.size(), 20u);
  depthwarden::book::L2Book book("AAPL");
  // Collects the distinct exchanges quoting each bid price, to show below that at least one price
  // is shared by two or more of them.
  std::map<double, std::set<std::string>> makers_at_bid_price;
  for (const auto& entry : snapshot.bids) {
    EXPECT_EQ(entry.side, "bid");
    book.apply_update(to_update(entry));
    makers_at_bid_price[entry.price].insert(entry.exchange);
  }
  for (const auto& entry : snapshot.asks) {
    EXPECT_EQ(entry.side, "ask");
    book.apply_update(to_update(entry));
  }
  EXPECT_TRUE(std::any_of(makers_at_bid_price.begin(), makers_at_bid_price.end(), [](const auto& level) {
    return level.second.size() >= 2;
  })) << "no crowded level";
  // The starting book must be uncrossed, or the same check after each update below would say
  // nothing about the updates.
  ASSERT_LT(*book.best_bid(), best_ask(book));

  const auto info = client.read_document();
  EXPECT_EQ(as<l2::ContractInfo>(info).long_name, "Apple Inc");
  EXPECT_EQ(as<l2::ContractInfo>(info).industry, "Technology");
  const auto first_volume = client.read_document();
  double volume = as<l2::RtVolume>(first_volume).total_volume;
  // The notional of the trades before this connection is recovered as volume times VWAP, so the
  // running totals can continue from it. With 1000 shares at 200 it starts at 200000; a trade of
  // 100 at 211 makes 221100 over 1100 shares, a VWAP of 201.
  double notional = volume * as<l2::RtVolume>(first_volume).vwap;
  EXPECT_GT(volume, 0);

  std::uint64_t seq = first_volume.seq;
  std::set<std::string> makers;
  int trades = 0;
  for (int i = 0; i < 3000; ++i) {
    const auto document = client.read_document();
    // The counter is raised before comparing, so one lost, repeated or reordered document fails
    // right here.
    ASSERT_EQ(document.seq, ++seq);
    if (const auto* depth = std::get_if<l2::Depth>(&document.message)) {
      // Applied before the check, so each depth document must leave the book uncrossed by itself,
      // not just at the end of a group of changes.
      book.apply_update(to_update(*depth));
      makers.insert(depth->exchange);
      ASSERT_LT(*book.best_bid(), best_ask(book)) << "crossed book at seq " << seq;
    } else if (const auto* trade = std::get_if<l2::Trade>(&document.message)) {
      ++trades;
      // Compared exactly, without tolerance: the trade must carry the same double as the best row
      // on one side. This depends on the book having taken in every earlier depth document.
      EXPECT_TRUE(trade->price == *book.best_bid() || trade->price == best_ask(book))
          << "trade at " << trade->price << " off the touch " << *book.best_bid() << "/" << best_ask(book);
      // Eight characters is the length of "09:30:00", which leaves no room for fractions of a
      // second.
      EXPECT_EQ(trade->time.size(), 8u);
      volume += static_cast<double>(trade->size);
      notional += trade->price * static_cast<double>(trade->size);
    } else if (const auto* rt = std::get_if<l2::RtVolume>(&document.message)) {
      EXPECT_DOUBLE_EQ(rt->total_volume, volume);
      // The tolerance is relative, because the sum here and the one in the simulator may gather
      // rounding errors differently over many trades.
      EXPECT_NEAR(rt->vwap, notional / volume, 1e-9 * rt->vwap);
    } else {
      ADD_FAILURE() << "unexpected document kind " << document.message.index();
    }
  }
  // Guards against a stream with hardly any trades, where the price checks above would pass
  // without having tested much.
  EXPECT_GT(trades, 100);
  EXPECT_GE(makers.size(), 5u);
}

TEST(Simulator, KeepAlivePingsAreAnsweredWithPongsSilently) {
  // The check at the end takes whatever frame comes next, so the rate of 0 matters: a market
  // document arriving there would fail it.
  SimProcess sim({"--ping-interval", "0.2", "--rate", "0", "--events"});
  Client client(sim.port(), "/api/ws/l2");
  client.send_text(subscribe("MSFT"));
  int pings = 0;
  while (pings < 2) {
    const auto frame = client.read(3s);
    ASSERT_TRUE(frame) << client.error.message();
    // Binary frames and the acknowledgement, known by the word "status", do not count; any other
    // text must be exactly the Ping.
    if (!frame->text || frame->data.find("status") != std::string::npos) continue;  // documents, the ack
    EXPECT_EQ(frame->data, R"({"type":"Ping"})");
    client.send_text(R"({"action":"pong"})");
    ++pings;
  }
  // The backslashes are literal in this raw string: the event line holds the client's message as a
  // string inside JSON, where its quotes are escaped.
  EXPECT_TRUE(sim.wait_for_lines(R"({\"action\":\"pong\"})", 2, 3s));
  // No answer of any kind to a pong: the next frame is the next Ping.
  const auto next = client.read(3s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->data, R"({"type":"Ping"})");
}

TEST(Simulator, LuldBandsSitAroundThePrice) {
  // The mid price comes from one connection and the bands from a later one, so the price must
  // stand still between them; hence the rate of 0.
  SimProcess sim({"--rate", "0"});
  Client l2(sim.port(), "/api/ws/l2");
  l2.send_text(subscribe("AAPL"));
  const auto document = l2.read_document();
  const auto& snapshot = as<l2::Snapshot>(document);
  double bid = 0;
  double ask = INFINITY;
  for (const auto& entry : snapshot.bids) bid = std::max(bid, entry.price);
  for (const auto& entry : snapshot.asks) ask = std::min(ask, entry.price);

  Client luld(sim.port(), "/api/ws/luld");
  luld.send_text(subscribe("AAPL"));
  // The first frame on this endpoint has to be the bands themselves; unlike the keep-alive test,
  // nothing is skipped before it.
  const auto frame = luld.read();
  ASSERT_TRUE(frame && frame->text);
  const Json message = Json::parse(frame->data);
  ASSERT_EQ(message["type"], "Luld");
  const double up = message["data"]["limit_up"];
  const double down = message["data"]["limit_down"];
  const double mid = (bid + ask) / 2;
  // With a mid of 200 the bands are 210 and 190, each allowed to be off by two cents.
  EXPECT_NEAR(up, mid * 1.05, 0.02);  // a large cap: 5 % bands
  EXPECT_NEAR(down, mid * 0.95, 0.02);
}

TEST(Simulator, BadInputNeverEndsTheServer) {
  SimProcess sim({"--rate", "500"});
  {
    Client client(sim.port(), "/api/ws/l2");
    // The cases fail at different depths: not JSON, not an object, no symbol, a symbol of the
    // wrong type, one with a space, one far too long, and an unknown action. They are all sent
    // before the first answer is read.
    for (const std::string& text : std::vector<std::string>{
             "not json", "[1,2]", R"({"action":"subscribe"})", R"({"action":"subscribe","symbol":42})",
             R"({"action":"subscribe","symbol":"A B"})",
             R"({"action":"subscribe","symbol":")" + std::string(500, 'X') + "\"}",
             R"({"action":"dance"})"}) {
      client.send_text(text);
    }
    // The length is given because the bytes include a zero, at which a string built from the bare
    // literal would end.
    client.send_binary(std::string("\xc1\xff\x00", 3));
    // Refused subscriptions are answered with an error text; the connection is still usable.
    const auto frame = client.read();
    ASSERT_TRUE(frame && frame->text);
    EXPECT_EQ(Json::parse(frame->data)["type"], "error");
    client.send_text(subscribe("TSLA"));
    l2::L2Envelope document;
    // Error texts still waiting from the earlier messages are skipped by read_document, so the
    // loop has to pass over binary documents only.
    do document = client.read_document();
    while (!std::holds_alternative<l2::Snapshot>(document.message));
  }
  {
    Client oversized(sim.port(), "/api/ws/l2");
    // 2 << 20 is 2097152 bytes, or 2 MiB. The server may close before all of it is written, so a
    // failed write is accepted and the read below decides.
    oversized.send_text_it_may_refuse(
        std::string(2 << 20, 'x'));  // past the message limit: that connection ends
    EXPECT_FALSE(oversized.read(5s));
    // read replaces any error kept from the write, so this judges the read alone: a timeout would
    // mean the server had left the connection open.
    EXPECT_NE(oversized.error, asio::error::timed_out);
  }
  // This code means that an HTTP answer came back and refused the upgrade, as opposed to a
  // connection that was simply cut.
  EXPECT_EQ(Client::handshake_error(sim.port(), "/nowhere"), websocket::error::upgrade_declined);
  {
    // Not WebSocket at all, then clients that vanish in the middle of a stream.
    asio::io_context io;
    tcp::socket raw(io);
    raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), sim.port()));
    // The raw socket stays open until the end of this block, so ten other clients must be served
    // while this peer's handshake is stuck.
    asio::write(raw, asio::buffer(std::string("\x16\x03\x01 garbage\r\n\r\n")));
    for (int i = 0; i < 10; ++i) {
      Client client(sim.port(), "/api/ws/l2");
      // Even rounds use ZZZZ and odd ones GME, so both markets lose their subscribers several
      // times over.
      client.send_text(subscribe(i % 2 ? "GME" : "ZZZZ"));
      // Waiting for one document makes sure the stream has begun before the client disappears.
      client.read_document();
      client.vanish();
    }
  }
  // Subscribes to GME again, one of the symbols the vanished clients had used, so that market must
  // still work after losing them.
  Client survivor(sim.port(), "/api/ws/l2");
  survivor.send_text(subscribe("GME"));
  EXPECT_TRUE(std::holds_alternative<l2::Snapshot>(survivor.read_document().message));
  const auto document = survivor.read_document();
  const auto& info = as<l2::ContractInfo>(document);
  EXPECT_EQ(info.long_name, "GameStop Corp");
}

TEST(Simulator, ServesManySubscribersOfOneMarketAlike) {
  SimProcess sim({"--rate", "300", "--seed", "3"});
  // Held by pointer because a Client cannot be moved: its control callback captures this, and its
  // io_context is not movable.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(sim.port(), "/api/ws/l2"));
    clients.back()->send_text(subscribe("NVDA"));
  }
  for (auto& client : clients) {
    for (int i = 0; i < 3; ++i) client->read_document();  // snapshot, company, volume
  }
  // From the last subscription on, every subscriber sees the same market events (each numbered by
  // its own connection), without gaps.
  auto& last = *clients.back();
  std::vector<l2::L2Envelope> expected;
  // The last subscriber joined latest, so what it sees after its opening documents should also
  // reach the others, which were already subscribed.
  for (int k = 0; k < 30; ++k) expected.push_back(last.read_document());
  for (std::size_t i = 0; i + 1 < clients.size(); ++i) {
    l2::L2Envelope document;
    // Earlier subscribers have older documents queued; these are dropped until the first expected
    // one turns up. Only the message is compared, since the sequence number belongs to the
    // connection.
    do document = clients[i]->read_document();
    while (document.message != expected[0].message);
    for (int k = 1; k < 30; ++k) {
      const auto next = clients[i]->read_document();
      EXPECT_EQ(next.message, expected[k].message);
      // If the first match has number 40, the document at k = 5 must have number 45; an extra or
      // missing document in between breaks this.
      EXPECT_EQ(next.seq, document.seq + k);
    }
  }
}

TEST(Simulator, ScriptedModePlaysEachConnectionInTurn) {
  // nlohmann turns a braced list made only of pairs that start with a string into an object, and
  // other lists into an array. So each step is an object, while an endpoint's value is an array
  // with one entry per connection: here a list of steps, then "refuse".
  const Json script = {
      {"l2",
       {Json::array(
            {{{"wait_text", "subscribe"}},
             {{"send", {{"type", "depth_status"}, {"symbol", "ABAT"}, {"message", "Depth delayed"}}}},
             {{"send",
               {{"seq", 10},
                {"type", "trade"},
                {"symbol", "ABAT"},
                {"time", "09:30:00.5"},
                {"price", 3},
                {"size", 100},
                {"exchange", {{"$bin", "ARCA"}}}}}},
             {{"send", {{"type", "rt_volume"}, {"symbol", "ABAT"}, {"total_volume", 100}, {"vwap", 3.5}}}},
             {{"send_json", {{"type", "Ping"}}}},
             {{"ping", "hello"}},  // answered by the client while it reads the next frame
             {{"send_hex", "c1"}},
             {{"wait_text", "pong"}},
             {{"close", true}}}),
        "refuse"}},
      {"luld", {"drop"}}};
  const auto path = write_temp_file("script.json", script.dump());
  SimProcess sim({"--script", path, "--events"});
  {
    Client client(sim.port(), "/api/ws/l2?api_key=k%20y");
    // The read that times out here stays pending, and read_document below collects the same one.
    EXPECT_FALSE(client.read(300ms)) << "the script waits for the subscription";
    client.send_text(subscribe("ABAT"));
    const auto status = client.read_document();
    // A document without a "seq" of its own is numbered by the simulator, starting at 1. The trade
    // brings its own 10, and the next unnumbered document continues from there with 11.
    EXPECT_EQ(status.seq, 1u);
    EXPECT_EQ(as<l2::DepthStatus>(status).message, "Depth delayed");
    const auto trade = client.read_document();
    EXPECT_EQ(trade.seq, 10u);
    // The "$bin" wrapper must not show in the decoded result: the exchange is plain ARCA. The
    // integer price 3 likewise decodes to 3.0.
    EXPECT_EQ(as<l2::Trade>(trade), (l2::Trade{"ABAT", "09:30:00.5", 3.0, 100, "ARCA"}));
    EXPECT_EQ(client.read_document().seq, 11u);
    EXPECT_EQ(client.read()->data, R"({"type":"Ping"})");
    // The scripted ping comes before this frame, so Beast records and answers it inside this same
    // read.
    const auto raw = client.read();
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->data, "\xc1");
    client.send_text(R"({"action":"pong"})");
    EXPECT_FALSE(client.read());
    // Beast reports closed only after a proper WebSocket close, so a cut connection would give
    // another error and fail.
    EXPECT_EQ(client.error, websocket::error::closed);
    EXPECT_EQ(client.pings, std::vector<std::string>{"hello"});
  }
  EXPECT_TRUE(sim.wait_for_line(R"("event":"pong","endpoint":"l2","conn":1,"payload":"hello")", 3s));
  // The target is expected exactly as the client sent it, with %20 still encoded.
  EXPECT_TRUE(sim.wait_for_line(R"("target":"/api/ws/l2?api_key=k%20y")", 3s));
  EXPECT_TRUE(sim.wait_for_line(R"("event":"script_done")", 3s));
  // The second connection and every later one play the last entry: refused.
  EXPECT_EQ(Client::handshake_error(sim.port(), "/api/ws/l2"), websocket::error::upgrade_declined);
  EXPECT_EQ(Client::handshake_error(sim.port(), "/api/ws/l2"), websocket::error::upgrade_declined);
  // Any error will do: unlike a refusal, a dropped connection sends no answer, and the client may
  // see an end of stream or a reset.
  EXPECT_TRUE(Client::handshake_error(sim.port(), "/api/ws/luld"));
  EXPECT_EQ(wait_for_events(sim, "refused", 2).size(), 2u);
  EXPECT_EQ(wait_for_events(sim, "dropped", 1).size(), 1u);
}

// Silence starts once what the steps before it queued has gone out: the snapshot and the trade sent
// right before {"silent": true} arrive, then nothing, on a connection left open.
TEST(Simulator, SilenceStartsAfterWhatWasQueued) {
  // The outermost braces after "bids" and "asks" make an array; the next pair makes its single row
  // an object.
  const Json snapshot = {{"type", "snapshot"},
                         {"symbol", "ABAT"},
                         {"bids", {{{"position", 0}, {"side", "bid"}, {"price", 3.4}, {"size", 500}}}},
                         {"asks", {{{"position", 0}, {"side", "ask"}, {"price", 3.41}, {"size", 700}}}}};
  const Json trade = {{"type", "trade"}, {"symbol", "ABAT"}, {"time", "09:30:00"},
                      {"price", 3.41},   {"size", 100},      {"exchange", "ARCA"}};
  const Json script = {
      {"l2",
       {Json::array(
           {{{"wait_text", "subscribe"}}, {{"send", snapshot}}, {{"send", trade}}, {{"silent", true}}})}}};
  SimProcess sim({"--script", write_temp_file("silent.json", script.dump())});
  Client client(sim.port(), "/api/ws/l2");
  client.send_text(subscribe("ABAT"));
  const auto book = client.read_document();
  ASSERT_EQ(as<l2::Snapshot>(book).bids.size(), 1u);
  EXPECT_EQ(as<l2::Snapshot>(book).bids[0].price, 3.4);
  EXPECT_EQ(as<l2::Trade>(client.read_document()), (l2::Trade{"ABAT", "09:30:00", 3.41, 100, "ARCA"}));
  EXPECT_FALSE(client.read(500ms));
  // A closed connection would also yield no frame; only the timeout shows that it is quiet but
  // still open.
  EXPECT_EQ(client.error, asio::error::timed_out) << "the connection stays open";
}

// The wall steps are depth documents in a row of their own: placed as an insert of the size, pulled
// as a delete; the object may name another row and market maker.
TEST(Simulator, ScriptedWallsArePlacedAndPulled) {
  const Json script = {
      {"l2",
       {Json::array({{{"wait_text", "subscribe"}},
                     {{"wall", {{"symbol", "ABAT"}, {"side", "bid"}, {"price", 3.41}, {"size", 50000}}}},
                     {{"pull_wall", {{"symbol", "ABAT"}, {"side", "bid"}}}},
                     {{"wall",
                       {{"symbol", "ABAT"},
                        {"side", "ask"},
                        {"price", 3.45},
                        {"size", 20000},
                        {"position", 7},
                        {"exchange", "NSDQ"}}}},
                     {{"pull_wall",
                       {{"symbol", "ABAT"},
                        {"side", "ask"},
                        {"position", 7},
                        {"price", 3.45},
                        {"exchange", "NSDQ"}}}}})}}};
  SimProcess sim({"--script", write_temp_file("walls.json", script.dump())});
  Client client(sim.port(), "/api/ws/l2");
  client.send_text(subscribe("ABAT"));
  // The first wall names neither row nor exchange and gets row 100 and "WALL". Its pull names no
  // price either, so the delete carries 0. The second pair sets row 7 and NSDQ, and its pull keeps
  // the price it was given. Both deletes have size 0.
  const std::vector<l2::Depth> expected{{"ABAT", 100, 0, "bid", 3.41, 50000, "WALL"},
                                        {"ABAT", 100, 2, "bid", 0, 0, "WALL"},
                                        {"ABAT", 7, 0, "ask", 3.45, 20000, "NSDQ"},
                                        {"ABAT", 7, 2, "ask", 3.45, 0, "NSDQ"}};
  for (std::uint64_t i = 0; i < expected.size(); ++i) {
    const auto document = client.read_document();
    // No snapshot is scripted, so the first wall document itself is number 1.
    EXPECT_EQ(document.seq, i + 1);
    EXPECT_EQ(as<l2::Depth>(document), expected[i]) << "document " << i;
  }
}

// Live walls (one about every second here): a row at or one tick behind the touch grows far beyond any
// ordinary size, stands while the book stays uncrossed and trades print at the touch, and goes again
// (pulled, traded through or moved away).
TEST(Simulator, LiveWallsAppearNearTheTouchAndVanish) {
  SimProcess sim({"--rate", "1000", "--seed", "7", "--walls", "1"});
  Client client(sim.port(), "/api/ws/l2");
  client.send_text(subscribe("AAPL"));
  depthwarden::book::L2Book book("AAPL");
  const auto snapshot = client.read_document();
  // Loops over pointers to the two row lists, which avoids copying them; both point into snapshot,
  // which outlives the loop.
  for (const auto* side : {&as<l2::Snapshot>(snapshot).bids, &as<l2::Snapshot>(snapshot).asks})
    for (const auto& entry : *side) book.apply_update(to_update(entry));
  constexpr std::int64_t k_wall_size = 10'000;               // ordinary rows hold at most a few thousand
  std::optional<std::pair<std::string, std::int32_t>> wall;  // side and position of the standing wall
  int placed = 0;
  int gone = 0;
  // Six seconds leave room for several walls at this setting, and the loop stops early once two
  // have gone.
  const auto deadline = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < deadline && gone < 2) {
    const auto document = client.read_document();
    if (const auto* depth = std::get_if<l2::Depth>(&document.message)) {
      book.apply_update(to_update(*depth));
      // Checked first because the next line dereferences the best bid, and an empty ask side would
      // give an infinite best ask that no bid could cross.
      ASSERT_TRUE(book.best_bid() && !book.asks.empty());
      ASSERT_LT(*book.best_bid(), best_ask(book)) << "crossed book at seq " << document.seq;
      // A wall is recognised by side and position, not by price. This is worked out before the
      // branches below change wall.
      const bool is_wall_row = wall && wall->first == depth->side && wall->second == depth->position;
      // One wall is tracked at a time; another large row that appears while it stands is not
      // counted.
      if (!wall && depth->size >= k_wall_size) {
        const double touch = depth->side == "bid" ? *book.best_bid() : best_ask(book);
        // One tick is 0.01, and the extra 0.0001 absorbs floating-point error. The touch is read
        // after the update, so a wall that is itself the best price has distance 0.
        EXPECT_LE(std::abs(depth->price - touch), 0.0101) << "a wall far from the touch";
        wall.emplace(depth->side, depth->position);
        ++placed;
      } else if (is_wall_row && (depth->size < k_wall_size || depth->operation == 2)) {
        wall.reset();
        ++gone;
      }
    } else if (const auto* trade = std::get_if<l2::Trade>(&document.message)) {
      EXPECT_TRUE(trade->price == *book.best_bid() || trade->price == best_ask(book))
          << "trade at " << trade->price << " off the touch";
    }
  }
  EXPECT_GE(placed, 2);
  // Each departure needs an earlier placement, so two departures show two complete cycles.
  EXPECT_GE(gone, 2);
}

TEST(Simulator, FirehoseSendsExactlyNDocumentsThenStaysOpen) {
  SimProcess sim({"--firehose", "50000", "--ping-interval", "0.3"});
  Client client(sim.port(), "/api/ws/l2");
  client.send_text(subscribe("AMD"));
  EXPECT_EQ(as<l2::Snapshot>(client.read_document()).bids.size(), 20u);
  // The company document is read and ignored; the volume document after it supplies the number
  // from which the count goes on.
  client.read_document();
  const auto volume = client.read_document();
  std::uint64_t seq = volume.seq;
  // read_document skips keep-alive texts, which take no sequence number, so the documents must
  // still be numbered without gaps.
  for (int i = 0; i < 50000; ++i) {
    const auto document = client.read_document();
    ASSERT_EQ(document.seq, ++seq);
    ASSERT_TRUE(std::holds_alternative<l2::Depth>(document.message));
  }
  const auto report = sim.wait_for_line("firehose: sent ", 5s);
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("sent 50000 depth documents"), std::string::npos) << *report;
  // The 40 rows are the 20 bids and 20 asks of the opening snapshot.
  EXPECT_NE(report->find("after a snapshot of 40 rows"), std::string::npos) << *report;
  const auto after = client.read(3s);  // nothing but keep-alives now
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data, R"({"type":"Ping"})");
}

// A client that reads frames straight off the socket, as fast as loopback allows: it keeps up
// with rates a decoding client could not, so only the simulator can fall behind.
class RawClient {
 public:
  RawClient(std::uint16_t port, const std::string& symbol) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // A hand-written upgrade request. Only the status in the reply is checked, not its accept
    // header, so a fixed key is enough.
    asio::write(socket_, asio::buffer(std::string(
                             "GET /api/ws/l2 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n")));
    // read_until may take in bytes beyond the blank line, and these can already be the first
    // frames. Erasing just the header keeps them for next().
    const std::size_t head = asio::read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n\r\n");
    if (buffer_.find(" 101 ") == std::string::npos) throw std::runtime_error("no upgrade: " + buffer_);
    buffer_.erase(0, head);
    const std::string text = subscribe(symbol);
    // 0x81 marks a complete text frame. The second byte holds the mask bit that clients must set,
    // plus a length that must stay below 126: the 38 bytes for AAPL give 0xa6. Masking is an XOR,
    // so with four zero bytes the payload goes out unchanged.
    std::string frame = {
        static_cast<char>(0x81), static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};  // mask 0
    asio::write(socket_, asio::buffer(frame + text));
  }

  // The next frame's opcode and payload (payloads shorter than 64 KiB only).
  std::pair<int, std::string> next() {
    // Takes one frame from the buffered bytes at at_ if it is there in full; otherwise blocks for
    // more bytes and tries again from the frame's start. Server frames carry no mask, so the
    // payload directly follows the header. A connection that ends makes read_some throw.
    while (true) {
      if (buffer_.size() - at_ >= 2) {
        const auto length7 = static_cast<unsigned char>(buffer_[at_ + 1]) & 0x7f;
        std::size_t header = 2;
        std::size_t length = length7;
        // A length of 126 means that the real length follows in two bytes, high byte first: 0x01
        // 0x2c gives 256 + 44 = 300, with a header of 4 bytes.
        if (length7 == 126 && buffer_.size() - at_ >= 4) {
          header = 4;
          length = (static_cast<std::size_t>(static_cast<unsigned char>(buffer_[at_ + 2])) << 8) |
                   static_cast<unsigned char>(buffer_[at_ + 3]);
        }
        // If those two bytes have not arrived yet, header is still 2 and 126 must not be taken for
        // the payload's length.
        if (length7 != 126 || header == 4) {
          if (buffer_.size() - at_ >= header + length) {
            std::pair<int, std::string> frame{buffer_[at_] & 0x0f, buffer_.substr(at_ + header, length)};
            at_ += header + length;
            return frame;
          }
        }
      }
      // Consumed bytes are removed only when more are needed, so the many small frames from one
      // read do not each shift the rest of the buffer.
      buffer_.erase(0, at_);
      at_ = 0;
      char chunk[65536];
      buffer_.append(chunk, socket_.read_some(asio::buffer(chunk)));
    }
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string buffer_;
  // Start of the first frame not yet returned; the bytes of buffer_ before it are used up.
  std::size_t at_ = 0;
};

// At a quarter of a million documents a second the client is served, not dropped as one that is
// not reading: the writer sends what is queued in one write instead of one write per document.
TEST(Simulator, LiveModeServesAFastRateToOneClient) {
  SimProcess sim({"--rate", "250000", "--seed", "11", "--events"});
  RawClient client(sim.port(), "AAPL");
  std::uint64_t seq = 0;
  // Only binary documents count, about one second's worth at this rate.
  for (int documents = 0; documents < 250'000;) {
    const auto [opcode, payload] = client.next();
    if (opcode != 2) continue;  // the status text
    const auto document = l2::decode(std::string_view(payload));
    ASSERT_TRUE(document) << document.error().text();
    // Counting from 0 demands that the opening snapshot is number 1 and that nothing is skipped at
    // full speed.
    ASSERT_EQ(document.value().seq, ++seq);
    ++documents;
  }
  // Had the simulator given up on this client, a disconnect event would be in its output, which is
  // printed if the check fails.
  EXPECT_TRUE(events(sim, "disconnect").empty()) << sim.joined_output();
}

TEST(Simulator, RequiredApiKeyIsChecked) {
  SimProcess sim({"--api-key", "s3cret&x", "--rate", "0"});
  EXPECT_EQ(Client::handshake_error(sim.port(), "/api/ws/l2"), websocket::error::upgrade_declined);
  EXPECT_EQ(Client::handshake_error(sim.port(), "/api/ws/l2?api_key=wrong"),
            websocket::error::upgrade_declined);
  // %26 is the encoded ampersand; written plainly it would end the parameter early. The key must
  // also be found behind another parameter, and an empty error code means the handshake succeeded.
  EXPECT_FALSE(Client::handshake_error(sim.port(), "/api/ws/l2?x=1&api_key=s3cret%26x"));
}

TEST(Simulator, ServesWssWithTheGivenCertificate) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("depthwarden-sim-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  // Makes a throwaway self-signed certificate. Its alternative names must include localhost, since
  // the client below verifies that name.
  const std::string make_cert =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  SimProcess sim({"--tls-cert", cert, "--tls-key", key, "--rate", "0"});

  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // A self-signed certificate is its own root, so loading the file lets verification succeed
  // without the system's certificate store.
  tls.load_verify_file(cert);
  tls.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, tls);
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
  // The server name travels in the first TLS message, so it has to be set before the TLS
  // handshake.
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  // The layers come up from the bottom: TCP, then TLS, then the WebSocket upgrade, each running
  // over the one before.
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), sim.port()));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("localhost", "/api/ws/luld");
  ws.write(asio::buffer(subscribe("SOFI")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(Json::parse(beast::buffers_to_string(buffer.data()))["type"], "Luld");
  std::filesystem::remove_all(dir);
}

TEST(Simulator, BadCommandLinesAndScriptsExitWithStatus2) {
  // Each script is paired with a piece of the message it must cause. Positions in messages count
  // from 1: in the wait_ms case the first step is valid, and the three hex digits of the second
  // cannot form whole bytes, so "step 2" is named.
  const std::vector<std::pair<std::string, std::string>> scripts = {
      {"not json", "not valid JSON"},
      {R"({"quic":[[]]})", "unknown endpoint"},
      {R"({"l2":[[{"jump":1}]]})", "step 1: unknown step"},
      {R"({"l2":[[{"wait_ms":1},{"send_hex":"abc"}]]})", "step 2"},
      {R"({"l2":["maybe"]})", "connection 1"},
      {R"({"l2":[]})", "non-empty"},
      {R"({"l2":[[{"wall":{"symbol":"A","side":"up","price":1,"size":5}}]]})", R"("wall" needs "side")"},
      {R"({"l2":[[{"wall":{"symbol":"A","side":"bid","price":1}}]]})", R"("wall" needs "size")"},
      {R"({"l2":[[{"pull_wall":{"side":"ask"}}]]})", R"("pull_wall" needs "symbol")"},
  };
  for (const auto& [text, message] : scripts) {
    SimProcess sim({"--script", write_temp_file("bad.json", text)}, false);
    // The exit status is checked before the output, so the process has finished printing when its
    // text is searched.
    EXPECT_EQ(sim.wait_exit(5s), 2) << text;
    EXPECT_NE(sim.joined_output().find(message), std::string::npos) << sim.joined_output();
  }
  // The first entry spells out its type so that the element type of the braced list can be
  // deduced. The port is above the limit of 65535, while --firehose and --script are refused for
  // being used together.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", "70000"},
                                               {"--rate", "-1"},
                                               {"--walls", "-1"},
                                               {"--tls-cert", "/nonexistent"},
                                               {"--firehose", "1", "--script", "/dev/null"},
                                               {"--tws-codes", "5:999", "--tws-port", "0"},
                                               {"--tws-codes", "soon:1100", "--tws-port", "0"}}) {
    SimProcess sim(args, false);
    EXPECT_EQ(sim.wait_exit(5s), 2) << args[0];
  }
}

}  // namespace
