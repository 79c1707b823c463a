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

namespace {

using namespace depthwarden;

// The file's bytes: as given, or the entry stream compressed behind a valid header.
std::string file_bytes(const std::uint8_t* data, std::size_t size) {
  const bool framed = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!framed) return std::string(rest);
  std::string file(record::k_magic);
  file += static_cast<char>(record::k_format_version);
  std::string frame(ZSTD_compressBound(rest.size()), '\0');
  static ZSTD_CCtx* const context = ZSTD_createCCtx();  // one for the process: a context is costly to make
  const std::size_t written =
      ZSTD_compressCCtx(context, frame.data(), frame.size(), rest.data(), rest.size(), 1);
  if (ZSTD_isError(written)) return file;
  return file + frame.substr(0, written);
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
      }
    }
    if (reader.entries() > 0 && reader.file_offset() > reader.file_size()) __builtin_trap();
    seen = seen + reader.stop_reason().size();
  } catch (const record::ReadError& error) {
    volatile std::size_t length = std::string(error.what()).size();  // a refused file says why
    (void)length;
  }
  return 0;
}
