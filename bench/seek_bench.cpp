// Seeking in a long recording. A market like the simulator's live one (a random walk with ten levels a
// side, several market makers per level, trades at the touch with volume and VWAP after them, a wall
// now and then, LULD bands) is recorded through the real recorder (taps, queue, writer thread, its
// checkpoints) with market times of MINUTES at RATE documents a second; then:
//   open    the file opened for replay with its index, and without it (cut as a crash leaves it: the
//           scan's time);
//   seek    20 seeks to random times through the real replay feed and the run's forwarders, each timed
//           from the key (the request) to the state set in the cells, forward and back (median, max);
//   size    what the checkpoints and the index add, and the file against the same entries as a version
//           1 file in frames of one second of market time (what a live recording of today writes).
// The recording rate with checkpoints against the firehose without recording is bench-firehose's.
//
//   bench-seek_bench [--minutes 60] [--rate 25000] [--keep FILE]

#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "app/forwarding.hpp"
#include "core/run_state.hpp"
#include "record/checkpoint.hpp"
#include "record/file_reader.hpp"
#include "record/recorder.hpp"
#include "record/replay.hpp"
#include "record/seek_index.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace depthwarden;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The simulator's live market in outline, one document at a time at `rate` per second of market time.
class Market {
 public:
  explicit Market(std::int64_t t0) : t0_(t0) {}

  std::int64_t time_us(std::uint64_t document, double rate) const {
    return t0_ + static_cast<std::int64_t>(static_cast<double>(document) * 1e6 / rate);
  }
  // A depth update at the touch or behind it; a trade (and then volume) one time in twenty.
  bool trade_next() { return random_() % 20 == 0; }
  book::DepthUpdate depth(std::int64_t at) {
    static const char* const k_makers[] = {"NSDQ", "ARCA", "EDGX", "BATS"};
    if (random_() % 40 == 0) mid_ += random_() % 2 == 0 ? 0.01 : -0.01;
    book::DepthUpdate u;
    u.side = random_() % 2 == 0 ? book::Side::Bid : book::Side::Ask;
    u.position = static_cast<std::int32_t>(random_() % 40);  // ten levels of four makers
    const double offset = 0.01 * (u.position / 4 + 1);
    u.price = std::round((u.side == book::Side::Bid ? mid_ - offset : mid_ + offset) * 100) / 100;
    u.size = static_cast<std::int64_t>(100 * (1 + random_() % 30));
    // A wall every half minute or so, for a while.
    if (at / 1'000'000 % 30 < 8 && u.position == 0) u.size = 40'000;
    u.market_maker = k_makers[u.position % 4];
    u.operation = book::DepthOperation::Update;
    u.time_us = at;
    return u;
  }
  feed::TradeUpdate trade(std::int64_t at) {
    const double price = mid_ + (random_() % 2 == 0 ? 0.01 : -0.01);
    const auto size = static_cast<std::int64_t>(100 * (1 + random_() % 10));
    volume_ += static_cast<double>(size);
    notional_ += price * static_cast<double>(size);
    const std::int64_t s = at / 1'000'000;
    return {fmt::format("{:02}:{:02}:{:02}", s / 3600 % 24, s / 60 % 60, s % 60), "ARCA", price, size, at};
  }
  feed::RtVolumeUpdate volume() const { return {volume_, notional_ / std::max(volume_, 1.0)}; }
  feed::LuldUpdate bands() const { return {std::round(mid_ * 110) / 100, std::round(mid_ * 90) / 100}; }

 private:
  std::int64_t t0_;
  std::mt19937_64 random_{7};
  double mid_ = 42.50;
  double volume_ = 0;
  double notional_ = 0;
};

// Records the market through the recorder; returns the market's first time.
std::int64_t record_market(const std::string& path, int minutes, double rate) {
  auto recorder = record::Recorder::open(path);
  auto tap = recorder->begin_section("ABAT", "ws");
  const std::int64_t t0 = feed::receive_time_us() + 1'000'000;
  const auto documents = static_cast<std::uint64_t>(minutes * 60 * rate);
  const auto start = Clock::now();
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Market market(t0);
        const feed::CompanyInfo company{"Abat Inc", "Batteries", "Industrial"};
        co_await tap->company(company);
        std::vector<book::DepthUpdate> batch;
        for (std::uint64_t n = 0; n < documents; ++n) {
          const std::int64_t at = market.time_us(n, rate);
          if (!market.trade_next()) {
            batch.push_back(market.depth(at));
            if (batch.size() < 64) continue;
            co_await tap->depth(batch);
            batch.clear();
            continue;
          }
          if (!batch.empty()) co_await tap->depth(batch);
          batch.clear();
          const auto trade = market.trade(at);
          co_await tap->trade(trade);
          const auto volume = market.volume();
          co_await tap->rt_volume(volume);
          if (n % 500'000 == 0) {
            const auto bands = market.bands();
            co_await tap->luld(bands);
          }
        }
        if (!batch.empty()) co_await tap->depth(batch);
      },
      asio::use_future);
  io.run();
  done.get();
  recorder->finish();
  const double seconds = ms_since(start) / 1000;
  std::cout << fmt::format(
      "record: {} documents ({} min at {:.0f}/s of market time) in {:.1f} s, {:.0f} documents/s\n", documents,
      minutes, rate, seconds, static_cast<double>(documents) / seconds);
  return t0;
}

// A replay through the run's forwarders into cells, paused, on a thread of its own.
struct Replay {
  asio::io_context io;
  feed::SymbolRunState cells = feed::make_run_state("ABAT", 10, {.chart = true});
  std::shared_ptr<feed::ReplayControl> control = std::make_shared<feed::ReplayControl>();
  async::WatchSender<bool> shutdown;
  std::thread thread;

  explicit Replay(record::ReplaySource source) {
    control->paused.store(true);
    auto [stop, receiver] = async::make_watch(false);
    shutdown = std::move(stop);
    auto started = record::start_replay(io.get_executor(), std::move(source), control, std::move(receiver));
    cells.connected = started.connected;
    cells.feed_failure = started.failure;
    forwarding::start_feed_forwarders(io.get_executor(), std::move(started.receivers), cells);
    forwarding::start_luld_forwarder(io.get_executor(), std::move(*started.bands), cells);
    auto seen = std::make_shared<feed::SymbolRunState>(cells);
    control->cells.set(std::move(seen));
    thread = std::thread([this] { io.run(); });
  }
  ~Replay() {
    shutdown.set(true);
    thread.join();
  }
  // Milliseconds from the request to the state in the cells.
  double seek(std::int64_t to_us) {
    const auto done = control->seeks.load();
    const auto start = Clock::now();
    control->seek_to_us.store(to_us);
    while (control->seeks.load() == done) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return ms_since(start);
  }
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void open_and_seek(const std::string& path, std::int64_t t0, int minutes) {
  auto start = Clock::now();
  auto source = record::open_replay(path, std::nullopt);
  const double open_ms = ms_since(start);
  const bool indexed = source.index->complete.load();
  std::cout << fmt::format("open:   {:.1f} ms with the index (goal <= 200 ms), index {}\n", open_ms,
                           indexed ? "read" : "missing");
  Replay replay(std::move(source));
  std::mt19937_64 random(11);
  std::vector<double> forward, back;
  std::int64_t at = replay.control->start_us.load();
  for (int i = 0; i < 20; ++i) {
    const std::int64_t target =
        t0 + static_cast<std::int64_t>(random() % (static_cast<std::uint64_t>(minutes) * 60'000'000));
    (target >= at ? forward : back).push_back(replay.seek(target));
    at = target;
  }
  const auto max_of = [](const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  };
  std::cout << fmt::format(
      "seek:   forward {} seeks median {:.1f} ms (max {:.1f}); back {} seeks median {:.1f} ms "
      "(max {:.1f}); goal <= 300 ms\n",
      forward.size(), median(forward), max_of(forward), back.size(), median(back), max_of(back));
  const std::size_t tape = replay.cells.trades->lock()->size();
  const std::size_t rows = [&] {
    auto book = replay.cells.book->lock();
    return book->bids.size() + book->asks.size();
  }();
  std::cout << fmt::format("        tape {} trades, book {} rows after the last seek\n", tape, rows);
}

// The same entries without checkpoints as a version 1 file, a frame per `frame_entries` (a second of
// market time, as a live recording ends its frames).
std::uint64_t version_1_size(const std::string& path, std::uint64_t frame_entries) {
  record::FileReader reader(path);
  ZSTD_CCtx* context = ZSTD_createCCtx();
  std::uint64_t size = record::k_header_size;
  record::Bytes frame;
  std::string out;
  const auto end_frame = [&] {
    out.resize(ZSTD_compressBound(frame.size()));
    size += ZSTD_compressCCtx(context, out.data(), out.size(), frame.data(), frame.size(),
                              record::FileWriter::k_default_level);
    frame.clear();
  };
  std::uint64_t delta = 0;
  std::string_view document;
  for (std::uint64_t n = 1; reader.next_raw(delta, document); ++n) {
    if (record::is_checkpoint_document(document)) continue;
    record::append_varint(frame, delta);
    frame.append(document);
    if (n % frame_entries == 0) end_frame();
  }
  end_frame();
  ZSTD_freeCCtx(context);
  return size;
}

void sizes(const std::string& path, double rate) {
  const auto index = record::read_index(path, fs::file_size(path));
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::uint64_t checkpoints = 0, count = 0;
  for (const auto& point : index.points) {
    if (point.kind != record::IndexPoint::Kind::Checkpoint) continue;
    checkpoints += ZSTD_findFrameCompressedSize(bytes.data() + point.offset, bytes.size() - point.offset);
    ++count;
  }
  const std::uint64_t index_bytes = bytes.size() - index.start;
  const std::uint64_t v1 = version_1_size(path, static_cast<std::uint64_t>(rate));
  std::cout << fmt::format(
      "size:   {} bytes; {} checkpoints {} bytes ({:.2f} %), index {} bytes\n", bytes.size(), count,
      checkpoints, 100.0 * static_cast<double>(checkpoints) / static_cast<double>(bytes.size()), index_bytes);
  std::cout << fmt::format("        as version 1 in 1 s frames: {} bytes; ratio {:.3f} (goal <= 1.2)\n", v1,
                           static_cast<double>(bytes.size()) / static_cast<double>(v1));
}

void without_index(const std::string& path) {
  const std::string cut = path + ".cut";
  fs::copy_file(path, cut, fs::copy_options::overwrite_existing);
  fs::resize_file(cut, record::read_index(path, fs::file_size(path)).start);
  const auto start = Clock::now();
  auto source = record::open_replay(cut, std::nullopt);
  const double open_ms = ms_since(start);
  source.counter.join();
  std::cout << fmt::format(
      "scan:   without the index: open {:.1f} ms, the scan for seek points {:.0f} ms ({} points)\n", open_ms,
      ms_since(start), source.index->points.size());
  fs::remove(cut);
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 60;
  double rate = 25'000;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--minutes") minutes = std::stoi(argv[i + 1]);
    if (arg == "--rate") rate = std::stod(argv[i + 1]);
    if (arg == "--keep") keep = argv[i + 1];
  }
  const std::string path =
      keep.empty()
          ? (fs::temp_directory_path() / ("seek-bench-" + std::to_string(getpid()) + ".dwrec")).string()
          : keep;
  fs::remove(path);
  const std::int64_t t0 = record_market(path, minutes, rate);
  open_and_seek(path, t0, minutes);
  sizes(path, rate);
  without_index(path);
  if (keep.empty()) fs::remove(path);
}
