// Seeking in a replay shows what playing the file to the same point shows: the same screen lines and
// the same heatmap columns, forward and back, paused and playing, in a recorded session with a
// reconnection (a new book) in it; a file without an index (cut by a crash) and a file of version 1 seek
// by a scan, and a hostile index is refused and the file scanned instead.

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "app/forwarding.hpp"
#include "core/run_state.hpp"
#include "record/checkpoint.hpp"
#include "record/file_reader.hpp"
#include "record/recorder.hpp"
#include "record/replay.hpp"
#include "record/seek_index.hpp"
#include "shell.hpp"
#include "tui/state.hpp"
#include "tui/tui.hpp"

namespace depthwarden {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using book::DepthOperation;
using book::Side;
using depthwarden::testing::TempDir;
using namespace std::chrono_literals;

constexpr int k_seconds = 60;

// A session of a minute at 200 depth updates a second over ten rows a side, a trade every 100 ms, volume
// every second, company and status once, LULD bands now and then, an outage from 20 s to 25 s (the
// connection lost with its reason, no records) and the reconnection at 25 s: the book cleared and built
// again at other prices; marks at 10 s and 40 s. Its times start a second after the section's.
std::int64_t record_session(const std::string& path) {
  auto recorder = record::Recorder::open(path);
  auto tap = recorder->begin_section("ABAT", "ws");
  const std::int64_t t0 = feed::receive_time_us() + 1'000'000;
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // (Named records: g++ 12 destroys aggregate temporaries inside co_await twice.)
        const feed::CompanyInfo company{"Abat Inc", "Tech", "Battery"};
        co_await tap->company(company);
        const std::string status = "Subscribed";
        co_await tap->status(status);
        double base = 10.0;
        for (int ms = 0; ms < k_seconds * 1000; ms += 5) {
          const std::int64_t at = t0 + ms * 1000LL;
          if (ms == 10'000 || ms == 40'000) {
            const record::Mark mark{at, ms == 10'000 ? "open" : "later"};
            co_await tap->mark(mark);
          }
          if (ms == 20'000) {
            const record::ConnectionChange lost{false, "Connection refused"};
            co_await tap->connection(lost);
          }
          if (ms > 20'000 && ms < 25'000) continue;  // the outage: nothing arrives
          std::vector<book::DepthUpdate> batch;
          if (ms == 25'000) {
            batch.push_back({"", 0, 0, 0, Side::Bid, DepthOperation::Clear, at});
            base = 10.5;
          }
          const int position = (ms / 5) % 10;
          const auto operation = ms < 100 || ms == 25'000 ? DepthOperation::Insert : DepthOperation::Update;
          for (const Side side : {Side::Bid, Side::Ask}) {
            const double price = side == Side::Bid ? base - 0.01 * position : base + 0.01 + 0.01 * position;
            batch.push_back({position % 3 == 0 ? "ARCA" : "NSDQ", price, 100 + (ms * 7 + position) % 900,
                             position, side, operation, at});
          }
          if (ms == 25'000) {
            for (int p = 0; p < 10; ++p) {
              if (p == position) continue;
              batch.push_back({"EDGX", base - 0.01 * p, 500, p, Side::Bid, DepthOperation::Insert, at});
              batch.push_back(
                  {"EDGX", base + 0.01 + 0.01 * p, 500, p, Side::Ask, DepthOperation::Insert, at});
            }
          }
          co_await tap->depth(batch);
          if (ms == 25'000) {
            // Written at the time it is handed over, after the new book (the change is looked at every
            // 20 ms live): the outage lasts from 20 s to the new book in the file's times.
            const record::ConnectionChange back{true, ""};
            co_await tap->connection(back);
          }
          if (ms % 100 == 0) {
            const feed::TradeUpdate trade{"09:30:" + std::to_string(ms / 1000), "ARCA",
                                          base + 0.01 * ((ms / 100) % 3 - 1), 100 + ms % 700, at};
            co_await tap->trade(trade);
          }
          if (ms % 1000 == 0) {
            const feed::RtVolumeUpdate volume{1000.0 + ms, base + 0.001 * ms};
            co_await tap->rt_volume(volume);
          }
          if (ms % 7000 == 0) {
            const feed::LuldUpdate bands{base * 1.1 + ms * 1e-6, base * 0.9};
            co_await tap->luld(bands);
          }
        }
      },
      asio::use_future);
  io.run();
  done.get();
  recorder->finish();
  return t0;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A replay of `path` through the run's own forwarders into fresh cells, on a thread of its own.
class ReplayRun {
 public:
  explicit ReplayRun(const std::string& path, const std::function<void(feed::ReplayControl&)>& setup)
      : cells_(feed::make_run_state("ABAT", 10, {.chart = true})),
        control_(std::make_shared<feed::ReplayControl>()) {
    setup(*control_);
    auto [shutdown, receiver] = async::make_watch(false);
    shutdown_ = std::move(shutdown);
    auto started = record::start_replay(io_.get_executor(), record::open_replay(path, std::nullopt), control_,
                                        std::move(receiver));
    cells_.connected = started.connected;
    cells_.feed_failure = started.failure;
    cells_.replay = control_;
    forwarding::start_feed_forwarders(io_.get_executor(), std::move(started.receivers), cells_);
    forwarding::start_luld_forwarder(io_.get_executor(), std::move(*started.bands), cells_);
    auto seen = std::make_shared<feed::SymbolRunState>(cells_);
    seen->replay = nullptr;
    control_->cells.set(std::move(seen));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ReplayRun() {
    shutdown_.set(true);
    thread_.join();
  }

  feed::ReplayControl& control() { return *control_; }

  // Waits until the replay has paused at its pause time and the forwarders have applied what it sent.
  void wait_paused() {
    ASSERT_TRUE(wait_for([&] { return control_->paused.load() && control_->pause_at_us.load() == 0; }));
    std::this_thread::sleep_for(150ms);
  }
  void seek(std::int64_t to_us) {
    const auto done = control_->seeks.load();
    control_->seek_to_us.store(to_us);
    ASSERT_TRUE(wait_for([&] { return control_->seeks.load() > done; }));
  }

  // The screen (all but the replay line, whose position and percentage are the replay's own), and the
  // heatmap's columns.
  std::vector<std::string> screen() {
    // The order-flow figures are sampled once per drawn frame (and start again after a seek): each
    // screen compared is the first frame after a fresh start of them.
    *cells_.metrics->lock() = metrics::MetricsTracker{};
    auto state = tui::TuiState::from_args(config::Args{}, cells_);
    state.view.heatmap.shown = true;
    term::Buffer buffer(term::Rect{0, 0, 180, 60});
    tui::draw_frame(state, tui::NormalMode{}, buffer);
    std::vector<std::string> lines;
    for (auto& line : buffer.lines()) {
      if (line.find("Replay") == std::string::npos) lines.push_back(std::move(line));
    }
    return lines;
  }
  std::vector<heatmap::Column> columns() {
    std::vector<heatmap::Column> out;
    auto book = cells_.book->lock();
    cells_.heatmap->lock()->copy_columns(1, heatmap::History::k_seconds, *book, out);
    return out;
  }
  std::size_t tape_size() { return cells_.trades->lock()->size(); }
  std::uint64_t updates() { return cells_.book->lock()->update_count; }

 private:
  asio::io_context io_;
  feed::SymbolRunState cells_;
  std::shared_ptr<feed::ReplayControl> control_;
  async::WatchSender<bool> shutdown_;
  std::thread thread_;
};

struct Seen {
  std::vector<std::string> screen;
  std::vector<heatmap::Column> columns;
};

// What playing the file shows at each of `points` (ascending): one replay at full speed, paused there.
std::vector<Seen> played_to(const std::string& path, const std::vector<std::int64_t>& points) {
  std::vector<Seen> seen;
  ReplayRun run(path, [&](feed::ReplayControl& c) {
    c.speed.store(0);
    c.pause_at_us.store(points.front());
  });
  for (std::size_t i = 0; i < points.size(); ++i) {
    run.wait_paused();
    seen.push_back({run.screen(), run.columns()});
    if (i + 1 < points.size()) {
      run.control().pause_at_us.store(points[i + 1]);
      run.control().paused.store(false);
    }
  }
  return seen;
}

void expect_same(const Seen& played, ReplayRun& run, const std::string& where) {
  SCOPED_TRACE(where);
  const auto screen = run.screen();
  ASSERT_EQ(screen.size(), played.screen.size());
  for (std::size_t i = 0; i < screen.size(); ++i) EXPECT_EQ(screen[i], played.screen[i]) << "line " << i;
  EXPECT_EQ(run.columns(), played.columns);
}

std::int64_t at(std::int64_t t0, double seconds) {
  return t0 + static_cast<std::int64_t>(seconds * 1e6);
}

class Seek : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    path_ = dir_->file("session.dwrec");
    t0_ = record_session(path_);
  }
  static void TearDownTestSuite() { delete dir_; }

  // Seeks paused forward (past the reconnection) and back (before it), then while playing to a point
  // where the replay pauses: each time the screen and the columns playing shows there.
  static void seeks_equal_play(const std::string& path) {
    const std::vector<std::int64_t> points = {at(t0_, 12.3), at(t0_, 22.5), at(t0_, 25.0), at(t0_, 26.02),
                                              at(t0_, 47.5)};
    const auto played = played_to(path, points);
    ASSERT_FALSE(played[0].screen.empty());
    EXPECT_NE(played[2].screen, played[3].screen) << "the reconnection's new book shows";
    const auto shows = [](const Seen& seen, std::string_view text) {
      return std::any_of(seen.screen.begin(), seen.screen.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(shows(played[1], "DISCONNECTED") && shows(played[1], "Connection refused"))
        << "in the outage";
    EXPECT_FALSE(shows(played[3], "DISCONNECTED")) << "after it";
    ReplayRun run(path, [](feed::ReplayControl& c) { c.paused.store(true); });
    ASSERT_TRUE(wait_for([&] { return run.control().end_us.load() > 0; })) << "the index or scan ends";
    EXPECT_EQ(run.control().marks.get(), (std::vector<std::int64_t>{at(t0_, 10), at(t0_, 40)}));
    run.seek(points[4]);
    expect_same(played[4], run, "paused, forward past the reconnection");
    EXPECT_EQ(run.tape_size(), feed::k_tape_capacity);
    run.seek(points[1]);
    expect_same(played[1], run, "paused, back into the outage");
    run.seek(points[3]);
    expect_same(played[3], run, "paused, forward just after it");
    run.seek(points[0]);
    expect_same(played[0], run, "paused, back before it");
    // Playing at full speed: a seek back, then on to a point where the replay pauses.
    run.control().speed.store(0);
    run.control().paused.store(false);
    run.control().pause_at_us.store(points[2]);
    run.seek(at(t0_, 3));
    run.wait_paused();
    expect_same(played[2], run, "playing from a seek to the reconnection");
  }

  static TempDir* dir_;
  static std::string path_;
  static std::int64_t t0_;
};

TempDir* Seek::dir_ = nullptr;
std::string Seek::path_;
std::int64_t Seek::t0_ = 0;

TEST_F(Seek, ASeekShowsWhatPlayingToThatPointShows) {
  const auto index = record::read_index(path_, fs::file_size(path_));
  ASSERT_TRUE(index.found);
  ASSERT_EQ(index.refusal, "");
  seeks_equal_play(path_);
}

// Cut before the index, as a crash leaves a file: it is scanned for its checkpoints.
TEST_F(Seek, AFileWithoutAnIndexSeeksByAScan) {
  const auto cut = dir_->file("cut.dwrec");
  fs::copy_file(path_, cut, fs::copy_options::overwrite_existing);
  fs::resize_file(cut, record::read_index(path_, fs::file_size(path_)).start);
  EXPECT_FALSE(record::read_index(cut, fs::file_size(cut)).found);
  seeks_equal_play(cut);
}

// While paused, n plays one entry at a time, from where a seek went.
TEST_F(Seek, StepsPlayOneEntryEachWhilePaused) {
  ReplayRun run(path_, [](feed::ReplayControl& c) { c.paused.store(true); });
  ASSERT_TRUE(wait_for([&] { return run.control().end_us.load() > 0; }));
  run.seek(at(t0_, 12.3));
  const std::uint64_t before = run.updates();
  for (std::uint64_t step = 1; step <= 3; ++step) {
    run.control().steps.fetch_add(1);
    ASSERT_TRUE(wait_for([&] { return run.updates() == before + step; })) << "step " << step;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(run.updates(), before + step) << "one depth update per step";
  }
  EXPECT_TRUE(run.control().paused.load());
}

// The same session as a version 1 file: the entries without the checkpoints, in frames of 1000, no index.
void write_version_1(const std::string& from, const std::string& to) {
  record::FileReader reader(from);
  std::string file(record::k_magic);
  file.push_back(1);
  record::Bytes frame;
  const auto end_frame = [&] {
    std::string out(ZSTD_compressBound(frame.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), frame.data(), frame.size(), 3));
    file += out;
    frame.clear();
  };
  std::uint64_t delta = 0;
  std::string_view document;
  for (std::uint64_t n = 1; reader.next_raw(delta, document); ++n) {
    if (record::is_checkpoint_document(document)) continue;
    record::append_varint(frame, delta);
    frame.append(document);
    if (n % 1000 == 0) end_frame();
  }
  end_frame();
  std::ofstream(to, std::ios::binary) << file;
}

TEST_F(Seek, AVersion1FileSeeksByAScan) {
  const auto old = dir_->file("old.dwrec");
  write_version_1(path_, old);
  EXPECT_EQ(record::FileReader(old).version(), 1);
  seeks_equal_play(old);
}

// The file's own index with its points changed as `change` does: refused with the file's name and the
// byte offset, and the file is scanned instead.
std::string with_index(const std::string& from, const std::string& to,
                       const std::function<void(std::vector<record::IndexPoint>&)>& change) {
  const auto index = record::read_index(from, fs::file_size(from));
  auto points = index.points;
  change(points);
  std::ifstream in(from, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  bytes.resize(index.start);
  bytes += record::encode_index(points, index.start);
  std::ofstream(to, std::ios::binary) << bytes;
  return record::read_index(to, bytes.size()).refusal;
}

TEST_F(Seek, AHostileIndexIsRefusedWithTheFileAndTheByteAndTheFileIsScanned) {
  using Points = std::vector<record::IndexPoint>;
  const auto first_point_byte = record::read_index(path_, fs::file_size(path_)).start + 8 + 8;
  const auto byte_of = [&](std::size_t point) {
    return std::to_string(first_point_byte + point * record::k_index_point_bytes);
  };
  const auto hostile = dir_->file("hostile.dwrec");
  const std::vector<std::tuple<const char*, std::function<void(Points&)>, std::string>> cases = {
      {"past the end", [](Points& p) { p[3].offset = 1ull << 40; },
       hostile + ": index refused at byte " + byte_of(3) + ": point 3 points past the end of the data"},
      {"out of order", [](Points& p) { std::swap(p[4], p[5]); },
       hostile + ": index refused at byte " + byte_of(5) + ": point 5 is out of order"},
      {"a loop", [](Points& p) { p[6].offset = p[5].offset; },
       hostile + ": index refused at byte " + byte_of(6) + ": point 6 points back to byte"},
  };
  for (const auto& [name, change, refusal] : cases) {
    SCOPED_TRACE(name);
    const auto why = with_index(path_, hostile, change);
    EXPECT_EQ(why.substr(0, refusal.size()), refusal) << why;
    auto source = record::open_replay(hostile, std::nullopt);
    source.counter.join();
    EXPECT_EQ(source.index->refusal, why);
    EXPECT_GT(source.index->points.size(), 10u) << "the scan found the checkpoints";
  }
  // A point that names a frame holding no checkpoint is found when a seek reads it: refused then, and
  // the scan's points take over.
  with_index(path_, hostile, [](Points& p) { p[8].offset = p[7].offset + 3; });
  seeks_equal_play(hostile);
}

// Cut inside a checkpoint's frame, or inside the index: the replay plays and seeks up to the last whole
// entry; a seek to the end shows what playing to the end shows.
TEST_F(Seek, ACutFilePlaysAndSeeksUpToItsLastWholeEntry) {
  const auto index = record::read_index(path_, fs::file_size(path_));
  const auto cut = dir_->file("cut-short.dwrec");
  for (const std::uint64_t length : {index.points[9].offset + 7, index.start + 20}) {
    SCOPED_TRACE(length);
    fs::copy_file(path_, cut, fs::copy_options::overwrite_existing);
    fs::resize_file(cut, length);
    Seen played;
    {
      ReplayRun run(cut, [](feed::ReplayControl& c) { c.speed.store(0); });
      ASSERT_TRUE(wait_for([&] { return run.control().finished.load(); }));
      std::this_thread::sleep_for(150ms);
      played = {run.screen(), run.columns()};
    }
    ReplayRun run(cut, [](feed::ReplayControl& c) { c.paused.store(true); });
    ASSERT_TRUE(wait_for([&] { return run.control().end_us.load() > 0; }));
    run.seek(at(t0_, 30));
    run.seek(run.control().end_us.load());
    expect_same(played, run, "at the end");
  }
}

}  // namespace
}  // namespace depthwarden
