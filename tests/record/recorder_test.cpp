// The recorder (taps, sections, the writer thread, a write error) and the replay feed (order, pacing,
// pause, a damaged file), with real files, channels and an io_context.

#include "record/recorder.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zstd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "record/file_reader.hpp"
#include "record/file_writer.hpp"
#include "record/replay.hpp"
#include "record/seek_index.hpp"
#include "records.hpp"
#include "shell.hpp"
#include "trade_cases.hpp"
#include "ws_test_server.hpp"
#include "zstd_frame.hpp"

namespace depthwarden::record {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using depthwarden::testing::frame_claiming;
using depthwarden::testing::TempDir;
using namespace std::chrono_literals;

book::DepthUpdate depth(std::int32_t position, double price, std::int64_t size) {
  book::DepthUpdate u;
  u.market_maker = "MM";
  u.price = price;
  u.size = size;
  u.position = position;
  u.side = position % 2 == 0 ? book::Side::Bid : book::Side::Ask;
  u.operation = book::DepthOperation::Update;
  return u;
}

// Every entry of a file, decoded to records, with the section symbols in between as "#SYMBOL".
struct Content {
  std::vector<std::string> sections;
  std::vector<Record> records;
  std::vector<std::uint64_t> deltas;
  std::string stop;
};

Content read_file(const std::string& path) {
  Content out;
  FileReader reader(path);
  Entry entry;
  while (reader.next(entry)) {
    if (entry.document.kind == Decoded::Kind::Section) {
      out.sections.push_back(entry.document.section.symbol);
      continue;
    }
    if (entry.document.kind == Decoded::Kind::Checkpoint) continue;  // the writer's own, at time 0
    out.deltas.push_back(entry.delta_us);
    if (entry.document.kind == Decoded::Kind::Luld) {
      out.records.emplace_back(entry.document.bands);
    } else if (entry.document.kind == Decoded::Kind::Connection) {
      out.records.emplace_back(entry.document.connection);
    } else if (entry.document.kind == Decoded::Kind::Mark) {
      out.records.emplace_back(entry.document.mark);
    } else {
      records_of(entry.document.envelope.message, out.records);
    }
  }
  out.stop = reader.stop_reason();
  return out;
}

// Runs a coroutine on its own io_context with two threads, to the end.
template <class Make>
void run_on_threads(Make make) {
  asio::io_context context;
  auto done = asio::co_spawn(context, make(), asio::use_future);
  std::thread helper([&] { context.run(); });
  context.run();
  helper.join();
  done.get();
}

TEST(Recorder, RecordsEveryKindInOrderPerSectionAndLeavesOutAFinishedSectionsLateRecords) {
  TempDir dir;
  const auto path = dir.file("session.dwrec");
  auto recorder = Recorder::open(path);
  auto first = recorder->begin_section("ABAT", "ws");
  run_on_threads([&]() -> asio::awaitable<void> {
    std::vector<book::DepthUpdate> batch{depth(0, 10.0, 100), depth(1, 10.5, 200)};
    co_await first->depth(batch);
    EXPECT_TRUE(batch.empty()) << "the tap takes the updates; the forwarder fills the batch again";
    // (Records built as named locals: g++ 12 destroys aggregate temporaries inside co_await twice.)
    const feed::TradeUpdate trade{"09:30:00", "EDGX", 10.1, 5};
    co_await first->trade(trade);
    const feed::RtVolumeUpdate volume{1000, 10.2};
    co_await first->rt_volume(volume);
    const feed::CompanyInfo company{"Abat", "Tech", "Batteries"};
    co_await first->company(company);
    const std::string status = "ok";
    co_await first->status(status);
    const feed::LuldUpdate bands{11, 9};
    co_await first->luld(bands);
    // What the run adds: a connection change, and a mark at the time it marks.
    const ConnectionChange lost{false, "Connection refused"};
    co_await first->connection(lost);
    const Mark mark{feed::receive_time_us() + 5'000'000, "bell"};
    co_await first->mark(mark);
  });
  auto second = recorder->begin_section("MSFT", "ws");
  run_on_threads([&]() -> asio::awaitable<void> {
    const feed::TradeUpdate late{"late", "", 1, 1};
    co_await first->trade(late);  // the old run, after the switch
    const feed::TradeUpdate trade{"09:31:00", "", 20, 7};
    co_await second->trade(trade);
  });
  recorder->finish();

  const auto content = read_file(path);
  EXPECT_EQ(content.stop, "");
  EXPECT_EQ(content.sections, (std::vector<std::string>{"ABAT", "MSFT"}));
  ASSERT_EQ(content.records.size(), 10u);
  EXPECT_EQ(std::get<book::DepthUpdate>(content.records[1]).price, 10.5);
  EXPECT_EQ(std::get<feed::TradeUpdate>(content.records[2]).time, "09:30:00");
  EXPECT_EQ(std::get<feed::RtVolumeUpdate>(content.records[3]).vwap, 10.2);
  EXPECT_EQ(std::get<feed::CompanyInfo>(content.records[4]).industry, "Tech");
  EXPECT_EQ(std::get<StatusText>(content.records[5]).text, "ok");
  EXPECT_EQ(std::get<feed::LuldUpdate>(content.records[6]), (feed::LuldUpdate{11, 9}));
  EXPECT_EQ(std::get<ConnectionChange>(content.records[7]), (ConnectionChange{false, "Connection refused"}));
  EXPECT_EQ(std::get<Mark>(content.records[8]).label, "bell");
  EXPECT_GE(content.deltas[8], 4'000'000u) << "the mark is written at its own time";
  EXPECT_EQ(std::get<feed::TradeUpdate>(content.records[9]).time, "09:31:00");
  EXPECT_EQ(content.deltas[1], 0u) << "a batch arrives at one time";
}

// Records are written at their own market times, so a replay gives them back: a batch holding two
// receive times makes two groups, a trade keeps its time even when handed over later, and a record
// without one is written when it was handed over (never before the entry ahead of it).
TEST(Recorder, WritesRecordsAtTheirOwnMarketTimes) {
  TempDir dir;
  const auto path = dir.file("times.dwrec");
  auto recorder = Recorder::open(path);
  auto tap = recorder->begin_section("ABAT", "ws");
  const std::int64_t t = feed::receive_time_us() + 60'000'000;  // ahead of the section start
  run_on_threads([&]() -> asio::awaitable<void> {
    std::vector<book::DepthUpdate> batch{depth(0, 10.0, 1), depth(1, 10.5, 2), depth(2, 10.0, 3)};
    batch[0].time_us = batch[1].time_us = t;
    batch[2].time_us = t + 4'000;
    co_await tap->depth(batch);
    const feed::TradeUpdate trade{"09:30:00", "EDGX", 10.1, 5, t + 9'000};
    co_await tap->trade(trade);
    const std::string status = "ok";
    co_await tap->status(status);
  });
  recorder->finish();

  FileReader reader(path);
  Entry entry;
  ASSERT_TRUE(reader.next(entry));
  std::int64_t time = entry.document.section.start_us;
  std::vector<std::int64_t> times;
  while (reader.next(entry)) {
    time += static_cast<std::int64_t>(entry.delta_us);
    if (entry.document.kind != Decoded::Kind::Checkpoint) times.push_back(time);
  }
  ASSERT_EQ(times.size(), 5u);
  EXPECT_EQ(times[0], t);
  EXPECT_EQ(times[1], t);
  EXPECT_EQ(times[2], t + 4'000);
  EXPECT_EQ(times[3], t + 9'000);
  EXPECT_EQ(times[4], t + 9'000) << "the hand-over time lies before the trade's own";
}

// Far more records than the queue holds, from two producers at once: all of them reach the file.
TEST(Recorder, NeverDropsARecordWhenTheQueueIsFull) {
  TempDir dir;
  const auto path = dir.file("busy.dwrec");
  auto recorder = Recorder::open(path);
  auto tap = recorder->begin_section("ABAT", "ws");
  constexpr int k_batches = 400;
  run_on_threads([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto producer = [tap](int side) -> asio::awaitable<void> {
      for (int b = 0; b < k_batches; ++b) {
        std::vector<book::DepthUpdate> batch;
        for (int i = 0; i < 500; ++i) batch.push_back(depth(side, b * 1000 + i, i));
        co_await tap->depth(batch);
      }
    };
    auto other = asio::co_spawn(executor, producer(1), asio::use_future);
    co_await producer(0);
    while (other.wait_for(0s) != std::future_status::ready) std::this_thread::sleep_for(1ms);
  });
  recorder->finish();
  const auto content = read_file(path);
  ASSERT_EQ(content.records.size(), 2u * k_batches * 500);
  // Each producer's records keep their order.
  double last[2] = {-1, -1};
  for (const auto& r : content.records) {
    const auto& u = std::get<book::DepthUpdate>(r);
    EXPECT_GT(u.price, last[u.position]);
    last[u.position] = u.price;
  }
}

// A write that fails midway (the file size limit) stops the recording with its reason; hand-overs go
// on without waiting and the file keeps what was written before.
TEST(Recorder, WriteErrorStopsTheRecordingAndKeepsTakingRecords) {
  TempDir dir;
  const auto path = dir.file("limited.dwrec");
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit limited = old;
  limited.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &limited);
  auto recorder = Recorder::open(path, 1);
  auto tap = recorder->begin_section("ABAT", "ws");
  run_on_threads([&]() -> asio::awaitable<void> {
    for (int b = 0; b < 200; ++b) {
      std::vector<book::DepthUpdate> batch;
      for (int i = 0; i < 1000; ++i)
        batch.push_back(depth(i, (b * 7919 + i * 104729) % 100003 / 7.0, i * 13));
      co_await tap->depth(batch);
    }
  });
  recorder->finish();
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(recorder->error_cell()->get(), "Cannot write the recording " + path + ": File too large");
  const auto content = read_file(path);
  EXPECT_EQ(content.sections, std::vector<std::string>{"ABAT"});
}

// A recording written by hand: entries `gap_us` apart.
std::string write_recording(const TempDir& dir, const std::string& name, int entries, std::uint64_t gap_us) {
  const auto path = dir.file(name);
  FileWriter writer(path);
  writer.begin_section({"ABAT", "ws", 1'797'500'000'000'000});
  for (int i = 0; i < entries; ++i) {
    if (i % 10 == 5) {
      writer.append(gap_us, feed::LuldUpdate{12.0 + i, 8.0});
    } else if (i % 10 == 7) {
      writer.append(gap_us, feed::TradeUpdate{std::to_string(i), "X", 10.0 + i, i});
    } else {
      writer.append(gap_us, depth(i, 10.0 + i, i));
    }
    writer.end_frame();  // a frame per entry: a cut file keeps all but the cut frame
  }
  writer.begin_section({"NEXT", "ws", 1'797'500'009'000'000});
  writer.append(0, depth(99, 1, 1));
  writer.close();
  return path;
}

struct Replayed {
  std::vector<std::int32_t> depth_positions;
  std::vector<std::string> trade_times;
  std::vector<double> bands;
  std::chrono::steady_clock::duration took{};
};

// Plays `path` at `speed` to the end of its first section, as the run's forwarders would take it;
// `steer` runs on the side (keys).
template <class Steer>
Replayed replay(const std::string& path, double speed, std::shared_ptr<feed::ReplayControl> control,
                Steer steer, const std::optional<std::string>& symbol = std::nullopt) {
  Replayed out;
  control->speed.store(speed);
  auto [shutdown, shutdown_receiver] = async::make_watch(false);
  const auto start = std::chrono::steady_clock::now();
  run_on_threads([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto feed = start_replay(executor, open_replay(path, symbol), control, shutdown_receiver);
    std::thread side([&] { steer(*control); });
    while (auto u = co_await feed.receivers.depth.receive()) out.depth_positions.push_back(u->position);
    while (auto t = co_await feed.receivers.trades.receive()) out.trade_times.push_back(t->time);
    while (auto b = co_await feed.bands->receive()) out.bands.push_back(b->limit_up);
    side.join();
  });
  out.took = std::chrono::steady_clock::now() - start;
  return out;
}

TEST(Replay, SendsTheSectionsRecordsInOrderAndReportsTheEnd) {
  TempDir dir;
  const auto path = write_recording(dir, "order.dwrec", 30, 10);
  auto control = std::make_shared<feed::ReplayControl>();
  const auto out = replay(path, 0, control, [](feed::ReplayControl&) {});
  EXPECT_EQ(out.depth_positions.size(), 24u);
  EXPECT_TRUE(std::is_sorted(out.depth_positions.begin(), out.depth_positions.end()));
  EXPECT_EQ(out.trade_times, (std::vector<std::string>{"7", "17", "27"}));
  EXPECT_EQ(out.bands, (std::vector<double>{17, 27, 37}));
  EXPECT_TRUE(control->finished.load());
  EXPECT_EQ(control->percent.load(), 100);
  EXPECT_EQ(control->position_us.load(), 1'797'500'000'000'000 + 300);
  EXPECT_EQ(control->stop_reason.get(), "");
}

// A recording made before trades no market prints were refused live still holds them: the replay leaves
// them out, as the live feeds now do, and the entry after one keeps its recorded time.
TEST(Replay, LeavesOutTradesNoMarketPrints) {
  TempDir dir;
  const auto path = dir.file("bad-trades.dwrec");
  std::vector<std::string> taken;
  {
    FileWriter writer(path);
    writer.begin_section({"ABAT", "ws", 1'797'500'000'000'000});
    int i = 0;
    for (const auto& c : testing::k_trade_cases) {
      writer.append(10, feed::TradeUpdate{std::to_string(i), "X", c.price, c.size});
      if (c.taken) taken.push_back(std::to_string(i));
      ++i;
    }
    writer.append(10, feed::TradeUpdate{"last", "X", 11.0, 1});
    writer.close();
  }
  taken.push_back("last");
  auto control = std::make_shared<feed::ReplayControl>();
  const auto out = replay(path, 0, control, [](feed::ReplayControl&) {});
  EXPECT_EQ(out.trade_times, taken);
  EXPECT_EQ(control->stop_reason.get(), "") << "a refused trade is no damage";
  EXPECT_EQ(control->position_us.load(),
            1'797'500'000'000'000 + 10 * static_cast<std::int64_t>(std::size(testing::k_trade_cases) + 1));
}

// Recording twice into one file keeps the first run: the second run's section follows it, and a replay
// plays either.
TEST(Replay, ASecondRecordingIntoTheFileAddsItsSectionAndBothPlay) {
  TempDir dir;
  const auto path = dir.file("twice.dwrec");
  const auto record_run = [&](const std::string& symbol, const std::vector<std::string>& times) {
    auto recorder = Recorder::open(path);
    auto tap = recorder->begin_section(symbol, "ws");
    run_on_threads([&]() -> asio::awaitable<void> {
      for (const auto& time : times) {
        const feed::TradeUpdate trade{time, "ARCA", 10.5, 100};
        co_await tap->trade(trade);
      }
    });
    recorder->finish();
    return recorder->opening_note();
  };
  EXPECT_EQ(record_run("ABAT", {"09:30:00", "09:30:01"}), "");
  // The section start, the writer's checkpoint at it and the two trades.
  EXPECT_EQ(record_run("MSFT", {"10:00:00"}), "Appending to the recording " + path + " after its 4 entries");
  const auto first = replay(
      path, 0, std::make_shared<feed::ReplayControl>(), [](feed::ReplayControl&) {}, "ABAT");
  EXPECT_EQ(first.trade_times, (std::vector<std::string>{"09:30:00", "09:30:01"}));
  const auto second = replay(
      path, 0, std::make_shared<feed::ReplayControl>(), [](feed::ReplayControl&) {}, "MSFT");
  EXPECT_EQ(second.trade_times, (std::vector<std::string>{"10:00:00"}));
}

// A reconnection starts a new book with a clear; played back it clears the book in its place, as it did
// live, and is not taken for an update of one row.
TEST(Replay, ABookClearPlaysBackAsAClearInItsPlace) {
  TempDir dir;
  const auto path = dir.file("reconnected.dwrec");
  book::DepthUpdate clear;
  clear.operation = book::DepthOperation::Clear;
  const std::vector<book::DepthUpdate> applied{depth(2, 10.0, 5), clear, depth(1, 11.0, 6)};
  {
    FileWriter writer(path);
    writer.begin_section({"ABAT", "quic", 1'797'500'000'000'000});
    for (const auto& update : applied) writer.append(0, update);
    writer.close();
  }
  book::L2Book live("ABAT");
  for (const auto& update : applied) live.apply_update(update);

  book::L2Book replayed("ABAT");
  auto control = std::make_shared<feed::ReplayControl>();
  control->speed.store(0);
  auto [shutdown, shutdown_receiver] = async::make_watch(false);
  run_on_threads([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto feed = start_replay(executor, open_replay(path, std::nullopt), control, shutdown_receiver);
    while (auto u = co_await feed.receivers.depth.receive()) replayed.apply_update(*u);
  });
  EXPECT_EQ(replayed.update_count, live.update_count);
  EXPECT_TRUE(replayed.bids.empty()) << "the row from before the clear is still there";
  EXPECT_EQ(replayed.asks.size(), 1u);
}

// Loose bounds on purpose: the point is the factor, not the scheduler.
TEST(Replay, PacesByRecordedTimeTimesTheSpeed) {
  TempDir dir;
  const auto path = write_recording(dir, "paced.dwrec", 21, 100'000);  // 2.1 s of entries
  const auto out = replay(path, 4, std::make_shared<feed::ReplayControl>(), [](feed::ReplayControl&) {});
  EXPECT_GT(out.took, 400ms);
  EXPECT_LT(out.took, 1500ms);
}

TEST(Replay, PauseHoldsTheRecordsUntilResumed) {
  TempDir dir;
  const auto path = write_recording(dir, "paused.dwrec", 10, 1000);
  auto control = std::make_shared<feed::ReplayControl>();
  control->paused.store(true);
  const auto out = replay(path, 1, control, [](feed::ReplayControl& c) {
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(c.finished.load()) << "records flowed while paused";
    c.paused.store(false);
  });
  EXPECT_GE(out.took, 300ms);
  EXPECT_EQ(out.depth_positions.size(), 8u);
  EXPECT_TRUE(control->finished.load());
}

TEST(Replay, ADamagedFilePlaysItsWholeEntriesAndSaysWhereItStopped) {
  TempDir dir;
  const auto path = write_recording(dir, "whole.dwrec", 30, 10);
  // Cut as a crash cuts a file: before its index, inside its last frame.
  const auto size = read_index(path, fs::file_size(path)).start;
  ASSERT_GT(size, 5u);
  fs::resize_file(path, size - 5);
  auto control = std::make_shared<feed::ReplayControl>();
  const auto out = replay(path, 0, control, [](feed::ReplayControl&) {});
  EXPECT_EQ(out.depth_positions.size(), 24u);
  EXPECT_TRUE(control->finished.load());
  EXPECT_EQ(control->stop_reason.get(), path + " is cut off at byte " + std::to_string(size - 5) +
                                            ": an incomplete entry after entry 31");
}

TEST(Replay, OpenRefusesWhatCannotBeReplayed) {
  TempDir dir;
  const auto path = write_recording(dir, "two.dwrec", 3, 10);
  EXPECT_EQ(open_replay(path, "NEXT").section.symbol, "NEXT");
  auto source = open_replay(path, std::nullopt);
  source.counter.join();
  EXPECT_EQ(source.entries->load(), 4u) << "three records and the section's first checkpoint";
  try {
    open_replay(path, "MSFT");
    ADD_FAILURE() << "a missing section was found";
  } catch (const ReadError& e) {
    EXPECT_EQ(std::string(e.what()), path + " holds no section for MSFT");
  }
  const auto header_only = dir.file("header.dwrec");
  FileWriter(header_only).close();
  try {
    open_replay(header_only, std::nullopt);
    ADD_FAILURE() << "an empty recording was opened";
  } catch (const ReadError& e) {
    EXPECT_EQ(std::string(e.what()), header_only + " holds no recorded section");
  }
}

// A recording file around `plain` entries, compressed as a streaming writer does (size unknown).
std::string recording_of(std::string_view plain) {
  std::string out(k_magic);
  out.push_back(static_cast<char>(k_format_version));
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  std::string buffer(ZSTD_CStreamOutSize(), '\0');
  // In slices, so a large input is never copied whole.
  constexpr std::size_t k_slice = 1 << 20;
  for (std::size_t at = 0;; at += k_slice) {
    const bool last = at + k_slice >= plain.size();
    const std::string_view slice = plain.substr(std::min(at, plain.size()), k_slice);
    ZSTD_inBuffer in{slice.data(), slice.size(), 0};
    std::size_t left = 0;
    do {
      ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
      left = ZSTD_compressStream2(context.get(), &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      out.append(buffer.data(), o.pos);
    } while (last ? left != 0 : in.pos < in.size);
    if (last) return out;
  }
}

std::string section_entry(std::string symbol) {
  Bytes bytes;
  append_varint(bytes, 0);
  append_document(bytes, Section{std::move(symbol), "ws", 1'797'500'000'000'000});
  return std::string(bytes.view());
}

std::string entry(std::uint64_t delta_us, const Record& record) {
  Bytes bytes;
  append_varint(bytes, delta_us);
  append_document(bytes, record, "ABAT");
  return std::string(bytes.view());
}

// Recordings are passed around between people: whatever a file holds, its replay ends (at any speed),
// within a memory bound set by the reader, with every whole entry before the damage and the reason.
TEST(Replay, HostileRecordingsEndAndSayWhy) {
  const std::string section = section_entry("ABAT");
  const std::string one = entry(0, depth(2, 10.0, 5));
  std::string garbage(4096, '\0');
  std::uint32_t seed = 12345;
  for (auto& c : garbage) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
  // A string that claims 4 GiB, then zeros: the document never ends.
  std::string endless = section + one + std::string("\x00\xdb\xff\xff\xff\xff", 6);
  endless.resize(endless.size() + (64 << 20), '\0');
  const std::string at_limit_text(k_max_document - 64, 'x');
  const std::string over_limit_text(2 * k_max_document, 'x');

  struct Case {
    const char* name;
    std::string bytes;
    double speed;
    std::size_t depth_updates;
    const char* reason;  // part of the stop reason; empty for a clean end
  };
  const std::vector<Case> cases = {
      {"clock jumps years",
       recording_of(section + one + entry(1ull << 63, depth(4, 10.0, 6)) +
                    entry(UINT64_MAX, depth(6, 10.0, 7))),
       1, 3, ""},
      {"frame claims a 1 GiB window and 4 GiB of content",
       std::string(k_magic) + char(k_format_version) + frame_claiming(30, 0xffffffffu, section + one), 1, 0,
       "Frame requires too much memory for decoding"},
      {"64 MiB of zeros in one endless document", recording_of(endless), 0, 1,
       "corrupted document near byte"},
      {"document just under the limit",
       recording_of(section + entry(0, feed::TradeUpdate{"t", at_limit_text, 10, 1}) + one), 0, 1, ""},
      {"document over the limit",
       recording_of(section + one + entry(0, feed::TradeUpdate{"t", over_limit_text, 10, 1})), 0, 1,
       "corrupted document near byte"},
      {"garbage after the first entry", recording_of(section + one + garbage), 0, 1, "after entry 2"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.file("hostile.dwrec");
    {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file << c.bytes;
    }
    auto control = std::make_shared<feed::ReplayControl>();
    std::string reason;
    try {
      const auto out = replay(path, c.speed, control, [](feed::ReplayControl&) {});
      EXPECT_EQ(out.depth_positions.size(), c.depth_updates);
      EXPECT_TRUE(control->finished.load());
      EXPECT_LT(out.took, 10s) << "the replay waited for its clock";
      reason = control->stop_reason.get();
    } catch (const ReadError& e) {  // refused when it is opened: nothing to replay
      EXPECT_EQ(c.depth_updates, 0u);
      reason = e.what();
    }
    if (std::string_view(c.reason).empty()) {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
  }
}

TEST(Replay, ClockJumpsKeepTheRecordedPositionAndControlCharactersAreEscapedInTheLog) {
  const std::string symbol = "AB\x1b]0;x\x07";
  const auto log = testing::LogCapture::install();
  TempDir dir;
  const auto path = dir.file("odd.dwrec");
  {
    std::ofstream file(path, std::ios::binary);
    file << recording_of(section_entry(symbol) + entry(0, depth(2, 10.0, 5)) +
                         entry(UINT64_MAX, depth(4, 10.0, 6)));
  }
  auto control = std::make_shared<feed::ReplayControl>();
  replay(path, 1, control, [](feed::ReplayControl&) {});
  EXPECT_EQ(control->position_us.load(), INT64_MAX);
  EXPECT_EQ(utc_text(INT64_MAX), "9223372036854775807 µs from 1970 (no calendar date)");
  EXPECT_EQ(utc_text(1'797'500'000'000'001), "2026-12-17T09:33:20.000001Z");
  EXPECT_EQ(log->count_containing("entries of AB\\x1b]0;x\\x07"), 1u);
  for (const auto& line : log->lines()) EXPECT_EQ(line.text.find('\x1b'), std::string::npos) << line.text;
}

}  // namespace
}  // namespace depthwarden::record
