#pragma once
// Writes a recording file: the header, then entries compressed with zstd. A frame ends (and the file is
// flushed) whenever end_frame() is called, so a reader of a cut file gets every entry before the last
// ended frame. Not thread-safe: one writer thread owns it.

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "record/append.hpp"
#include "record/format.hpp"
#include "record/seek_index.hpp"

struct ZSTD_CCtx_s;

namespace depthwarden::record {

// A failed create or write; what() names the file and the system's reason.
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FileWriter {
 public:
  // Creates the file and writes the header or, when the file holds a recording, goes on after its last
  // whole entry (cutting a damaged end back to it): a recording is never overwritten. Throws WriteError,
  // also for a file there that is not a recording (find_append_point).
  // zstd's own default: at the firehose it costs the writer thread no more than level 1, for half the bytes.
  static constexpr int k_default_level = 3;
  explicit FileWriter(std::string path, int level = k_default_level);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Each throws WriteError; after a throw the writer only accepts close().
  void begin_section(const Section& section);
  void append(std::uint64_t delta_us, const Record& record);
  // Entries encoded elsewhere, arriving together: `documents` is the first entry's document followed by
  // whole entries (varint and document) of the rest; `delta_us` is the first entry's time.
  void append_encoded(std::uint64_t delta_us, std::string_view documents, std::uint64_t entries);
  void end_frame();
  // A checkpoint document (record/checkpoint.hpp) at the time of the last entry, in a frame of its own,
  // and its point in the index.
  void write_checkpoint(std::int64_t time_us, std::string_view document);
  // A mark written in the open frame, for the index: the market time it marks.
  void note_mark(std::int64_t time_us);
  // Ends the frame, writes the index (record/seek_index.hpp) and closes the file. Throws WriteError;
  // idempotent.
  void close();

  const std::string& path() const { return path_; }
  std::uint64_t compressed_bytes() const { return written_; }
  std::uint64_t entries() const { return entries_; }
  bool frame_open() const { return frame_open_; }
  // What the file held when it was opened.
  const AppendPoint& appended() const { return appended_; }
  // The index's points so far; `indexed` false when the file will get none (it went on from a recording
  // without a whole index, which a reader scans).
  const std::vector<IndexPoint>& points() const { return points_; }
  bool indexed() const { return indexed_; }

 private:
  void go_on_after(AppendPoint& point);
  void take_index_over(AppendPoint& point);
  void end_section();
  void compress(std::string_view input, bool end);
  void compress_pending(bool end);
  void write(const void* data, std::size_t size);
  [[noreturn]] void fail(const std::string& what, int error);

  std::string path_;
  std::FILE* file_ = nullptr;
  ZSTD_CCtx_s* context_ = nullptr;
  Bytes pending_;       // uncompressed entries not yet handed to zstd
  std::string out_;     // compressed output buffer
  std::string symbol_;  // of the current section
  AppendPoint appended_;
  std::uint64_t written_ = 0;
  std::uint64_t file_end_ = 0;     // the file's size as written so far
  std::uint64_t frame_start_ = 0;  // where the open frame starts
  std::int64_t time_us_ = 0;       // the recorded time of the last entry
  std::vector<IndexPoint> points_;
  bool indexed_ = true;
  bool in_section_ = false;
  std::uint64_t entries_ = 0;
  bool frame_open_ = false;
};

}  // namespace depthwarden::record
