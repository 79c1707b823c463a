#pragma once
// Reads a recording file entry by entry, decompressing as it goes. A file cut anywhere or damaged
// later on yields every whole entry before the damage, then stops with a reason that names the file
// and the byte offset; a file that is missing, empty, foreign or of a newer format version is refused
// when it is opened. Not thread-safe.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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
  // A trade no market prints is left out, and the entry after it takes on its time.
  bool next(Entry& entry);
  // The next entry as it was recorded, such a trade included (`refused` then holds why it is left out
  // of a replay); false as next() is.
  bool next_recorded(Entry& entry, std::optional<l2_types::DecodeError>& refused);
  // The undecoded document of the entry read last, valid until the next call.
  std::string_view last_document() const { return last_document_; }
  // The next entry without decoding its document (a well-formed MessagePack value); the view stays valid
  // until the next call.
  bool next_raw(std::uint64_t& delta_us, std::string_view& document);

  // Goes on reading at `offset`, the start of a zstd frame that begins with an entry, counting
  // `entries_before` entries before it. Reading stops there as at any damage when the offset holds no
  // frame. Keeps the file open: the index and checkpoints are found this way without reading the file.
  void seek(std::uint64_t offset, std::uint64_t entries_before);
  // Where the entry read last can be reached again: the start of the last frame before it that ended
  // with an entry, and how many entries come between that frame's start and it.
  std::pair<std::uint64_t, std::uint64_t> last_entry_place() const {
    return {mark_before_entry_.first, entries_ - 1 - mark_before_entry_.second};
  }
  std::uint8_t version() const { return version_; }
  std::FILE* file() const { return file_; }

  // Why reading ended before the clean end of the file; empty after a clean end.
  const std::string& stop_reason() const { return stop_; }
  const std::string& path() const { return path_; }
  std::uint64_t file_size() const { return file_size_; }
  // File bytes handed to the decompressor so far.
  std::uint64_t file_offset() const { return offset_; }
  std::uint64_t entries() const { return entries_; }
  // Where the last compressed frame whose entries have all been read ends in the file (the header's
  // end before any), and how many entries the file holds up to there: a writer may go on from there.
  std::uint64_t whole_frames_end() const { return whole_end_; }
  std::uint64_t entries_in_whole_frames() const { return whole_entries_; }

 private:
  enum class Fill { More, End };
  Fill fill();
  // Room for `bytes` more decompressed bytes at data_end_.
  char* room_for(std::size_t bytes);
  bool stop(std::string reason);
  // Moves the whole-frame mark over every frame that ended where the entries read so far end.
  void pass_frame_ends();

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
  // Frames that ended, as (file offset after the frame, decompressed bytes up to its end), not yet
  // passed by the entries read; decompressed and parsed bytes are counted from the file's start.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> frame_ends_;
  std::uint64_t decompressed_ = 0;
  std::uint64_t parsed_ = 0;
  std::uint64_t whole_end_ = k_header_size;
  std::uint64_t whole_entries_ = 0;
  // The whole-frame mark before the last entry was taken: an undecodable entry does not count.
  std::pair<std::uint64_t, std::uint64_t> mark_before_entry_{k_header_size, 0};
  std::string_view last_document_;
  std::uint8_t version_ = 0;
  bool input_done_ = false;
  bool stopped_ = false;
  std::string stop_;
};

}  // namespace depthwarden::record
