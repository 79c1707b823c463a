/*
 * Runs the screenless work on a recording: listing its sections, exporting its tables, and
 * scanning it on a background thread while a replay plays. The list and the export return an exit
 * code, 1 when the reader gave a stop reason, and still print what was read before that point.
 * Progress goes to standard error and results to standard output, so redirected results stay free
 * of the bar. The scan shares a locked cell with its consumer, replacing the contents with a
 * longer list as sections turn up.
 */
#include "app/recording_tools.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "core/symbol.hpp"
#include "log/log.hpp"
#include "record/export.hpp"
#include "record/sections.hpp"

namespace depthwarden::recording_tools {
namespace {

using Clock = std::chrono::steady_clock;

feed::RecordingSections published(const record::SectionList& list, bool done) {
  feed::RecordingSections out;
  out.done = done;
  for (const auto& info : list.sections) {
    out.sections.push_back(
        {info.number, info.section.symbol, info.section.transport, info.section.start_us, info.length_us()});
  }
  return out;
}

// Decimal megabytes, not MiB: 27,100,000 bytes give "27.1 MB".
std::string megabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// " [█████████░░░░░░░░░░░]  45 %  12.3 MB of 27.1 MB  85.2 MB/s  0:03 left": redrawn in place on a
// terminal, at most ten times a second; nothing at all when standard error is no terminal.
class ProgressBar {
 public:
  ProgressBar() : shown_(::isatty(STDERR_FILENO) == 1), started_(Clock::now()) {}
  ~ProgressBar() { clear(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(std::uint64_t read, std::uint64_t size) {
    if (!shown_) return;
    const auto now = Clock::now();
    // The first call draws at once because drawn_ is still false; after that, calls within 100 ms
    // of the last drawing are dropped.
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    const double rate = seconds > 0 ? static_cast<double>(read) / seconds : 0;
    // An empty file counts as complete, which also avoids dividing by zero.
    const double fraction =
        size > 0 ? std::min(1.0, static_cast<double>(read) / static_cast<double>(size)) : 1;
    std::string left = "--:--";
    // Both are unsigned, so size - read would wrap if more were read than the size says. With 12
    // of 30 MB read at 6 MB/s, 18 MB remain, giving "0:03".
    if (rate > 0 && size >= read) {
      const auto s = static_cast<std::uint64_t>(static_cast<double>(size - read) / rate);
      left = fmt::format("{}:{:02}", s / 60, s % 60);
    }
    const std::string figures = fmt::format("  {:3.0f} %  {} of {}  {}/s  {} left", fraction * 100,
                                            megabytes(read), megabytes(size), megabytes(rate), left);
    // The figures are ASCII, so their byte count is their width. With 49 characters of figures on
    // 80 columns the bar gets 27 cells and the line takes 79, so it does not wrap. The test keeps
    // the unsigned subtraction from going below zero on a narrow terminal.
    const std::size_t room =
        terminal_columns() > figures.size() + 12 ? terminal_columns() - figures.size() - 4 : 8;
    const std::size_t bar = std::min<std::size_t>(room, 40);
    const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(bar));
    std::string text = "\r [";
    for (std::size_t i = 0; i < bar; ++i) text += i < filled ? "█" : "░";
    text += "]" + figures + "\x1b[K";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }
  // Writes nothing unless a bar is on screen, so the destructor emits no escape codes into a
  // redirected standard error.
  void clear() {
    if (!drawn_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }

 private:
  static std::size_t terminal_columns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
  }

  bool shown_;
  bool drawn_ = false;
  Clock::time_point started_;
  Clock::time_point last_{};
};

void print_report(const record::ExportReport& report, double seconds) {
  for (const auto& section : report.sections) {
    std::cout << fmt::format("Section {}: {} ({}, from {})\n", section.number,
                             log::escape(section.section.symbol), log::escape(section.section.transport),
                             record::utc_text(section.section.start_us));
    for (const auto& table : section.tables)
      std::cout << fmt::format("  {:<10} {:>12} rows  {}\n", table.kind, table.rows, table.path);
  }
  std::cout << fmt::format("{} rows in {:.2f} s ({:.0f} rows/s)\n", report.rows, seconds,
                           seconds > 0 ? static_cast<double>(report.rows) / seconds : 0.0);
}

}  // namespace

int list_sections(const std::string& path) {
  const auto list = record::list_sections(path);
  for (const auto& info : list.sections) std::cout << record::section_line(info) << '\n';
  std::cout << std::flush;
  if (list.stop.empty()) return 0;
  std::cerr << "Error: the list stops early: " << list.stop << std::endl;
  return 1;
}

int export_tables(const config::Args& args) {
  record::ExportRequest request;
  request.file = *args.export_file;
  request.dir = args.export_dir;
  request.form = args.export_format == "jsonl" ? record::TableForm::Jsonl : record::TableForm::Csv;
  if (args.symbol) request.choice.symbol = symbol::to_upper(*args.symbol);
  request.choice.number = args.section;
  const auto started = Clock::now();
  record::ExportReport report;
  {
    // The block ends the bar's life before the report is printed; an exception also erases it,
    // leaving a clean line for the error message.
    ProgressBar bar;
    report = record::export_recording(
        request, [&bar](std::uint64_t read, std::uint64_t size) { bar.update(read, size); });
  }
  print_report(report, std::chrono::duration<double>(Clock::now() - started).count());
  if (report.stop.empty()) return 0;
  std::cerr << "Error: the export stopped early: " << report.stop
            << "\nThe tables hold every whole entry before that point." << std::endl;
  return 1;
}

SectionScan::SectionScan(std::string path)
    : found_(std::make_shared<feed::Locked<feed::RecordingSections>>()) {
  // The thread owns the path and a share of the cell and never touches the object itself.
  // Destroying the jthread requests a stop and joins; the callback passes that on by returning
  // false at its next call.
  thread_ = std::jthread([path = std::move(path), found = found_](std::stop_token stop) {
    try {
      const auto list = record::list_sections(path, [&](const record::SectionList& so_far) {
        found->set(published(so_far, false));
        return !stop.stop_requested();
      });
      found->set(published(list, true));
    } catch (const std::exception&) {
      // The replay's own reader reports what is wrong with the file; `/` offers what was found.
      found->lock()->done = true;
    }
  });
}

}  // namespace depthwarden::recording_tools
