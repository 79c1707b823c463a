// One market per symbol for every endpoint, and a recording served on every endpoint: the simulator
// as QUIC, TWS and LULD viewers see it, each a real client on 127.0.0.1.

#include <gtest/gtest.h>
#include <msgpuck.h>
#include <sys/socket.h>
#include <zstd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/book.hpp"
#include "core/l2_decode.hpp"
#include "core/l2_types.hpp"
#include "feeds/quic/quic_client.hpp"
#include "feeds/quic/quic_connection.hpp"
#include "feeds/quic/quic_reader.hpp"
#include "feeds/quic/quic_url.hpp"
#include "shell.hpp"
#include "sim_process.hpp"
#include "zstd_frame.hpp"

namespace {

namespace asio = boost::asio;
namespace l2 = depthwarden::l2_types;
namespace quic = depthwarden::quic_client;
using depthwarden::testing::SimProcess;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Files of this suite, in one folder removed when the program ends.
std::string temp_path(const std::string& name) {
  static const depthwarden::testing::TempDir dir;
  return dir.file(name);
}

// The simulator with its QUIC endpoint (its CA trusted) and its TWS endpoint.
struct Simulator {
  // Both ports are passed as 0, so the simulator picks free ones and the real numbers are read
  // back from its output. The constructor returns after both listening lines have appeared, so a
  // client can connect as soon as the object exists.
  explicit Simulator(std::vector<std::string> args) {
    const auto ca = temp_path("ca.pem");
    args.insert(args.end(), {"--port", "0", "--quic-port", "0", "--quic-ca-out", ca, "--tws-port", "0"});
    process.emplace(args);
    quic_port = port_after(*process->wait_for_line("QUIC listening on udp 127.0.0.1:", 10s), "127.0.0.1:");
    tws_port = port_after(*process->wait_for_line("TWS API on 127.0.0.1:", 10s), "127.0.0.1:");
    // Set in the test's own process, after the simulator has written its CA and before a viewer is
    // built: the QUIC client's TLS verification runs here, and OpenSSL takes its default CA file
    // from this variable.
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }

  static std::uint16_t port_after(const std::string& line, const std::string& marker) {
    return static_cast<std::uint16_t>(std::stoi(line.substr(line.find(marker) + marker.size())));
  }

  // Optional because the arguments are completed in the constructor's body, before the process can
  // be started.
  std::optional<SimProcess> process;
  std::uint16_t quic_port = 0;
  std::uint16_t tws_port = 0;
};

struct TradeSeen {
  double price = 0;
  std::int64_t size = 0;
  std::string exchange;
  // Prices are compared exactly, with no tolerance, so both sides must have reached the same
  // double.
  bool operator==(const TradeSeen&) const = default;
};

// A relay viewer over QUIC on its own thread: the documents it got (by sequence number), the book
// they build and the trades, readable from the test's thread.
class QuicViewer {
 public:
  // The URL is parsed on the caller's thread, so a bad one throws from here. The coroutine is
  // spawned before the thread starts, or io_.run() would find no work and return at once. The
  // thread starts in the body, when the members declared after thread_ (the mutex, the book)
  // already exist.
  QuicViewer(std::uint16_t port, std::string symbol) : symbol_(std::move(symbol)) {
    std::string error;
    target_ = quic::parse_quic_url("quic://127.0.0.1:" + std::to_string(port), error);
    if (!target_) throw std::runtime_error(error);
    asio::co_spawn(io_, run(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters: stop_ is set first, so that when the interrupt wakes run() it leaves its
  // loop without recording a failure. The interrupt is posted because connection_ belongs to the
  // viewer's thread, and the join comes before the members that thread uses are destroyed.
  ~QuicViewer() {
    stop_ = true;
    asio::post(io_, [this] {
      // Null while the connection is still being made, and after a failed connect.
      if (connection_) connection_->interrupt();  // a viewer with nothing more to read stops waiting
    });
    if (thread_.joinable()) thread_.join();
  }

  std::vector<TradeSeen> trades() const {
    std::lock_guard lock(mutex_);
    return trades_;
  }
  // Gives copies in order of sequence number, because the map is keyed by it, even where streams
  // and datagrams arrived in another order. The caller can read them without the lock.
  std::vector<l2::L2Envelope> documents() const {
    std::lock_guard lock(mutex_);
    std::vector<l2::L2Envelope> out;
    for (const auto& [seq, document] : documents_) out.push_back(document);
    return out;
  }
  std::optional<double> best_bid() const {
    std::lock_guard lock(mutex_);
    return book_.best_bid();
  }
  // Works on book_ directly: calling the public best_bid() here would lock the same non-recursive
  // mutex twice. The best ask is the lowest price over the rows, and INFINITY left over means that
  // there are none. Without both sides there is no mid.
  std::optional<double> mid() const {
    std::lock_guard lock(mutex_);
    const auto bid = book_.best_bid();
    double ask = INFINITY;
    for (const auto& [position, row] : book_.asks) ask = std::min(ask, row.price);
    if (!bid || !std::isfinite(ask)) return std::nullopt;
    return (*bid + ask) / 2;
  }
  std::string failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  // Waits until `ready` holds of the viewer (or 10 s pass).
  template <class Ready>
  bool wait_until(Ready ready) const {
    // The predicate runs without the mutex held, since it calls the accessors that take it. It is
    // tried before the deadline is looked at, so a condition that already holds succeeds at once.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ready(*this)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  // The viewer's whole session: connect, authenticate, wait for the answer, subscribe, then take
  // documents until stopped or the connection ends. An error goes to fail() and ends the
  // coroutine, and the test's thread sees it through failure().
  asio::awaitable<void> run() {
    auto connecting = co_await quic::Connection::connect(*target_);
    if (!connecting.connection) co_return fail(connecting.error);
    connection_ = std::move(connecting.connection);
    auto& connection = *connection_;
    connection.send_control(quic::auth_line(std::nullopt));
    // Stream -1 is the control stream. The answer line may come in several chunks, so reading goes
    // on while the reader needs more, and what feed() returns is passed to consume() for the same
    // stream. The subscription is sent after this line is complete.
    for (quic::LineReader answer; answer.state() == quic::LineReader::State::NeedMore;) {
      const auto chunk = co_await connection.read(-1);
      if (chunk.kind != quic::StreamChunk::Kind::Data) co_return fail("no answer: " + chunk.error);
      connection.consume(-1, answer.feed(chunk.data));
    }
    connection.send_control(quic::subscribe_line(symbol_));
    while (!stop_) {
      const auto incoming = co_await connection.next();
      // A document arrives either whole in one datagram or framed on a stream of its own; both
      // ways end in take().
      if (incoming.kind == quic::Incoming::Kind::Datagram) {
        take(incoming.data);
      } else if (incoming.kind == quic::Incoming::Kind::Stream) {
        // A fresh reader for the stream, which carries one frame here. The frame can span many
        // chunks, and no other document is taken until it is complete. The stream is dropped once
        // its payload has been used.
        quic::FrameReader reader;
        while (reader.state() != quic::FrameReader::State::Done) {
          const auto chunk = co_await connection.read(incoming.stream_id);
          if (chunk.kind != quic::StreamChunk::Kind::Data) co_return fail("stream: " + chunk.error);
          connection.consume(incoming.stream_id, reader.feed(chunk.data));
        }
        take(reader.payload());
        connection.drop_stream(incoming.stream_id, true);
      } else {
        // An error after stop_ is the destructor's interrupt and not a failure.
        if (!stop_) fail(incoming.error);
        break;
      }
    }
    connection.close(0, "");
  }

  // Runs on the viewer's thread. Decoding is done before the lock is taken, which keeps the lock
  // short and lets the error path call fail(), which takes the same mutex.
  void take(std::string_view bytes) {
    auto result = l2::decode(bytes);
    if (!result) return fail("undecodable document: " + result.error().text());
    std::lock_guard lock(mutex_);
    // emplace keeps the first document of a sequence number. The reference points into the map, so
    // the branches below read the stored document without another copy.
    const auto& document = documents_.emplace(result.value().seq, result.value()).first->second;
    if (const auto* snapshot = std::get_if<l2::Snapshot>(&document.message)) {
      // Snapshot rows carry no operation, so they go in as inserts, bids first and then asks, in
      // the order of the rows.
      for (const auto* side : {&snapshot->bids, &snapshot->asks}) {
        for (const auto& row : *side) {
          book_.apply_update({row.exchange, row.price, row.size, row.position,
                              row.side == "bid" ? depthwarden::book::Side::Bid : depthwarden::book::Side::Ask,
                              depthwarden::book::DepthOperation::Insert});
        }
      }
    } else if (const auto* depth = std::get_if<l2::Depth>(&document.message)) {
      using depthwarden::book::DepthOperation;
      // Operation 0 inserts and 2 deletes; any other value is applied as an update.
      book_.apply_update({depth->exchange, depth->price, depth->size, depth->position,
                          depth->side == "bid" ? depthwarden::book::Side::Bid : depthwarden::book::Side::Ask,
                          depth->operation == 0   ? DepthOperation::Insert
                          : depth->operation == 2 ? DepthOperation::Delete
                                                  : DepthOperation::Update});
    } else if (const auto* trade = std::get_if<l2::Trade>(&document.message)) {
      // Kept in order of arrival, which the tape comparison relies on when it looks for a run of
      // consecutive trades.
      trades_.push_back({trade->price, trade->size, trade->exchange});
    }
  }

  // Keeps the first error, since later ones may just follow from it. Must be called without mutex_
  // held.
  void fail(std::string error) {
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = std::move(error);
  }

  std::string symbol_;
  std::optional<quic::Target> target_;
  asio::io_context io_;
  std::thread thread_;
  // Written by the test's thread and read by the viewer's, hence atomic.
  std::atomic<bool> stop_ = false;
  std::unique_ptr<quic::Connection> connection_;  // used on the viewer's thread
  // Guards the documents, the book, the trades and the failure text, which the viewer's thread
  // writes and the test's thread reads. Mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::map<std::uint64_t, l2::L2Envelope> documents_;
  depthwarden::book::L2Book book_{"viewer"};
  std::vector<TradeSeen> trades_;
  std::string failure_;
};

// The first LULD bands the WebSocket LULD endpoint sends for `symbol`: (limit_down, limit_up).
std::pair<double, double> first_bands(std::uint16_t port, const std::string& symbol) {
  namespace beast = boost::beast;
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).expires_after(10s);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/api/ws/luld");
  ws.write(asio::buffer(nlohmann::json{{"action", "subscribe"}, {"symbol", symbol}}.dump()));
  // Messages of other types are skipped until the first "Luld" one. Parsing is told not to throw:
  // text that is not JSON gives a discarded value, which is no object and so is skipped too.
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    const auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (message.is_object() && message.value("type", "") == "Luld")
      return {message["data"]["limit_down"].get<double>(), message["data"]["limit_up"].get<double>()};
  }
}

// A TWS API client: the handshake, then requests out and messages (as their fields) in.
class TwsViewer {
 public:
  explicit TwsViewer(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const timeval timeout{10, 0};  // a read that waits longer fails the test
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string offer = "v100..187";
    // The length is given because the NUL after "API" is part of the greeting and a plain C string
    // would end before it. The version range follows with its own length prefix, here 00 00 00 09
    // for nine characters.
    std::string hello("API\0", 4);
    hello += length_prefix(offer.size()) + offer;
    asio::write(socket_, asio::buffer(hello));
    read_message();  // the server's version and time
    // The start request of the TWS API: version 2, client id 7 and no optional capabilities. It
    // follows the server's greeting, which has been read by now, so later reads begin with real
    // messages.
    send({"71", "2", "7", ""});
  }

  // Every field ends in a NUL, the last one included, and the prefix counts those NULs: {"71",
  // "2"} becomes five payload bytes after 00 00 00 05.
  void send(const std::vector<std::string>& fields) {
    std::string payload;
    for (const auto& field : fields) payload.append(field).push_back('\0');
    const std::string bytes = length_prefix(payload.size()) + payload;
    asio::write(socket_, asio::buffer(bytes));
  }

  std::vector<std::string> read_message() {
    // Unsigned bytes, so a length byte of 0x80 or more is not sign-extended when the four are
    // joined, highest first. asio::read fills the whole buffer or throws, and the fault test uses
    // that throw to notice the end of the connection.
    std::array<unsigned char, 4> head{};
    asio::read(socket_, asio::buffer(head));
    std::string payload((std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) |
                            head[3],
                        '\0');
    asio::read(socket_, asio::buffer(payload));
    std::vector<std::string> fields;
    // The NUL is a terminator and not a separator: "a\0\0" gives "a" and an empty field, with no
    // third one after the last NUL. A final field without a NUL is taken up to the end.
    for (std::size_t at = 0; at < payload.size();) {
      const auto end = payload.find('\0', at);
      fields.push_back(payload.substr(at, end - at));
      at = end == std::string::npos ? payload.size() : end + 1;
    }
    return fields;
  }

 private:
  static std::string length_prefix(std::size_t n) {
    // Big-endian, as read_message() expects: 300 becomes 00 00 01 2C.
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  }

  asio::io_context io_;
  tcp::socket socket_;
};

std::vector<std::string> depth_request(const std::string& id, const std::string& symbol, int rows) {
  // TWS fields are known by their position, so an empty string holds the place of a contract
  // detail that is left out; removing one would shift all that follow. The last three are the row
  // count, the smart-depth flag and the empty options.
  return {"10", "5", id, "0", symbol, "STK", "", "0", "", "", "SMART", "", "USD", "", "", std::to_string(rows), "1", ""};
}

std::vector<std::string> trades_request(const std::string& id, const std::string& symbol) {
  // The tick-by-tick request has no version field, so the id comes straight after the message
  // type, unlike in the depth request.
  return {"97", id, "0", symbol, "STK", "", "0", "", "", "SMART", "", "USD", "", "", "AllLast", "0", "0"};
}

// Two QUIC viewers of one symbol see one tape: the trades the second sees from its start are the
// ones the first sees at the same time, not a market of its own from the beginning.
TEST(SharedMarket, TwoQuicViewersOfOneSymbolSeeTheSameTrades) {
  Simulator sim({"--rate", "2000", "--seed", "7"});
  QuicViewer first(sim.quic_port, "AAPL");
  // The first viewer must be at least 30 trades ahead before the second one connects; the last
  // check of the test uses that lead to tell a shared tape from one started anew.
  ASSERT_TRUE(first.wait_until([](const QuicViewer& v) { return v.trades().size() >= 30; })) << first.failure();
  QuicViewer second(sim.quic_port, "AAPL");
  ASSERT_TRUE(second.wait_until([](const QuicViewer& v) { return v.trades().size() >= 10; })) << second.failure();
  const auto late = second.trades();
  const std::vector<TradeSeen> wanted(late.begin(), late.begin() + 10);
  // The first viewer may not have received these trades yet, so the search is repeated on a fresh
  // copy of its tape until it finds all ten in a row.
  ASSERT_TRUE(first.wait_until([&](const QuicViewer& v) {
    const auto all = v.trades();
    return std::search(all.begin(), all.end(), wanted.begin(), wanted.end()) != all.end();
  })) << "the second viewer's trades are not on the first viewer's tape";
  const auto all = first.trades();
  // search gives the earliest match. A tape of the second viewer's own, made from the same seed,
  // would match near index 0; a shared one can match no earlier than the 30 trades seen before it
  // joined.
  EXPECT_GE(std::search(all.begin(), all.end(), wanted.begin(), wanted.end()) - all.begin(), 30)
      << "the second viewer got a tape of its own from the start";
}

// The LULD bands served over WebSocket belong to the book a QUIC viewer holds: they bracket its best
// bid, around a reference near its mid, however far the market has walked.
TEST(SharedMarket, LuldBandsBracketTheQuicBook) {
  Simulator sim({"--rate", "20000", "--seed", "7"});
  QuicViewer viewer(sim.quic_port, "ABAT");
  // At this rate, 2000 trades let the price move away from where it started, so bands built around
  // the starting price would stand out.
  ASSERT_TRUE(viewer.wait_until([](const QuicViewer& v) { return v.trades().size() >= 2000; })) << viewer.failure();
  // The bands are fetched first and the book is read afterwards while the market keeps moving, so
  // the centre is compared with a tolerance of 3% of the mid: about 0.10 at a mid of 3.40.
  const auto [down, up] = first_bands(sim.process->port(), "ABAT");
  const auto bid = viewer.best_bid();
  const auto mid = viewer.mid();
  ASSERT_TRUE(bid && mid);
  EXPECT_LT(down, *bid);
  EXPECT_GT(up, *bid);
  EXPECT_NEAR((down + up) / 2, *mid, 0.03 * *mid) << "bands " << down << ".." << up;
}

// A recording's entries before compression: the section of `symbol` begun at `start_us`, then each
// document after its delay.
std::string recording_stream(const std::string& symbol,
                             const std::vector<std::pair<std::uint64_t, std::string>>& entries,
                             std::int64_t start_us) {
  std::string stream;
  const auto varint = [&](std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) stream.push_back(static_cast<char>(0x80 | (value & 0x7F)));
    stream.push_back(static_cast<char>(value));
  };
  char buffer[512];
  char* end = mp_encode_map(buffer, 3);
  end = mp_encode_str(end, "type", 4);
  end = mp_encode_str(end, "section", 7);
  end = mp_encode_str(end, "symbol", 6);
  end = mp_encode_str(end, symbol.data(), static_cast<std::uint32_t>(symbol.size()));
  end = mp_encode_str(end, "start_us", 8);
  end = mp_encode_uint(end, static_cast<std::uint64_t>(start_us));
  varint(0);
  stream.append(buffer, end);
  for (const auto& [delay_us, document] : entries) {
    varint(delay_us);
    stream += document;
  }
  return stream;
}

std::string compressed(const std::string& stream) {
  std::string out(ZSTD_compressBound(stream.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), stream.data(), stream.size(), 3));
  return out;
}

// A recording file `name`: the header, then these zstd frames.
std::string write_recording_file(const std::string& name, const std::string& frames) {
  const auto path = temp_path(name);
  const std::string header = std::string(1, '\x89') + "DWR\r\n\x1a\n\x01";  // version 1
  std::ofstream(path, std::ios::binary | std::ios::trunc) << header << frames;
  return path;
}

std::string write_recording(const std::string& symbol,
                            const std::vector<std::pair<std::uint64_t, std::string>>& entries,
                            std::int64_t start_us) {
  return write_recording_file(symbol + ".dwr", compressed(recording_stream(symbol, entries, start_us)));
}

// A relay document as recorded: "seq" 0 first, then the type, the symbol and `fields` more pairs.
class RecordedDocument {
 public:
  RecordedDocument(const char* type, const std::string& symbol, std::uint32_t fields) {
    // The map's size is written before its contents, so the caller must add exactly `fields` pairs
    // afterwards; the three extra are the ones added here.
    end_ = mp_encode_map(end_, fields + 3);
    key("seq");
    end_ = mp_encode_uint(end_, 0);
    key("type");
    text(type);
    key("symbol");
    text(symbol);
  }
  RecordedDocument& key(const char* name) { return text(name); }
  RecordedDocument& text(const std::string& value) {
    end_ = mp_encode_str(end_, value.data(), static_cast<std::uint32_t>(value.size()));
    return *this;
  }
  RecordedDocument& number(double value) {
    end_ = mp_encode_double(end_, value);
    return *this;
  }
  RecordedDocument& integer(std::int64_t value) {
    // Encoded as unsigned, so the value must not be negative.
    end_ = mp_encode_uint(end_, static_cast<std::uint64_t>(value));
    return *this;
  }
  RecordedDocument& row(int position, const char* side, double price, std::int64_t size, const char* exchange) {
    // Five pairs follow, matching the map size. A row is one element of the array whose header was
    // written just before it.
    end_ = mp_encode_map(end_, 5);
    key("position").integer(position).key("side").text(side).key("price").number(price);
    return key("size").integer(size).key("exchange").text(exchange);
  }
  // Writes the header alone; the caller adds `count` elements next.
  RecordedDocument& array(std::uint32_t count) {
    end_ = mp_encode_array(end_, count);
    return *this;
  }
  std::string bytes() const { return std::string(buffer_, static_cast<std::size_t>(end_ - buffer_)); }

 private:
  char buffer_[1024];
  // Points into this object's own buffer, so a copy would still write into the original. The tests
  // chain calls on a temporary and keep just the string from bytes().
  char* end_ = buffer_;
};

// A recording is served on QUIC and TWS as on WebSocket: its book and its trades, not a market, and
// each trade at its recorded time (TWS sends it as Unix seconds, the relay as the recorded text).
TEST(SharedMarket, ARecordingIsServedOverQuicAndTws) {
  const auto snapshot = RecordedDocument("snapshot", "ABAT", 2)
                            .key("bids").array(1).row(0, "bid", 3.40, 500, "NSDQ")
                            .key("asks").array(1).row(0, "ask", 3.41, 700, "ARCA")
                            .bytes();
  const auto depth = RecordedDocument("depth", "ABAT", 6)
                         .key("position").integer(1).key("operation").integer(0).key("side").text("bid")
                         .key("price").number(3.39).key("size").integer(300).key("exchange").text("EDGX")
                         .bytes();
  const auto trade = RecordedDocument("trade", "ABAT", 4)
                         .key("time").text("09:30:00").key("price").number(3.41).key("size").integer(100)
                         .key("exchange").text("ARCA")
                         .bytes();
  // The program's own notes are not served: an outage and a mark recorded between the depth and the trade.
  const auto outage = RecordedDocument("connection", "ABAT", 2)
                          .key("connected").integer(0).key("reason").text("Connection refused")
                          .bytes();
  const auto mark = RecordedDocument("mark", "ABAT", 2).key("time_us").integer(1).key("label").text("x").bytes();
  // The first document waits long enough for every request of a viewer to be in.
  // Recorded on 2026-12-17, starting 09:29:59.5 UTC.
  constexpr std::int64_t k_day_start = 1'797'465'600;
  const auto path = write_recording("ABAT", {{300'000, snapshot}, {1'000, depth}, {200, outage}, {300, mark},
                                             {500, trade}},
                                    (k_day_start + 9 * 3600 + 29 * 60 + 59) * 1'000'000 + 500'000);
  Simulator sim({"--replay", path, "--speed", "1"});

  TwsViewer tws(sim.tws_port);
  tws.send(trades_request("21", "ABAT"));
  tws.send(depth_request("22", "ABAT", 5));
  QuicViewer viewer(sim.quic_port, "ABAT");

  ASSERT_TRUE(viewer.wait_until([](const QuicViewer& v) { return v.documents().size() >= 3; })) << viewer.failure();
  const auto documents = viewer.documents();
  ASSERT_EQ(documents.size(), 3u);
  const auto* book = std::get_if<l2::Snapshot>(&documents[0].message);
  ASSERT_TRUE(book);
  ASSERT_EQ(book->bids.size(), 1u);
  EXPECT_EQ(book->bids[0].exchange, "NSDQ");
  ASSERT_TRUE(std::holds_alternative<l2::Depth>(documents[1].message));
  EXPECT_EQ(std::get<l2::Depth>(documents[1].message).exchange, "EDGX");
  EXPECT_EQ(viewer.trades(), (std::vector<TradeSeen>{{3.41, 100, "ARCA"}}));
  EXPECT_EQ(viewer.failure(), "") << "only relay documents are served";

  // Depth rows as (side, position, operation, price, size, maker); the trade as (price, size, exchange).
  using Row = std::tuple<std::string, std::string, std::string, double, double, std::string>;
  std::vector<Row> rows;
  std::optional<TradeSeen> tick;
  std::string tick_time;
  while (rows.size() < 3 || !tick) {
    const auto m = tws.read_message();
    if (m[0] == "13" && m.size() >= 9)
      rows.emplace_back(m[6], m[3], m[5], std::stod(m[7]), std::stod(m[8]), m[4]);
    if (m[0] == "99" && m.size() >= 8) {
      tick = TradeSeen{std::stod(m[4]), std::stoll(m[5]), m[7]};
      tick_time = m[3];
    }
  }
  EXPECT_EQ(tick_time, std::to_string(k_day_start + 9 * 3600 + 30 * 60)) << "09:30:00 on the recorded day";
  EXPECT_EQ(rows, (std::vector<Row>{{"0", "0", "0", 3.41, 700, "ARCA"},
                                    {"1", "0", "0", 3.40, 500, "NSDQ"},
                                    {"1", "1", "0", 3.39, 300, "EDGX"}}));
  EXPECT_EQ(*tick, (TradeSeen{3.41, 100, "ARCA"}));
}

// The simulator reads a recording within the limits of the program's reader: a frame may ask for an
// 8 MiB window, no more (a file that asks for more is refused at the start, exit status 1, saying why),
// and a document over 1 MiB ends the recording there (what came before is still served).
TEST(SharedMarket, ARecordingBeyondTheReadersLimitsIsRefused) {
  const auto snapshot =
      RecordedDocument("snapshot", "ABAT", 2).key("bids").array(0).key("asks").array(0).bytes();
  const std::string stream = recording_stream("ABAT", {{0, snapshot}}, 1'000'000);
  const auto status_of = [](std::size_t text_bytes) {
    std::string document(64, '\0');
    char* end = mp_encode_map(document.data(), 3);
    end = mp_encode_str(end, "seq", 3);
    end = mp_encode_uint(end, 0);
    end = mp_encode_str(end, "type", 4);
    end = mp_encode_str(end, "status", 6);
    end = mp_encode_str(end, "text", 4);
    document.resize(static_cast<std::size_t>(end - document.data()));
    std::string header(8, '\0');
    header.resize(static_cast<std::size_t>(
        mp_encode_strl(header.data(), static_cast<std::uint32_t>(text_bytes)) - header.data()));
    // Delay 0, then the document.
    return std::string(1, '\0') + document + header + std::string(text_bytes, 'x');
  };
  constexpr std::size_t k_limit = 1 << 20;
  struct Case {
    const char* name;
    std::string frames;
    const char* says;  // in the simulator's output; empty: it serves the file without a word
  };
  const auto size = static_cast<std::uint32_t>(stream.size());
  const std::vector<Case> cases = {
      {"a frame asking for an 8 MiB window", depthwarden::testing::frame_claiming(23, size, stream), ""},
      // zstd bounds the window by the content size the frame claims: this one claims 4 GiB.
      {"a frame asking for 16 MiB", depthwarden::testing::frame_claiming(24, 0xffffffffu, stream),
       "Frame requires too much memory for decoding (a window over 8 MiB)"},
      {"a document just under 1 MiB", compressed(stream + status_of(k_limit - 64)), ""},
      {"a document over 1 MiB", compressed(stream + status_of(2 * k_limit)), "more than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_recording_file("limits.dwr", c.frames);
    const bool refused = std::string_view(c.says).starts_with("Frame");
    SimProcess sim({"--replay", path, "--port", "0", "--quic-port", "0", "--tws-port", "0"}, !refused);
    if (refused) {
      EXPECT_EQ(sim.wait_exit(10s), 1);
    }
    if (*c.says == '\0') {
      EXPECT_EQ(sim.joined_output().find("depthwarden-sim: "), std::string::npos) << sim.joined_output();
    } else {
      const auto line = sim.wait_for_line(c.says, 10s);
      ASSERT_TRUE(line) << sim.joined_output();
      EXPECT_TRUE(line->starts_with("depthwarden-sim: " + path)) << *line;
    }
  }
}

// The TWS endpoint's soak faults, one connection's life: first an error that ends the depth request
// (nothing more comes for it), then the socket closed.
TEST(SharedMarket, TwsFaultsEndDepthThenTheConnection) {
  Simulator sim({"--rate", "200", "--faults", "0.5", "--seed", "7"});
  TwsViewer tws(sim.tws_port);
  tws.send(depth_request("22", "AAPL", 5));
  std::vector<std::string> message;
  // Reads past depth rows, and past code 2152 for the same request, until another error for
  // request 22 arrives. The size is tested before fields 2 and 3 are used.
  do {
    message = tws.read_message();
  } while (!(message[0] == "4" && message.size() > 3 && message[2] == "22" && message[3] != "2152"));
  EXPECT_EQ(message[3], "322");
  // After the error no depth row of request 22 comes; then the socket ends.
  bool depth_after_error = false;
  // The loop has no exit of its own: it ends when a read throws because the socket has closed. A
  // depth row is noted in a flag and checked afterwards, so reading goes on to the hangup.
  try {
    for (;;) {
      message = tws.read_message();
      if (message[0] == "13" || message[0] == "12") depth_after_error = true;
    }
  } catch (const boost::system::system_error&) {
    // the socket ended
  }
  EXPECT_FALSE(depth_after_error);
  // The socket can close before the simulator's log line has been read, so the line is waited for.
  EXPECT_TRUE(sim.process->wait_for_line("depthwarden-sim fault: tws #7 hangup", 5s)) << sim.process->joined_output();
}

}  // namespace
