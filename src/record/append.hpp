#pragma once
// Going on with a recording that is already there: how much of it is whole, and so where a writer
// appends its new sections. Entries live inside compressed frames, so a file is cut back to the end of
// its last whole frame; the whole entries of a damaged last frame are kept as well, to be written again
// as a frame of their own.

#include <cstdint>
#include <string>

#include "record/format.hpp"

namespace depthwarden::record {

struct AppendPoint {
  bool recording = false;        // the file holds a recording: new sections go after `keep_bytes`
  std::uint64_t file_bytes = 0;  // the file's size as found
  std::uint64_t keep_bytes = 0;  // the header and every whole frame
  std::uint64_t entries = 0;     // whole entries kept, `tail_entries` among them
  std::string tail;              // the whole entries of a damaged last frame (varint and document each)
  std::uint64_t tail_entries = 0;
  std::string damage;  // why the file is not whole (it names the file and the byte); empty when whole
};

// Nothing to go on from (`recording` false) where no file is, for an empty file and for what is not a
// regular file (a device); otherwise the recording's whole part. Throws WriteError naming the file when
// the file is there but cannot be appended to: a folder, not a recording, of a newer format version, or
// unreadable.
AppendPoint find_append_point(const std::string& path);

// What appending found, for the log: empty for a new file.
std::string append_note(const std::string& path, const AppendPoint& point);

}  // namespace depthwarden::record
