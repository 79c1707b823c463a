/*
 * Reads a recording entry by entry from its zstd frames. next() calls next_recorded(), which
 * decodes what next_raw() cuts from the decompressed buffer, and next_raw() calls fill() whenever
 * the buffer holds no whole entry. Beside this the reader tracks the last frame end that is also
 * an entry's end, a place where reading can go on later. Damage sets a reason through stop(), but
 * entries decompressed before bad data are still delivered.
 */
#include "record/file_reader.hpp"

#include <fmt/format.h>
#include <msgpuck.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <tuple>

#include "log/log.hpp"

namespace depthwarden::record {
namespace {

// Upper limit of the input buffer: a 5000-byte file gets 5000 bytes and a larger one at most
// 131072. A size of 0 still gets one byte, since a read of zero bytes would look like the end.
constexpr std::size_t k_chunk = 128 * 1024;

spdlog::logger& lg() {
  static auto& logger = log::logger("depthwarden::replay");
  return logger;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left, because a + b itself would wrap before it could be tested.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

FileReader::FileReader(std::string path) : path_(std::move(path)) {
  file_ = std::fopen(path_.c_str(), "rb");
  if (file_ == nullptr)
    throw ReadError(fmt::format("Cannot open the recording {}: {}", path_, std::strerror(errno)));
  // The destructor does not run when a constructor throws, so the file is closed here. The
  // decompression context is created only after the last refusal and needs no release.
  auto refuse = [&](std::string text) {
    std::fclose(file_);
    file_ = nullptr;
    throw ReadError(std::move(text));
  };
  struct stat info {};
  if (fstat(fileno(file_), &info) == 0) file_size_ = static_cast<std::uint64_t>(info.st_size);
  // A folder opens for reading, and its reads fail as if it were empty.
  if (S_ISDIR(info.st_mode)) refuse(fmt::format("{} is a folder, not a recording", path_));
  char header[k_header_size];
  const std::size_t got = std::fread(header, 1, k_header_size, file_);
  if (got == 0) refuse(fmt::format("{} is empty: not a recording", path_));
  // The length is tested first, so that bytes fread did not fill are not compared.
  if (got < k_magic.size() || std::string_view(header, k_magic.size()) != k_magic) {
    refuse(fmt::format("{} is not a depthwarden recording (no recording header at byte 0)", path_));
  }
  if (got < k_header_size) refuse(fmt::format("{} is cut off at byte {}, inside its header", path_, got));
  const auto version = static_cast<std::uint8_t>(header[k_magic.size()]);
  if (version == 0 || version > k_format_version) {
    refuse(fmt::format("{} has recording format version {} at byte {}; this program reads version {}", path_,
                       version, k_magic.size(), k_format_version));
  }
  version_ = version;
  offset_ = k_header_size;
  context_ = ZSTD_createDCtx();
  // A frame that needs a larger window fails to decompress, which limits the memory a file can
  // demand.
  ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, k_max_window_log);
  // A small file needs no more room than itself.
  input_.resize(static_cast<std::size_t>(std::clamp<std::uint64_t>(file_size_, 1, k_chunk)));
}

FileReader::~FileReader() {
  if (file_ != nullptr) std::fclose(file_);
  ZSTD_freeDCtx(context_);
}

// `offset` must be the start of a frame, as decompression begins afresh there. `entries_before`
// continues the entry count used in messages and marks. The decompressed and parsed totals restart
// at 0, so they count from this point.
void FileReader::seek(std::uint64_t offset, std::uint64_t entries_before) {
  // Resets the session only, which keeps the window limit set in the constructor.
  ZSTD_DCtx_reset(context_, ZSTD_reset_session_only);
  input_pos_ = input_size_ = 0;
  data_pos_ = data_end_ = 0;
  frame_left_ = 0;
  frame_ends_.clear();
  decompressed_ = parsed_ = 0;
  offset_ = whole_end_ = offset;
  entries_ = whole_entries_ = entries_before;
  mark_before_entry_ = {offset, entries_before};
  input_done_ = stopped_ = false;
  stop_.clear();
  if (offset > file_size_ || std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0) {
    stop(fmt::format("{}: cannot go to byte {} of its {} bytes", path_, offset, file_size_));
    input_done_ = true;
  }
}

// Each pair holds a frame's end in the file and in decompressed bytes. With ends at 100 and 250,
// an entry covering 90 to 110 drops the first unmarked, and an entry ending at 250 marks the
// second. Both fill() and next_raw() call this, since a frame's end may be found before or after
// its last entry is parsed.
void FileReader::pass_frame_ends() {
  while (!frame_ends_.empty() && frame_ends_.front().second <= parsed_) {
    // An entry that ran over a frame's end leaves that frame unmarked: only a frame that ends with an
    // entry is a place to go on from.
    if (frame_ends_.front().second == parsed_) {
      whole_end_ = frame_ends_.front().first;
      whole_entries_ = entries_;
    }
    frame_ends_.pop_front();
  }
}

// Returns false so that a reading method can record the reason and end in one statement.
bool FileReader::stop(std::string reason) {
  stopped_ = true;
  stop_ = std::move(reason);
  return false;
}

// Growing moves the buffer, so earlier pointers into it become invalid. With capacity 200000,
// 150000 used and 131072 wanted, the new capacity is 400000.
char* FileReader::room_for(std::size_t bytes) {
  if (data_capacity_ - data_end_ < bytes) {
    // Grown without zero-filling: only what the decompressor writes is ever touched.
    const std::size_t capacity = std::max(data_capacity_ * 2, data_end_ + bytes);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    std::copy(data_.get(), data_.get() + data_end_, grown.get());
    data_ = std::move(grown);
    data_capacity_ = capacity;
  }
  return data_.get() + data_end_;
}

// Returns More when at least one byte was added, and End when none was, whether the file ended or
// failed. Moving the tail to the front overwrites the bytes behind the last document view.
FileReader::Fill FileReader::fill() {
  // Keep the unparsed tail, drop what was parsed.
  if (data_pos_ > 0) {
    std::copy(data_.get() + data_pos_, data_.get() + data_end_, data_.get());
    data_end_ -= data_pos_;
    data_pos_ = 0;
  }
  const std::size_t before = data_end_;
  // Repeats because the decompressor can take input without giving output, as when it has read
  // only part of a block.
  while (data_end_ == before) {
    if (input_pos_ == input_size_) {
      if (input_done_) return Fill::End;
      input_size_ = std::fread(input_.data(), 1, input_.size(), file_);
      input_pos_ = 0;
      if (input_size_ == 0) {
        if (std::ferror(file_)) {
          stop(fmt::format("{}: read error at byte {}: {}", path_, offset_, std::strerror(errno)));
          return Fill::End;
        }
        input_done_ = true;
        return Fill::End;
      }
    }
    ZSTD_inBuffer in{input_.data(), input_size_, input_pos_};
    ZSTD_outBuffer out{room_for(ZSTD_DStreamOutSize()), ZSTD_DStreamOutSize(), 0};
    const std::size_t result = ZSTD_decompressStream(context_, &out, &in);
    data_end_ += out.pos;
    if (ZSTD_isError(result)) {
      stop(fmt::format("{}: bad compressed data at byte {} ({}), after entry {}", path_,
                       offset_ + in.pos - input_pos_, ZSTD_getErrorName(result), entries_));
      // Later calls then return End instead of feeding the failed context, while bytes gained
      // before the error still count as More.
      input_done_ = true;
      input_pos_ = input_size_ = 0;
      return data_end_ > before ? Fill::More : Fill::End;
    }
    // Counts compressed bytes consumed, not read: if 4096 were read and 1000 taken, it advances by
    // 1000.
    offset_ += in.pos - input_pos_;
    input_pos_ = in.pos;
    frame_left_ = result;
    decompressed_ += out.pos;
    if (result == 0) {
      frame_ends_.emplace_back(offset_, decompressed_);
      pass_frame_ends();
    }
  }
  return Fill::More;
}

// The document is a view into the buffer and holds only until the next read or seek. A varint of
// length 0 means that its bytes are not all there yet, unlike a bad one, which ends the reading.
bool FileReader::next_raw(std::uint64_t& delta_us, std::string_view& document) {
  for (;;) {
    if (stopped_ && data_pos_ == data_end_) return false;
    const std::string_view rest(data_.get() + data_pos_, data_end_ - data_pos_);
    const auto varint = read_varint(rest);
    if (!varint) {
      return stop(
          fmt::format("{}: bad entry time (varint) near byte {}, after entry {}", path_, offset_, entries_));
    }
    if (varint->length > 0) {
      const char* doc = rest.data() + varint->length;
      const char* end = rest.data() + rest.size();
      const char* check = doc;
      if (doc < end && mp_check(&check, end) == 0) {
        document = std::string_view(doc, static_cast<std::size_t>(check - doc));
        delta_us = varint->value;
        data_pos_ += varint->length + document.size();
        ++entries_;
        // Saved before pass_frame_ends() can move the mark, so next_recorded() can take it back if
        // the entry does not decode.
        mark_before_entry_ = {whole_end_, whole_entries_};
        parsed_ += varint->length + document.size();
        pass_frame_ends();
        return true;
      }
      // mp_check fails alike on a cut-off and a malformed document. More bytes are fetched until
      // the limit is passed, and only then is it called corrupted.
      if (static_cast<std::size_t>(end - doc) > k_max_document) {
        return stop(
            fmt::format("{}: corrupted document near byte {}, after entry {}", path_, offset_, entries_));
      }
    }
    if (stopped_) {
      data_pos_ = data_end_;  // an incomplete entry before the damage: the reason is already set
      return false;
    }
    if (fill() == Fill::End) {
      if (stopped_) continue;  // what was decompressed before the damage is still parsed
      // A clean end has no bytes left over and no frame open; it returns false without setting a
      // reason.
      if (data_pos_ < data_end_ || frame_left_ != 0) {
        return stop(fmt::format("{} is cut off at byte {}: an incomplete entry after entry {}", path_,
                                offset_, entries_));
      }
      return false;
    }
  }
}

bool FileReader::next_recorded(Entry& entry, std::optional<l2_types::DecodeError>& refused) {
  std::string_view document;
  if (!next_raw(entry.delta_us, document)) return false;
  last_document_ = document;
  refused = decode_document(document, entry.document);
  if (!refused || refused->code == l2_types::DecodeError::Code::RefusedTrade) return true;
  // The failed entry is uncounted and its frame mark undone: if the 8th entry fails, the message
  // says "after entry 7".
  --entries_;
  std::tie(whole_end_, whole_entries_) = mark_before_entry_;
  return stop(fmt::format("{}: undecodable document near byte {}, after entry {}: {}", path_, offset_,
                          entries_, refused->text()));
}

bool FileReader::next(Entry& entry) {
  std::uint64_t refused_us = 0;  // the time of refused entries, which the next entry takes on
  std::optional<l2_types::DecodeError> refused;
  while (next_recorded(entry, refused)) {
    if (!refused) {
      entry.delta_us = saturating_add(entry.delta_us, refused_us);
      return true;
    }
    // A trade no market prints (a recording made before such trades were refused live) is left out,
    // as a live feed leaves it out.
    lg().debug("Replay leaves out the document near byte {}: {}", offset_, refused->text());
    // Keeps later entries at their recorded times: a refused trade with delta 30 before an entry
    // with delta 20 gives that entry 50.
    refused_us = saturating_add(refused_us, entry.delta_us);
  }
  return false;
}

}  // namespace depthwarden::record
