#pragma once
// Reads a recording file entry by entry, decompressing as it goes. A file cut anywhere or damaged
// later on yields every whole entry before the damage, then stops with a reason that names the file
// and the byte offset; a file that is missing, empty, foreign or of a newer format version is refused
// when it is opened. Not thread-safe.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "record/format.hpp"

struct ZSTD_DCtx_s;

namespace depthwarden::record {

class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Entry {
  std::uint64_t delta_us = 0;
  Decoded document;  // reused from entry to entry
};

class FileReader {
 public:
  // Opens the file and checks its header. Throws ReadError.
  explicit FileReader(std::string path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The next entry; false at the end of the file or where reading stopped (stop_reason() tells which).
  bool next(Entry& entry);
  // The next entry without decoding its document (a well-formed MessagePack value); the view stays valid
  // until the next call.
  bool next_raw(std::uint64_t& delta_us, std::string_view& document);

  // Why reading ended before the clean end of the file; empty after a clean end.
  const std::string& stop_reason() const { return stop_; }
  const std::string& path() const { return path_; }
  std::uint64_t file_size() const { return file_size_; }
  // File bytes handed to the decompressor so far.
  std::uint64_t file_offset() const { return offset_; }
  std::uint64_t entries() const { return entries_; }

 private:
  enum class Fill { More, End };
  Fill fill();
  // Room for `bytes` more decompressed bytes at data_end_.
  char* room_for(std::size_t bytes);
  bool stop(std::string reason);

  std::string path_;
  std::FILE* file_ = nullptr;
  ZSTD_DCtx_s* context_ = nullptr;
  std::string input_;
  std::size_t input_pos_ = 0;
  std::size_t input_size_ = 0;
  // Decompressed bytes: [data_pos_, data_end_) is not parsed yet.
  std::unique_ptr<char[]> data_;
  std::size_t data_capacity_ = 0;
  std::size_t data_pos_ = 0;
  std::size_t data_end_ = 0;
  std::uint64_t file_size_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t entries_ = 0;
  std::size_t frame_left_ = 0;  // the decompressor's hint: 0 when the last frame is complete
  bool input_done_ = false;
  bool stopped_ = false;
  std::string stop_;
};

}  // namespace depthwarden::record
