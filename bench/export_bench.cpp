// Export figures: a market-like recording (depth updates in bursts, a trade and a volume record now and
// then) exported to CSV and to JSON Lines by the real export, in records per second of the tables
// written and megabytes per second of the file read. The goal is 2 million records/s to CSV.
//
//   bench-export_bench [RECORDS] [--file RECORDING]      (RECORDS defaults to 5000000)

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <random>

#include "busy_book.hpp"
#include "record/export.hpp"
#include "record/file_writer.hpp"
#include "shell.hpp"

namespace {

using namespace depthwarden;
using Clock = std::chrono::steady_clock;

// A busy book: 20 rows a side on a cent grid around a slow random walk, six market makers; every 50th
// record a trade, every 500th an RT volume record; 64 updates arrive together.
void write_market(const std::string& path, std::size_t count) {
  std::mt19937_64 random(42);
  record::FileWriter writer(path);
  writer.begin_section({"AAPL", "ws", 1'797'500'000'000'000});
  double mid = 187.30;
  double volume = 1'000'000;
  for (std::size_t i = 0; i < count; ++i) {
    bench::walk_mid(random, mid);
    const std::uint64_t delta = i % 64 == 0 ? 40 : 0;
    if (i % 50 == 49) {
      writer.append(delta, feed::TradeUpdate{"09:31:05.123", bench::k_busy_makers[random() % 6],
                                             std::round(mid * 100) / 100,
                                             static_cast<std::int64_t>(100 * (1 + random() % 5))});
    } else if (i % 500 == 499) {
      volume += 500;
      writer.append(delta, feed::RtVolumeUpdate{volume, mid});
    } else {
      writer.append(delta, bench::busy_book_update(random, mid));
    }
    if (i % 200'000 == 0) writer.end_frame();
  }
  writer.close();
}

void export_as(const std::string& file, const std::string& dir, record::TableForm form, const char* name) {
  const auto start = Clock::now();
  const auto report = record::export_recording({file, dir, form, {}});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::uintmax_t written = 0;
  for (const auto& section : report.sections) {
    for (const auto& table : section.tables) written += std::filesystem::file_size(table.path);
  }
  const double file_mb = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
  std::cout << fmt::format(
      "{:<6} {} records in {:.3f} s: {:.2f} million records/s, {:.1f} MB/s of the recording, {:.0f} MB "
      "written{}\n",
      name, report.rows, seconds, static_cast<double>(report.rows) / seconds / 1e6, file_mb / seconds,
      static_cast<double>(written) / 1e6, report.stop.empty() ? "" : " (stopped: " + report.stop + ")");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 5'000'000;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--file" && i + 1 < argc) {
      file = argv[++i];
    } else {
      count = std::stoull(arg);
    }
  }
  const testing::TempDir dir;
  if (file.empty()) {
    file = dir.file("market.dwrec");
    write_market(file, count);
  }
  std::cout << fmt::format("recording: {} bytes\n", std::filesystem::file_size(file));
  export_as(file, dir.file("csv"), record::TableForm::Csv, "csv:");
  export_as(file, dir.file("jsonl"), record::TableForm::Jsonl, "jsonl:");
  return 0;
}
