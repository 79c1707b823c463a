// libFuzzer target: a recording file as people pass them around. The first byte picks the form: odd,
// the rest is the entry stream, compressed here and put behind a valid header, so the fuzzer reaches
// the varints and documents; even, the rest is the whole file as it stands (header, zstd frames and
// all). Every entry is read to the end of the file or to where reading stops, and the stop reason and
// every decoded section text, connection reason and mark label must render.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz-recording_reader
//   build/fuzz/bin/fuzz-recording_reader -max_total_time=600

#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "record/file_reader.hpp"
#include "record/format.hpp"
#include "record/seek.hpp"
#include "record/seek_index.hpp"

namespace {

using namespace depthwarden;

// The file's bytes: as given, or the entry stream compressed behind a valid header.
std::string file_bytes(const std::uint8_t* data, std::size_t size) {
  const bool framed = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!framed) return std::string(rest);
  std::string index_points;
  if ((data[0] & 2) != 0) {
    const std::size_t points = rest.size() / 5 / record::k_index_point_bytes * record::k_index_point_bytes;
    index_points = std::string(rest.substr(rest.size() - points));
    rest.remove_suffix(points);
  }
  std::string file(record::k_magic);
  file += static_cast<char>(record::k_format_version);
  std::string frame(ZSTD_compressBound(rest.size()), '\0');
  static ZSTD_CCtx* const context = ZSTD_createCCtx();  // one for the process: a context is costly to make
  const std::size_t written =
      ZSTD_compressCCtx(context, frame.data(), frame.size(), rest.data(), rest.size(), 1);
  if (ZSTD_isError(written)) return file;
  file += frame.substr(0, written);
  if (index_points.empty()) return file;
  // The index frame as the writer lays it out, around the fuzzer's points.
  const auto put = [](std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  const std::uint64_t at = file.size();
  std::string content = "DWRI";
  put(content, index_points.size() / record::k_index_point_bytes, 4);
  content += index_points;
  put(content, at, 8);
  content += "DWRINDEX";
  put(file, 0x184D2A5D, 4);
  put(file, content.size(), 4);
  return file + content;
}

// Seeks through the section's points to its start, middle and end.
void seek_around(const std::string& path, const record::SectionIndex& index) {
  if (index.points.empty()) return;
  record::FileReader reader(path);
  record::MarketState state;
  record::Entry entry;
  const std::int64_t first = index.points.front().time_us;
  const std::int64_t last = index.points.back().time_us;
  for (const std::int64_t target : {first, first / 2 + last / 2, last, index.end_us}) {
    const auto result = record::load_state(reader, index, "FUZZ", target, state, entry);
    if (result.done && state.trades.size() > record::k_state_trades + 1) __builtin_trap();
  }
}

// The file's index, as a replay takes it, and a scan of its first section.
void use_index(const std::string& path, std::uint64_t size) {
  const auto index = record::read_index(path, size);
  volatile std::size_t seen = index.refusal.size();
  if (!index.points.empty()) {
    record::SectionIndex section;
    if (record::section_from_index(index.points, index.points.front().offset, section))
      seek_around(path, section);
  }
  record::FileReader scanner(path);
  std::uint64_t delta = 0;
  std::string_view document;
  if (!scanner.next_raw(delta, document)) return;  // the section start
  record::SectionIndex scanned;
  record::scan_section(scanner, 0, "FUZZ", scanned, [] { return false; });
  seek_around(path, scanned);
  seen = seen + scanned.marks.size();
}

// An in-memory file the reader opens by path, so nothing touches the disk.
class MemoryFile {
 public:
  explicit MemoryFile(const std::string& bytes) : fd_(::memfd_create("recording", 0)) {
    if (fd_ < 0) return;
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const MemoryFile file(file_bytes(data, size));
  if (!file.ok()) return 0;
  try {
    record::FileReader reader(file.path());
    record::Entry entry;
    volatile std::size_t seen = 0;
    while (reader.next(entry)) {
      const auto& document = entry.document;
      if (document.kind == record::Decoded::Kind::Section) {
        seen = seen + document.section.symbol.size() + document.section.transport.size();
      } else if (document.kind == record::Decoded::Kind::Connection) {
        seen = seen + document.connection.reason.size() + (document.connection.connected ? 1 : 0);
      } else if (document.kind == record::Decoded::Kind::Mark) {
        seen = seen + document.mark.label.size() + static_cast<std::size_t>(document.mark.time_us & 1);
      } else if (document.kind == record::Decoded::Kind::Checkpoint) {
        record::MarketState state;
        if (record::read_checkpoint(document.checkpoint, state, false)) seen = seen + state.book.bids.size();
        seen = seen + static_cast<std::size_t>(record::checkpoint_time(document.checkpoint).value_or(0) & 1);
      }
    }
    use_index(file.path(), reader.file_size());
    if (reader.entries() > 0 && reader.file_offset() > reader.file_size()) __builtin_trap();
    seen = seen + reader.stop_reason().size();
  } catch (const record::ReadError& error) {
    volatile std::size_t length = std::string(error.what()).size();  // a refused file says why
    (void)length;
  }
  return 0;
}
