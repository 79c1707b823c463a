#pragma once
// The sections of a recording, found by one pass over the file that decodes only the section starts:
// what `--replay FILE --list` prints, what `/` offers in a replay and what an export walks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "record/file_reader.hpp"
#include "record/format.hpp"

namespace depthwarden::record {

struct SectionInfo {
  std::uint32_t number = 0;  // from 1, in file order
  Section section;
  std::uint64_t entries = 0;  // after the section start
  std::int64_t end_us = 0;    // recorded time of its last entry (its start when it has none)
  std::int64_t length_us() const { return end_us - section.start_us; }
  friend bool operator==(const SectionInfo&, const SectionInfo&) = default;
};

struct SectionList {
  std::vector<SectionInfo> sections;
  std::string stop;  // where a damaged file stopped the pass; empty after a clean end
};

// Every section of the file. `go_on` is shown what was found so far every few thousand entries (a false
// ends the pass early, with that). Throws ReadError when the file cannot be opened or does not start with
// a section.
SectionList list_sections(const std::string& path,
                          const std::function<bool(const SectionList& so_far)>& go_on = {});

// Which section a replay or an export takes: the `number`-th of the file, or the first of `symbol`
// (upper-case), or (neither given) the first of the file.
struct SectionChoice {
  std::optional<std::string> symbol;
  std::optional<std::uint32_t> number;
};

// Reads on from the reader's position to the chosen section's start and returns it with its number.
// Throws ReadError naming the file when it holds no such section (or the numbered section is of another
// symbol than the one given).
std::pair<Section, std::uint32_t> find_section(FileReader& reader, const SectionChoice& choice);

// "1:02:03.250", "0:00:04.000": a length of recorded time.
std::string length_text(std::int64_t us);
// The line --list prints for a section: number, symbol, transport, start (UTC), length and entries.
std::string section_line(const SectionInfo& info);

}  // namespace depthwarden::record
