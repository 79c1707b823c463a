// Recording and replay figures: the writer's rate, bytes per depth record and a tap's encoding cost on a
// market-like stream (or on an existing recording), and a replay at full speed through the real replay feed,
// the feed channels and a depth forwarder applying every record to a book, until the book has them all.
//
//   bench-record_bench [RECORDS] [--level ZSTD_LEVEL] [--file RECORDING]      (RECORDS defaults to 1000000)

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <random>
#include <span>
#include <thread>

#include "busy_book.hpp"
#include "core/book.hpp"
#include "record/file_writer.hpp"
#include "record/replay.hpp"

namespace {

namespace asio = boost::asio;
using namespace depthwarden;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Depth updates shaped like a busy book: 20 rows a side on a cent grid around a slow random walk, round
// lots, a handful of market makers.
std::vector<book::DepthUpdate> market_updates(std::size_t count) {
  std::mt19937_64 random(42);
  std::vector<book::DepthUpdate> out;
  out.reserve(count);
  double mid = 187.30;
  for (std::size_t i = 0; i < count; ++i) {
    bench::walk_mid(random, mid);
    out.push_back(bench::busy_book_update(random, mid));
  }
  return out;
}

std::string write_market(const std::string& path, std::size_t count, int level) {
  const auto updates = market_updates(count);
  const auto start = Clock::now();
  {
    record::FileWriter writer(path, level);
    writer.begin_section({"AAPL", "ws", 1'797'500'000'000'000});
    auto last_frame = Clock::now();
    for (std::size_t i = 0; i < updates.size(); ++i) {
      writer.append(i % 64 == 0 ? 3 : 0, updates[i]);  // batches of 64 arriving together
      if (i % 4096 == 0 && Clock::now() - last_frame > std::chrono::seconds(1)) {
        writer.end_frame();
        last_frame = Clock::now();
      }
    }
    writer.close();
  }
  const double seconds = seconds_since(start);
  const auto bytes = std::filesystem::file_size(path);
  std::cout << fmt::format(
      "write:  {} depth records in {:.3f} s, {:.0f} records/s (encode + zstd level {} + write, one thread)\n",
      count, seconds, static_cast<double>(count) / seconds, level);
  std::cout << fmt::format("size:   {} bytes, {:.2f} bytes per depth record\n", bytes,
                           static_cast<double>(bytes) / static_cast<double>(count));

  // The live path's share: a tap encodes each batch into a reused buffer on the feed's thread.
  record::Bytes documents;
  const auto encode_start = Clock::now();
  for (std::size_t i = 0; i < updates.size(); i += 64) {
    documents.clear();
    const std::size_t n = std::min<std::size_t>(64, updates.size() - i);
    record::append_group(documents, std::span(updates).subspan(i, n), "AAPL");
  }
  std::cout << fmt::format(
      "tap:    {:.1f} ns per depth record to encode a batch of 64 (the feed thread's share)\n",
      seconds_since(encode_start) * 1e9 / static_cast<double>(count));
  return path;
}

// Replays the file's first section at full speed into the channels; a depth forwarder applies every
// update to a book under its lock, as the run does. Returns records/s until the last one is applied.
void replay(const std::string& path) {
  auto source = record::open_replay(path, std::nullopt);
  const auto entries = source.entries;  // counted beside the replay; done once the replay task is gone
  asio::io_context context;
  auto control = std::make_shared<feed::ReplayControl>();
  control->speed.store(0);
  auto [shutdown, shutdown_receiver] = async::make_watch(false);
  book::L2Book book(source.section.symbol);
  std::uint64_t applied = 0;
  const auto start = Clock::now();
  auto feed = record::start_replay(context.get_executor(), std::move(source), control, shutdown_receiver);
  auto done = asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        std::vector<book::DepthUpdate> batch;
        while (co_await feed.receivers.depth.receive_batch(batch, feed::k_depth_capacity) > 0) {
          for (auto& u : batch) book.apply_update(std::move(u));
          applied += batch.size();
          batch.clear();
        }
      },
      asio::use_future);
  std::thread helper([&] { context.run(); });
  context.run();
  helper.join();
  done.get();
  const double seconds = seconds_since(start);
  std::cout << fmt::format(
      "replay: {} entries ({} depth updates applied) in {:.3f} s at --speed 0, {:.0f} records/s\n",
      entries->load(), applied, seconds, static_cast<double>(applied) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 1'000'000;
  std::string file;
  int level = record::FileWriter::k_default_level;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--file" && i + 1 < argc) {
      file = argv[++i];
    } else if (arg == "--level" && i + 1 < argc) {
      level = std::stoi(argv[++i]);
    } else {
      count = std::stoull(arg);
    }
  }
  if (file.empty()) {
    const auto path =
        std::filesystem::temp_directory_path() / ("record-bench-" + std::to_string(getpid()) + ".dwrec");
    write_market(path.string(), count, level);
    replay(path.string());
    std::filesystem::remove(path);
  } else {
    replay(file);
  }
}
