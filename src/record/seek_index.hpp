#pragma once
// The index at the end of a recording, and the seek points of a section built from it or by a scan.
//
//   index   = a zstd skippable frame (magic 0x184D2A5D, content size), so that every zstd reader passes
//             over it, holding "DWRI", the point count (u32), the points, then the frame's own file offset
//             (u64) and "DWRINDEX": the file's last 16 bytes
//   point   = kind (u8: 0 section, 1 checkpoint, 2 mark, 3 end of a section), file offset (u64), recorded
//             time (i64, UTC µs), entries of the file before it (u64); integers little-endian
//
// A section and a checkpoint each open a zstd frame of their own, at the point's offset; a mark's offset
// is that of the frame holding it; a section's end is where its last entry ends. The writer writes the
// index when the recording closes; a file without one (cut by a crash, or of version 1) is scanned.
// An index is read as untrusted input: one whose offsets lie past the data, go back, or point at an
// earlier point's frame again (a loop) is refused with the file's name and the byte offset, and the
// file is scanned instead.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "record/format.hpp"

namespace depthwarden::record {

struct IndexPoint {
  enum class Kind : std::uint8_t { Section = 0, Checkpoint = 1, Mark = 2, End = 3 };
  Kind kind = Kind::Section;
  std::uint64_t offset = 0;
  std::int64_t time_us = 0;
  std::uint64_t entries = 0;
  friend bool operator==(const IndexPoint&, const IndexPoint&) = default;
};

inline constexpr std::size_t k_index_point_bytes = 25;
inline constexpr std::size_t k_index_trailer_bytes = 16;

// The index frame of `points`, to be written at file offset `at`.
std::string encode_index(std::span<const IndexPoint> points, std::uint64_t at);

struct IndexRead {
  bool found = false;       // the file ends with an index trailer
  std::uint64_t start = 0;  // where the index frame starts (the end of the entries)
  std::vector<IndexPoint> points;
  std::string refusal;  // why a found index is not used (names the file and the byte); empty when used
};
// Reads and checks the index at the end of the file at `path`, `size` bytes long as it was opened.
IndexRead read_index(const std::string& path, std::uint64_t size);

// Where a seek can start in a section: a checkpoint in the file (`memory` empty) at `offset`, or one a
// scan made (a version 1 section), kept in `memory`, to be loaded after skipping `skip` entries from the
// frame at `offset`.
struct SeekPoint {
  std::int64_t time_us = 0;
  std::uint64_t offset = 0;
  std::uint64_t skip = 0;
  std::uint64_t entries = 0;  // entries of the file before the point
  std::string memory;
};

// The seek points, marks and span of the section a replay plays. Built at open from the index, or by a
// scan beside the replay: until `complete`, `progress` (0 to 100) says how far the scan is.
struct SectionIndex {
  std::int64_t start_us = 0;
  std::uint64_t first_entries = 0;  // entries of the file before the section's first entry
  mutable std::mutex mutex;         // guards the members below while a scan runs
  std::vector<SeekPoint> points;    // by time
  std::vector<std::int64_t> marks;  // market times marked, ascending
  std::int64_t end_us = 0;
  std::uint64_t end_entries = 0;
  std::atomic<bool> complete{false};
  std::atomic<int> progress{0};
  std::string refusal;     // why the file's index was refused (for the log)
  bool from_scan = false;  // built by a scan, not read from the file's index
};

// The section of `index` that starts at `section_offset`: its points, marks and end. False when the
// index holds no such section.
bool section_from_index(std::span<const IndexPoint> index, std::uint64_t section_offset, SectionIndex& out);

// Scans a section of the file from its first entry after the section start (the reader positioned
// there, `start_us` its start) to its end, filling `out`: the checkpoints it finds, or for a section
// without any (version 1) checkpoints it makes itself every k_checkpoint_interval_us. Stops early when
// `stop()` turns true.
void scan_section(class FileReader& reader, std::int64_t start_us, std::string_view symbol, SectionIndex& out,
                  const std::function<bool()>& stop);

}  // namespace depthwarden::record
