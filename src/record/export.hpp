#pragma once
// A recording's records as tables for other tools (pandas, DuckDB, a spreadsheet): one file per record
// kind and section, CSV with a header row or JSON Lines, named `<section>_<symbol>_<kind>.<csv|jsonl>`
// in the chosen folder. Every row starts with `time_us`, the entry's recorded time (microseconds since
// the Unix epoch, UTC); the columns of each kind are in k_tables. A symbol from the file is written into
// a file name only as letters, digits, '-' and '_' (every other byte as %XX), so no name leaves the
// folder; texts are quoted as CSV and JSON require.

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "record/format.hpp"
#include "record/sections.hpp"

namespace depthwarden::record {

class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TableForm : std::uint8_t { Csv, Jsonl };

// The tables, in the order they are written and reported.
enum class TableKind : std::uint8_t { Depth, Trades, RtVolume, Company, Status, Luld, Marks, Connection };
struct TableColumns {
  std::string_view kind;  // the file name's part
  std::vector<std::string_view> columns;
};
const std::array<TableColumns, 8>& table_columns();

struct ExportRequest {
  std::string file;
  std::string dir;  // made when missing
  TableForm form = TableForm::Csv;
  // The chosen section (find_section), or every section when neither a symbol nor a number is given.
  SectionChoice choice;
};

struct TableCount {
  std::string_view kind;
  std::string path;
  std::uint64_t rows = 0;
};
struct SectionExport {
  std::uint32_t number = 0;
  Section section;
  std::vector<TableCount> tables;
};
struct ExportReport {
  std::vector<SectionExport> sections;
  std::uint64_t rows = 0;
  std::string stop;  // where a damaged file ended the export (every whole entry before it is written)
};

// Bytes of the file read so far and its size, every few thousand entries.
using ExportProgress = std::function<void(std::uint64_t read, std::uint64_t size)>;

// Writes the tables. Throws ReadError when the file cannot be read or holds no such section, and
// ExportError naming the file when a table cannot be written.
ExportReport export_recording(const ExportRequest& request, const ExportProgress& progress = {});

// A symbol as a file name's part: "BRK.B" gives "BRK%2EB", "../x" gives "%2E%2E%2Fx"; at most 64 bytes of
// the symbol; "_" for an empty one.
std::string safe_file_part(std::string_view symbol);
// A text as a CSV field (quoted when it holds a comma, a quote, a line break or a leading or trailing
// blank, quotes doubled) and as a JSON string (quoted, with \", \\ and control characters escaped).
void append_csv_text(std::string& out, std::string_view text);
void append_json_text(std::string& out, std::string_view text);

}  // namespace depthwarden::record
