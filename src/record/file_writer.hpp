#pragma once
// Writes a recording file: the header, then entries compressed with zstd. A frame ends (and the file is
// flushed) whenever end_frame() is called, so a reader of a cut file gets every entry before the last
// ended frame. Not thread-safe: one writer thread owns it.

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "record/append.hpp"
#include "record/format.hpp"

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
  // Ends the frame and closes the file. Throws WriteError; idempotent.
  void close();

  const std::string& path() const { return path_; }
  std::uint64_t compressed_bytes() const { return written_; }
  std::uint64_t entries() const { return entries_; }
  bool frame_open() const { return frame_open_; }
  // What the file held when it was opened.
  const AppendPoint& appended() const { return appended_; }

 private:
  void go_on_after(AppendPoint& point);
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
  std::uint64_t entries_ = 0;
  bool frame_open_ = false;
};

}  // namespace depthwarden::record
