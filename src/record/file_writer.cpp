#include "record/file_writer.hpp"

#include <unistd.h>
#include <zstd.h>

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
    go_on_after(appended_);
    return;
  }
  std::string header(k_magic);
  header.push_back(static_cast<char>(k_format_version));
  write(header.data(), header.size());
  if (std::fflush(file_) != 0) fail("write", errno);
}

void FileWriter::go_on_after(AppendPoint& point) {
  if (point.keep_bytes < point.file_bytes &&
      ::ftruncate(fileno(file_), static_cast<off_t>(point.keep_bytes)) != 0)
    fail("cut back", errno);
  if (std::fseek(file_, 0, SEEK_END) != 0) fail("write", errno);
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

void FileWriter::begin_section(const Section& section) {
  append_varint(pending_, 0);
  append_document(pending_, section);
  symbol_ = section.symbol;
  frame_open_ = true;
  ++entries_;
}

void FileWriter::append(std::uint64_t delta_us, const Record& record) {
  append_varint(pending_, delta_us);
  append_document(pending_, record, symbol_);
  frame_open_ = true;
  ++entries_;
  if (pending_.size() >= k_pending_limit) compress_pending(false);
}

void FileWriter::append_encoded(std::uint64_t delta_us, std::string_view documents, std::uint64_t entries) {
  if (entries == 0) return;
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
}

void FileWriter::close() {
  if (file_ == nullptr) return;
  end_frame();  // a failure there has closed the file already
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
    if (end ? left == 0 : in.pos == in.size) break;
  }
}

void FileWriter::write(const void* data, std::size_t size) {
  if (size == 0) return;
  if (std::fwrite(data, 1, size, file_) != size) fail("write", errno);
  written_ += size;
}

void FileWriter::fail(const std::string& what, int error) {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  throw WriteError("Cannot " + what + " the recording " + path_ + ": " +
                   std::strerror(error != 0 ? error : EIO));
}

}  // namespace depthwarden::record
