#include "record/append.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <deque>

#include "record/file_reader.hpp"
#include "record/file_writer.hpp"

namespace depthwarden::record {

AppendPoint find_append_point(const std::string& path) {
  AppendPoint point;
  struct stat info {};
  // A path that cannot be looked at is left to the writer's own open, which names the reason.
  if (::stat(path.c_str(), &info) != 0 || (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) ||
      (S_ISREG(info.st_mode) && info.st_size == 0)) {
    return point;
  }
  try {
    FileReader reader(path);
    Entry entry;
    // The entries read since the last whole frame: their sizes in `tail`, and how many came before.
    std::deque<std::size_t> sizes;
    std::uint64_t before_tail = 0;
    const auto drop_whole = [&] {
      for (; !sizes.empty() && before_tail < reader.entries_in_whole_frames(); ++before_tail) {
        point.tail.erase(0, sizes.front());
        sizes.pop_front();
      }
    };
    Bytes varint;
    std::optional<l2_types::DecodeError> refused;  // a refused trade is still a whole entry to keep
    while (reader.next_recorded(entry, refused)) {
      if (sizes.empty()) before_tail = reader.entries() - 1;
      varint.clear();
      append_varint(varint, entry.delta_us);
      point.tail.append(varint.view()).append(reader.last_document());
      sizes.push_back(varint.size() + reader.last_document().size());
      drop_whole();
    }
    drop_whole();
    point.recording = true;
    point.file_bytes = reader.file_size();
    point.damage = reader.stop_reason();
    point.keep_bytes = point.damage.empty() ? point.file_bytes : reader.whole_frames_end();
    point.tail_entries = point.damage.empty() ? 0 : sizes.size();
    if (point.damage.empty()) point.tail.clear();
    point.entries = reader.entries_in_whole_frames() + point.tail_entries;
  } catch (const ReadError& error) {
    throw WriteError(
        fmt::format("Cannot record to {}: {}; --record only adds to a recording", path, error.what()));
  }
  return point;
}

std::string append_note(const std::string& path, const AppendPoint& point) {
  if (!point.recording) return {};
  if (point.damage.empty()) {
    return fmt::format("Appending to the recording {} after its {} entries", path, point.entries);
  }
  return fmt::format(
      "The recording {} has a damaged end ({}); cut back to its last whole entry before appending: "
      "{} entries kept, {} of its {} bytes as they were",
      path, point.damage, point.entries, point.keep_bytes, point.file_bytes);
}

}  // namespace depthwarden::record
