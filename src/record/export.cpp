/*
 * Writes a recording out as tables, one set of eight files per section. export_recording() opens
 * the recording, makes the folder and hands the reader to SectionPass, which adds up entry times
 * and passes each entry to SectionTables. That picks the Table for the entry's kind, and Table
 * formats the row into a buffer that goes to disk in large pieces. A pass ends at the next
 * section's entry and returns it, so the loop can start the next set of files. Table::close() must
 * be reached for the last buffered rows to be written.
 */
#include "record/export.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>

#include "record/file_reader.hpp"

namespace depthwarden::record {
namespace {

namespace fs = std::filesystem;

// Rows gathered before they are written out in one call.
constexpr std::size_t k_flush_at = 256 * 1024;
// Counted across sections, so progress is reported at entries 16384, 32768 and so on.
constexpr std::uint64_t k_progress_every = 16384;
// The cut comes before escaping, so a name part has at most 192 characters, when each of the 64
// bytes becomes "%XX".
constexpr std::size_t k_symbol_bytes = 64;

// One table's file: rows built field by field into a buffer, CSV or JSON Lines.
class Table {
 public:
  // `columns` is kept by reference and must outlive the table, as the static array of
  // table_columns() does. The CSV header goes through the buffer like a row, so a table without
  // rows still gets its header, while a JSON Lines table without rows is an empty file.
  Table(std::string path, TableForm form, const TableColumns& columns)
      : path_(std::move(path)), form_(form), columns_(columns.columns) {
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_ == nullptr) fail();
    if (form_ == TableForm::Csv) {
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i > 0) buffer_ += ',';
        buffer_ += columns_[i];
      }
      buffer_ += '\n';
    }
  }
  // Finds an open file only when close() was not completed, as when an exception unwinds. The file
  // is then released, but rows still in the buffer are not written.
  ~Table() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Starts a row, resetting the column first because integer() takes its JSON key from it. The
  // fields must then follow in the order of the table's columns and not exceed them, since
  // next_field() indexes columns_ without a check.
  void begin(std::int64_t time_us) {
    column_ = 0;
    if (form_ == TableForm::Jsonl) buffer_ += '{';
    integer(time_us);
  }
  void integer(std::int64_t value) {
    next_field();
    const fmt::format_int text(value);
    buffer_.append(text.data(), text.size());
  }
  // JSON has no NaN or infinity: those are null there (CSV writes "nan", "inf", "-inf").
  void number(double value) {
    next_field();
    if (form_ == TableForm::Jsonl && !std::isfinite(value)) {
      buffer_ += "null";
      return;
    }
    // "{}" writes the shortest digits that read back as the same double, so 0.1 stays "0.1".
    fmt::format_to(std::back_inserter(buffer_), "{}", value);
  }
  void boolean(bool value) {
    next_field();
    buffer_ += value ? "true" : "false";
  }
  void text(std::string_view value) {
    next_field();
    if (form_ == TableForm::Csv) {
      append_csv_text(buffer_, value);
    } else {
      append_json_text(buffer_, value);
    }
  }
  void end() {
    buffer_ += form_ == TableForm::Jsonl ? "}\n" : "\n";
    ++rows_;
    if (buffer_.size() >= k_flush_at) flush();
  }

  void close() {
    flush();
    std::FILE* file = file_;
    // Cleared before fclose, because the stream is gone even when fclose fails and the destructor
    // would close it again. The result matters: the C library may write its last buffered bytes
    // only here.
    file_ = nullptr;
    if (std::fclose(file) != 0) fail();
  }
  const std::string& path() const { return path_; }
  std::uint64_t rows() const { return rows_; }

 private:
  void next_field() {
    if (column_ > 0) buffer_ += ',';
    if (form_ == TableForm::Jsonl) {
      buffer_ += '"';
      buffer_ += columns_[column_];
      buffer_ += "\":";
    }
    ++column_;
  }
  void flush() {
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) fail();
    buffer_.clear();
  }
  [[noreturn]] void fail() const {
    throw ExportError(fmt::format("Cannot write {}: {}", path_, std::strerror(errno != 0 ? errno : EIO)));
  }

  std::string path_;
  TableForm form_;
  const std::vector<std::string_view>& columns_;
  std::FILE* file_ = nullptr;
  std::string buffer_;
  std::size_t column_ = 0;
  std::uint64_t rows_ = 0;
};

const char* operation_text(std::int32_t operation) {
  // As the feeds read it: 0 insert, 2 delete, 3 a new book's clear, any other value an update.
  switch (operation) {
    case 0:
      return "insert";
    case 2:
      return "delete";
    case 3:
      return "clear";
    default:
      return "update";
  }
}

// The tables of one section and the rows of each entry kind.
class SectionTables {
 public:
  // Opens all the files up front, in the order of table_columns(), so that table() can index them.
  // Section 3 of "BRK.B" gives "3_BRK%2EB_trades.csv"; the leading number keeps two sections of
  // one symbol apart.
  SectionTables(const ExportRequest& request, std::uint32_t number, const Section& section) {
    const char* suffix = request.form == TableForm::Csv ? "csv" : "jsonl";
    const std::string stem = fmt::format("{}_{}_", number, safe_file_part(section.symbol));
    for (const auto& columns : table_columns()) {
      const fs::path path = fs::path(request.dir) / fmt::format("{}{}.{}", stem, columns.kind, suffix);
      tables_.push_back(std::make_unique<Table>(path.string(), request.form, columns));
    }
  }

  void entry(const Decoded& document, std::int64_t time_us) {
    switch (document.kind) {
      case Decoded::Kind::Relay:
        // The message's type selects the relay() overload at compile time, so a new message type
        // needs an overload before this builds.
        std::visit([&](const auto& message) { relay(message, time_us); }, document.envelope.message);
        break;
      case Decoded::Kind::Luld: {
        Table& t = table(TableKind::Luld);
        t.begin(time_us), t.number(document.bands.limit_up), t.number(document.bands.limit_down), t.end();
        break;
      }
      case Decoded::Kind::Connection: {
        Table& t = table(TableKind::Connection);
        t.begin(time_us), t.boolean(document.connection.connected), t.text(document.connection.reason),
            t.end();
        break;
      }
      case Decoded::Kind::Mark: {
        Table& t = table(TableKind::Marks);
        // A mark's row takes the time stored in the mark itself, not the one added up from the
        // entries.
        t.begin(document.mark.time_us), t.text(document.mark.label), t.end();
        break;
      }
      case Decoded::Kind::Section:
      case Decoded::Kind::Checkpoint:  // the writer's own state of what came before: no record of its own
        break;
    }
  }

  // Closes every file and counts its rows.
  std::vector<TableCount> close() {
    std::vector<TableCount> counts;
    for (std::size_t i = 0; i < tables_.size(); ++i) {
      tables_[i]->close();
      counts.push_back({table_columns()[i].kind, tables_[i]->path(), tables_[i]->rows()});
    }
    return counts;
  }

 private:
  // TableKind and table_columns() must keep the same order, or rows would land in another kind's
  // file under the wrong columns.
  Table& table(TableKind kind) { return *tables_[static_cast<std::size_t>(kind)]; }

  void depth_row(std::int64_t time_us, std::int32_t position, std::string_view side, const char* operation,
                 double price, std::int64_t size, std::string_view maker) {
    Table& t = table(TableKind::Depth);
    t.begin(time_us);
    // Any side other than "bid" is written as "ask". The comma operator runs its calls left to
    // right, which keeps the fields in column order.
    t.integer(position), t.text(side == "bid" ? "bid" : "ask"), t.text(operation);
    t.number(price), t.integer(size), t.text(maker);
    t.end();
  }
  void relay(const l2_types::Depth& d, std::int64_t time_us) {
    depth_row(time_us, d.position, d.side, operation_text(d.operation), d.price, d.size, d.exchange);
  }
  void relay(const l2_types::Snapshot& s, std::int64_t time_us) {
    // Each level becomes its own insert row at the snapshot's time, bids first: 10 bids and 10
    // asks give 20 rows.
    for (const auto* side : {&s.bids, &s.asks}) {
      for (const auto& row : *side)
        depth_row(time_us, row.position, row.side, "insert", row.price, row.size, row.exchange);
    }
  }
  void relay(const l2_types::Trade& x, std::int64_t time_us) {
    Table& t = table(TableKind::Trades);
    t.begin(time_us), t.text(x.time), t.number(x.price), t.integer(x.size), t.text(x.exchange), t.end();
  }
  void relay(const l2_types::RtVolume& v, std::int64_t time_us) {
    Table& t = table(TableKind::RtVolume);
    t.begin(time_us), t.number(v.total_volume), t.number(v.vwap), t.end();
  }
  void relay(const l2_types::ContractInfo& c, std::int64_t time_us) {
    Table& t = table(TableKind::Company);
    t.begin(time_us), t.text(c.long_name), t.text(c.industry), t.text(c.category), t.end();
  }
  void relay(const l2_types::DepthStatus& s, std::int64_t time_us) {
    Table& t = table(TableKind::Status);
    t.begin(time_us), t.text(s.message), t.end();
  }

  std::vector<std::unique_ptr<Table>> tables_;
};

void make_folder(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw ExportError(fmt::format("Cannot make the folder {}: {}", dir, ec.message()));
  if (!fs::is_directory(dir, ec)) throw ExportError(fmt::format("{} is not a folder", dir));
}

std::int64_t later_by(std::int64_t at, std::uint64_t delta) {
  // Limited before the cast, since a delta above INT64_MAX would turn negative and move time
  // backwards.
  const auto since = static_cast<std::int64_t>(std::min<std::uint64_t>(delta, INT64_MAX));
  return book::saturating_add(at, since);
}

// Reads entries into the section's tables up to the next section (returned, with its number) or the end.
struct SectionPass {
  FileReader& reader;
  const ExportRequest& request;
  const ExportProgress& progress;
  ExportReport& report;
  std::uint64_t entries = 0;

  // Times are running sums from the section's start: a start of 1000 with deltas 5 and 7 gives
  // rows at 1005 and 1012.
  std::optional<Section> run(std::uint32_t number, const Section& section) {
    SectionTables tables(request, number, section);
    Entry entry;
    std::int64_t time_us = section.start_us;
    std::optional<Section> next;
    while (reader.next(entry)) {
      if (++entries % k_progress_every == 0 && progress) progress(reader.file_offset(), reader.file_size());
      if (entry.document.kind == Decoded::Kind::Section) {
        // The delta of this entry is not added, because the next run counts from the new section's
        // own start_us.
        next = entry.document.section;
        break;
      }
      time_us = later_by(time_us, entry.delta_us);
      tables.entry(entry.document, time_us);
    }
    // Also reached when the reader stopped at damage, so the rows of the whole entries before it
    // are still written out.
    SectionExport done{number, section, tables.close()};
    for (const auto& table : done.tables) report.rows += table.rows;
    report.sections.push_back(std::move(done));
    return next;
  }
};

}  // namespace

const std::array<TableColumns, 8>& table_columns() {
  static const std::array<TableColumns, 8> tables = {{
      {"depth", {"time_us", "position", "side", "operation", "price", "size", "market_maker"}},
      {"trades", {"time_us", "time", "price", "size", "exchange"}},
      {"rt_volume", {"time_us", "total_volume", "vwap"}},
      {"company", {"time_us", "long_name", "industry", "category"}},
      {"status", {"time_us", "text"}},
      {"luld", {"time_us", "limit_up", "limit_down"}},
      {"marks", {"time_us", "label"}},
      {"connection", {"time_us", "connected", "reason"}},
  }};
  return tables;
}

ExportReport export_recording(const ExportRequest& request, const ExportProgress& progress) {
  // Opened before the folder is made, so a file the reader refuses leaves no new folder behind.
  FileReader reader(request.file);
  make_folder(request.dir);
  ExportReport report;
  SectionPass pass{reader, request, progress, report};
  const bool every = !request.choice.symbol && !request.choice.number;
  auto [section, number] = find_section(reader, every ? SectionChoice{} : request.choice);
  // run() reads on from where find_section() left the reader. With a chosen section the loop ends
  // after one pass; otherwise each pass supplies the next section and the number goes up by one.
  for (std::optional<Section> next = section; next; ++number) {
    next = pass.run(number, *next);
    if (!every) break;
  }
  // A last report, so that a recording too short for the periodic calls gets one as well.
  if (progress) progress(reader.file_offset(), reader.file_size());
  report.stop = reader.stop_reason();
  return report;
}

std::string safe_file_part(std::string_view symbol) {
  if (symbol.empty()) return "_";
  std::string out;
  for (const char c : symbol.substr(0, k_symbol_bytes)) {
    // Compared by explicit ranges, so the locale has no say. '%' is not plain and becomes "%25",
    // which keeps an escaped byte distinct from a literal one.
    const bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (plain) {
      out += c;
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

void append_csv_text(std::string& out, std::string_view text) {
  const bool quoted = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                      (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quoted) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    // An inner quote is written twice: say "hi" becomes "say ""hi""".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_json_text(std::string& out, std::string_view text) {
  out += '"';
  // Start of the run not yet copied; plain bytes are appended in one piece when an escape or the
  // end is met. For a"b, the quote at index 1 first copies a, then writes \" and moves the start
  // to 2, and the last append adds b.
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F) continue;
    out.append(text, plain_from, i - plain_from);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
    plain_from = i + 1;
  }
  out.append(text, plain_from, text.size() - plain_from);
  out += '"';
}

}  // namespace depthwarden::record
