#include "record/file_writer.hpp"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace depthwarden::record {
namespace {

// Uncompressed bytes gathered before they are handed to zstd in one call.
constexpr std::size_t k_pending_limit = 64 * 1024;

}  // namespace

FileWriter::FileWriter(std::string path, int level)
    : path_(std::move(path)), appended_(find_append_point(path_)) {
  file_ = std::fopen(path_.c_str(), appended_.recording ? "r+b" : "wb");
  if (file_ == nullptr) {
    throw WriteError("Cannot write the recording " + path_ + ": " + std::strerror(errno));
  }
  context_ = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1);
  out_.resize(ZSTD_CStreamOutSize());
  pending_.reserve(k_pending_limit + k_max_document);
  if (appended_.recording) {
    take_index_over(appended_);
    go_on_after(appended_);
    return;
  }
  std::string header(k_magic);
  header.push_back(static_cast<char>(k_format_version));
  write(header.data(), header.size());
  if (std::fflush(file_) != 0) fail("write", errno);
  frame_start_ = file_end_;
}

// A whole recording with an index: the new sections go where the index was, and the new index holds its
// points too. Without one (a version 1 file, or one a crash cut) the file gets no index. A version 1
// header becomes version 2, whose readers read version 1 entries as they are.
void FileWriter::take_index_over(AppendPoint& point) {
  const IndexRead index = read_index(path_, point.file_bytes);
  if (point.damage.empty() && index.found && index.refusal.empty()) {
    points_ = index.points;
    point.keep_bytes = index.start;
  } else {
    indexed_ = false;
  }
  static constexpr char k_version = static_cast<char>(k_format_version);
  if (std::fseek(file_, static_cast<long>(k_magic.size()), SEEK_SET) != 0 ||
      std::fwrite(&k_version, 1, 1, file_) != 1)
    fail("write", errno);
}

void FileWriter::go_on_after(AppendPoint& point) {
  if (point.keep_bytes < point.file_bytes &&
      ::ftruncate(fileno(file_), static_cast<off_t>(point.keep_bytes)) != 0)
    fail("cut back", errno);
  if (std::fseek(file_, 0, SEEK_END) != 0) fail("write", errno);
  file_end_ = frame_start_ = point.keep_bytes;
  if (point.tail_entries == 0) return;
  // The whole entries of the damaged frame, in a frame of their own.
  pending_.append(point.tail);
  entries_ += point.tail_entries;
  frame_open_ = true;
  end_frame();
  point.tail = std::string();
}

FileWriter::~FileWriter() {
  try {
    close();
  } catch (const WriteError&) {
    // Reported by whoever called close() first; a destructor has no one to tell.
  }
  ZSTD_freeCCtx(context_);
}

void FileWriter::end_section() {
  if (!in_section_) return;
  end_frame();
  points_.push_back({IndexPoint::Kind::End, file_end_, time_us_, entries_});
  in_section_ = false;
}

void FileWriter::begin_section(const Section& section) {
  end_section();
  end_frame();
  points_.push_back({IndexPoint::Kind::Section, file_end_, section.start_us, entries_});
  in_section_ = true;
  time_us_ = section.start_us;
  append_varint(pending_, 0);
  append_document(pending_, section);
  symbol_ = section.symbol;
  frame_open_ = true;
  ++entries_;
}

void FileWriter::write_checkpoint(std::int64_t time_us, std::string_view document) {
  end_frame();
  points_.push_back({IndexPoint::Kind::Checkpoint, file_end_, time_us, entries_});
  append_varint(pending_, 0);
  pending_.append(document);
  ++entries_;
  frame_open_ = true;
  end_frame();
}

void FileWriter::note_mark(std::int64_t time_us) {
  points_.push_back({IndexPoint::Kind::Mark, frame_start_, time_us, entries_});
}

void FileWriter::append(std::uint64_t delta_us, const Record& record) {
  time_us_ =
      book::saturating_add(time_us_, static_cast<std::int64_t>(std::min<std::uint64_t>(delta_us, INT64_MAX)));
  append_varint(pending_, delta_us);
  append_document(pending_, record, symbol_);
  frame_open_ = true;
  ++entries_;
  if (pending_.size() >= k_pending_limit) compress_pending(false);
}

void FileWriter::append_encoded(std::uint64_t delta_us, std::string_view documents, std::uint64_t entries) {
  if (entries == 0) return;
  time_us_ =
      book::saturating_add(time_us_, static_cast<std::int64_t>(std::min<std::uint64_t>(delta_us, INT64_MAX)));
  append_varint(pending_, delta_us);
  frame_open_ = true;
  entries_ += entries;
  if (pending_.size() + documents.size() < k_pending_limit) {
    pending_.append(documents);
    return;
  }
  // A large group goes to zstd from where it lies rather than through another copy.
  compress_pending(false);
  compress(documents, false);
}

void FileWriter::end_frame() {
  if (!frame_open_ || file_ == nullptr) return;
  compress_pending(true);
  frame_open_ = false;
  if (std::fflush(file_) != 0) fail("write", errno);
  frame_start_ = file_end_;
}

void FileWriter::close() {
  if (file_ == nullptr) return;
  end_section();  // a failure there has closed the file already
  end_frame();
  if (indexed_ && !points_.empty()) {
    const std::string index = encode_index(points_, file_end_);
    write(index.data(), index.size());
  }
  std::FILE* file = file_;
  file_ = nullptr;
  if (std::fclose(file) != 0) fail("close", errno);
}

void FileWriter::compress_pending(bool end) {
  compress(pending_.view(), end);
  pending_.clear();
}

void FileWriter::compress(std::string_view input, bool end) {
  if (file_ == nullptr) fail("write", EBADF);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    const std::size_t left = ZSTD_compressStream2(context_, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left))
      throw WriteError("Cannot compress the recording " + path_ + ": " + ZSTD_getErrorName(left));
    write(out_.data(), out.pos);
    // When continuing, consumed input is enough, as zstd may keep output back. When ending, only 0
    // left means the frame's tail is out.
    if (end ? left == 0 : in.pos == in.size) break;
  }
}

void FileWriter::write(const void* data, std::size_t size) {
  if (size == 0) return;
  if (std::fwrite(data, 1, size, file_) != size) fail("write", errno);
  written_ += size;
  file_end_ += size;
}

// The caller passes errno by value, so the fclose() here cannot overwrite the reason.
void FileWriter::fail(const std::string& what, int error) {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  throw WriteError("Cannot " + what + " the recording " + path_ + ": " +
                   std::strerror(error != 0 ? error : EIO));
}

}  // namespace depthwarden::record
