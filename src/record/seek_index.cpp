/*
 * Supplies the places in a recording from which a seek can start. encode_index and read_index
 * write and check the index frame at the end of a file, and section_from_index takes one section's
 * part of it into a SectionIndex. scan_section fills the same structure by reading the entries,
 * and makes checkpoints in memory when the section does not begin with one. The SectionIndex is
 * shared with seeks, so its vectors change only under its mutex, and `complete` is stored after
 * the end values.
 */
#include "record/seek_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "record/checkpoint.hpp"
#include "record/file_reader.hpp"

namespace depthwarden::record {
namespace {

constexpr std::uint32_t k_skippable_magic = 0x184D2A5D;
constexpr std::string_view k_tag{"DWRI"};
constexpr std::string_view k_trailer_tag{"DWRINDEX"};
constexpr std::size_t k_frame_head = 8;  // skippable magic and content size

// Writes the lowest byte first whatever the host's byte order: a 32-bit 258 becomes the bytes 2,
// 1, 0, 0.
template <class Int>
void put(std::string& out, Int value) {
  for (std::size_t i = 0; i < sizeof(Int); ++i)
    out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
}

// The step through unsigned char matters: a plain char of 0x80 or more may be negative, and
// widening it would set all the higher bits.
template <class Int>
Int get(const char* at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(Int); ++i)
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  return static_cast<Int>(value);
}

bool read_at(std::FILE* file, std::uint64_t offset, char* out, std::size_t size) {
  return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(out, 1, size, file) == size;
}

// Why the points cannot be the file's index; empty when they can. `at` is the first point's byte.
std::string check_points(const std::vector<IndexPoint>& points, std::uint64_t data_end, std::uint64_t at,
                         const std::string& path) {
  std::uint64_t last_frame = 0;  // the offset of the last section or checkpoint
  std::uint64_t previous_offset = 0;
  std::uint64_t previous_entries = 0;
  std::int64_t previous_time = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const IndexPoint& p = points[i];
    const auto refuse = [&](std::string_view why) {
      // Names the byte of the refused point inside the index, not the byte the point refers to.
      return fmt::format("{}: index refused at byte {}: point {} {}", path, at + i * k_index_point_bytes, i,
                         why);
    };
    // Sections and checkpoints need data behind them, so they must lie before data_end and cannot
    // share an offset. The other kinds may sit exactly at data_end or on the same byte as another
    // point.
    const bool opens_frame = p.kind == IndexPoint::Kind::Section || p.kind == IndexPoint::Kind::Checkpoint;
    if (static_cast<std::uint8_t>(p.kind) > 3) return refuse("is of no known kind");
    if (i == 0 && p.kind != IndexPoint::Kind::Section) return refuse("is not a section start");
    if (p.offset < k_header_size || p.offset > data_end || (opens_frame && p.offset == data_end))
      return refuse(fmt::format("points past the end of the data (byte {} of {})", p.offset, data_end));
    if (opens_frame && i > 0 && p.offset == last_frame)
      return refuse(fmt::format("points back to byte {} (a loop)", p.offset));
    if (p.offset < previous_offset || (opens_frame && p.offset < last_frame) || p.entries < previous_entries)
      return refuse(fmt::format("is out of order (byte {} after byte {})", p.offset, previous_offset));
    // Only checkpoints are held to time order, which the binary search for a seek relies on. A new
    // section may start at an earlier time than the one before it ended.
    if (p.kind == IndexPoint::Kind::Checkpoint && p.time_us < previous_time)
      return refuse("is out of order (its time goes back)");
    if (opens_frame) last_frame = p.offset;
    previous_offset = p.offset;
    previous_entries = p.entries;
    // A mark's time is not taken as the reference, so an odd one cannot get a good checkpoint
    // refused.
    if (p.kind != IndexPoint::Kind::Mark) previous_time = p.time_us;
  }
  return {};
}

}  // namespace

// `at` must be the byte at which the frame will be written, because read_index finds the frame
// through it. A point takes 1 + 8 + 8 + 8 = 25 bytes, so two points give a content of 4 + 4 + 50 +
// 16 = 74 bytes and a frame of 82. A change to this layout has to be made in read_index as well.
std::string encode_index(std::span<const IndexPoint> points, std::uint64_t at) {
  std::string content(k_tag);
  put<std::uint32_t>(content, static_cast<std::uint32_t>(points.size()));
  for (const IndexPoint& p : points) {
    put<std::uint8_t>(content, static_cast<std::uint8_t>(p.kind));
    put<std::uint64_t>(content, p.offset);
    put<std::int64_t>(content, p.time_us);
    put<std::uint64_t>(content, p.entries);
  }
  put<std::uint64_t>(content, at);
  content += k_trailer_tag;
  std::string frame;
  put<std::uint32_t>(frame, k_skippable_magic);
  put<std::uint32_t>(frame, static_cast<std::uint32_t>(content.size()));
  return frame + content;
}

IndexRead read_index(const std::string& path, std::uint64_t size) {
  IndexRead read;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> opened(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!opened) return read;
  std::FILE* file = opened.get();
  char trailer[k_index_trailer_bytes];
  // The size test comes first, so the subtractions from `size` here and below cannot wrap around
  // on a tiny file.
  if (size < k_header_size + k_frame_head + k_tag.size() + 4 + k_index_trailer_bytes ||
      !read_at(file, size - k_index_trailer_bytes, trailer, sizeof trailer) ||
      std::string_view(trailer + 8, 8) != k_trailer_tag) {
    return read;  // no index: a crash cut the file, or it is of version 1
  }
  // From here on the file counts as having an index, so a failure is reported as a refusal and not
  // as a missing index.
  read.found = true;
  read.start = get<std::uint64_t>(trailer);
  const std::uint64_t trailer_at = size - k_index_trailer_bytes;
  const auto refuse = [&](std::string why) {
    read.refusal = fmt::format("{}: index refused at byte {}: {}", path, trailer_at, why);
    read.points.clear();
    return read;
  };
  const std::uint64_t fixed = k_frame_head + k_tag.size() + 4 + k_index_trailer_bytes;
  if (read.start < k_header_size || read.start > size - fixed)
    return refuse(fmt::format("its start (byte {}) lies outside the file", read.start));
  const std::uint64_t frame_size = size - read.start;
  // Two points make a frame of 82 bytes, and 82 - 32 fixed bytes leaves 50, a multiple of 25. A
  // start that is one byte off leaves 49 or 51 and is refused.
  if ((frame_size - fixed) % k_index_point_bytes != 0)
    return refuse(fmt::format("its start (byte {}) does not fit its size", read.start));
  std::string frame(static_cast<std::size_t>(frame_size), '\0');
  if (!read_at(file, read.start, frame.data(), frame.size())) return refuse("it cannot be read");
  // The count comes from the frame's size, and the stored one must agree, so the loop below stays
  // inside the buffer.
  const std::uint64_t count = (frame_size - fixed) / k_index_point_bytes;
  if (get<std::uint32_t>(frame.data()) != k_skippable_magic ||
      get<std::uint32_t>(frame.data() + 4) != frame_size - k_frame_head ||
      std::string_view(frame.data() + k_frame_head, k_tag.size()) != k_tag ||
      get<std::uint32_t>(frame.data() + k_frame_head + k_tag.size()) != count) {
    return refuse(fmt::format("no index frame at byte {}", read.start));
  }
  const char* p = frame.data() + k_frame_head + k_tag.size() + 4;
  for (std::uint64_t i = 0; i < count; ++i, p += k_index_point_bytes) {
    // The kind is cast unchecked; check_points refuses unknown values before the points are
    // returned for use.
    read.points.push_back(IndexPoint{static_cast<IndexPoint::Kind>(get<std::uint8_t>(p)),
                                     get<std::uint64_t>(p + 1), get<std::int64_t>(p + 9),
                                     get<std::uint64_t>(p + 17)});
  }
  // The index's own start serves as the end of the data, so no point may refer into the index
  // frame.
  read.refusal = check_points(read.points, read.start, read.start + k_frame_head + k_tag.size() + 4, path);
  if (!read.refusal.empty()) read.points.clear();
  return read;
}

bool section_from_index(std::span<const IndexPoint> index, std::uint64_t section_offset, SectionIndex& out) {
  const auto first = std::find_if(index.begin(), index.end(), [&](const IndexPoint& p) {
    return p.kind == IndexPoint::Kind::Section && p.offset == section_offset;
  });
  if (first == index.end()) return false;
  std::lock_guard lock(out.mutex);
  // A point's `entries` counts what lies before it; the 1 added is the section start itself. With
  // 10 entries before the section, its first entry has 11 before it.
  out.first_entries = first->entries + 1;
  for (auto p = first + 1; p != index.end() && p->kind != IndexPoint::Kind::Section; ++p) {
    if (p->kind == IndexPoint::Kind::Checkpoint) {
      // The empty last field tells read_point to read the checkpoint from the file, and the skip
      // of 0 says that it opens its frame.
      out.points.push_back(SeekPoint{p->time_us, p->offset, 0, p->entries, {}});
    } else if (p->kind == IndexPoint::Kind::Mark) {
      out.marks.push_back(p->time_us);
    } else {
      out.end_us = p->time_us;
      out.end_entries = p->entries;
      std::sort(out.marks.begin(), out.marks.end());
      out.progress.store(100);
      out.complete.store(true);
      return !out.points.empty();
    }
  }
  return false;  // a section without its end is no use: the scan finds it
}

namespace {

// A scan's own checkpoints of a section without any: the state applied entry by entry, kept before the
// entry that is read next.
struct CheckpointMaker {
  MarketState state;
  std::string symbol;
  // Time from which the next checkpoint is due.
  std::int64_t next_us = 0;
  // Where the heatmap part of the next checkpoint begins. It moves up with each one made, which is
  // why a seek also collects the heatmap seconds of earlier points.
  std::int64_t heat_from = 0;

  void before_entry(const FileReader& reader, std::int64_t time_us, SectionIndex& out) {
    if (time_us < next_us) return;
    // Counted from this entry, not from the time that was due, so a long gap yields one checkpoint
    // and not one for each interval missed.
    next_us = book::saturating_add(time_us, k_checkpoint_interval_us);
    Bytes bytes;
    append_checkpoint(bytes, state, symbol, heat_from);
    heat_from = state.heatmap.open_second();
    const auto [offset, skip] = reader.last_entry_place();
    // The reader has already counted the entry about to be applied, hence the - 1. The place is
    // that entry's own, so a seek restores the state and then reads this entry next.
    SeekPoint point{time_us, offset, skip, reader.entries() - 1, std::string(bytes.view())};
    // Taken only after the checkpoint is encoded, so a seek waits for no more than the append.
    std::lock_guard lock(out.mutex);
    out.points.push_back(std::move(point));
  }
};

void note_entry(const FileReader& reader, Decoded& document, std::int64_t time_us, bool made_here,
                SectionIndex& out) {
  // Once the scan makes its own checkpoints, those in the file are passed over, and the section's
  // points come from one source.
  if (document.kind == Decoded::Kind::Checkpoint && !made_here) {
    const auto [offset, skip] = reader.last_entry_place();
    if (skip != 0) return;  // not in a frame of its own: no place to start from
    std::lock_guard lock(out.mutex);
    out.points.push_back(SeekPoint{
        checkpoint_time(document.checkpoint).value_or(time_us), offset, 0, reader.entries() - 1, {}});
  } else if (document.kind == Decoded::Kind::Mark) {
    std::lock_guard lock(out.mutex);
    out.marks.push_back(document.mark.time_us);
  }
}

}  // namespace

// The reader must stand just behind the section start, whose time is start_us. Points are added as
// they are found, so a seek can use the early ones while the scan still runs.
void scan_section(FileReader& reader, std::int64_t start_us, std::string_view symbol, SectionIndex& out,
                  const std::function<bool()>& stop) {
  std::int64_t time_us = start_us;
  std::optional<CheckpointMaker> maker;
  Entry entry;
  std::optional<l2_types::DecodeError> refused;
  const std::uint64_t size = std::max<std::uint64_t>(reader.file_size(), 1);
  bool first = true;
  while (!stop() && reader.next_recorded(entry, refused)) {
    if (entry.document.kind == Decoded::Kind::Section) break;
    // The first entry decides for the whole section: a checkpoint there means that the file's own
    // are used.
    if (first && entry.document.kind != Decoded::Kind::Checkpoint) {
      maker.emplace();
      maker->state.reset(symbol);
      maker->symbol = std::string(symbol);
      // Due at once, so the first entry already yields a point at the section's start and a target
      // near the start has one to begin from.
      maker->next_us = start_us;
    }
    first = false;
    // Must come before the time moves on and the entry is applied: the checkpoint holds the state
    // without this entry, and a seek would otherwise apply it twice.
    if (maker) maker->before_entry(reader, time_us, out);
    const auto delta = static_cast<std::int64_t>(std::min<std::uint64_t>(entry.delta_us, INT64_MAX));
    time_us = book::saturating_add(time_us, delta);
    note_entry(reader, entry.document, time_us, maker.has_value(), out);
    // A refused entry still moves the time but leaves the state alone.
    if (maker && !refused) maker->state.apply(entry.document, time_us);
    // Held at 99 while reading, so 100 appears only once the end values are set. At byte 2,500 of
    // 10,000 it shows 25.
    if (reader.entries() % 4096 == 0)
      out.progress.store(static_cast<int>(std::min<std::uint64_t>(reader.file_offset() * 100 / size, 99)));
  }
  std::lock_guard lock(out.mutex);
  out.end_us = time_us;
  out.end_entries = reader.entries();
  std::sort(out.marks.begin(), out.marks.end());
  out.progress.store(100);
  out.complete.store(true);
}

}  // namespace depthwarden::record
