// Export of a recording as tables: the rows of every kind in both forms, exactly; the chosen section or
// every one; names and texts from the file that must not escape the folder or the quoting; a damaged
// file exported up to its last whole entry. And the sections a pass over the file finds.

#include "record/export.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/l2_encode.hpp"
#include "record/file_writer.hpp"
#include "record/sections.hpp"
#include "shell.hpp"

namespace depthwarden::record {
namespace {

namespace fs = std::filesystem;
using depthwarden::testing::read_text;
using depthwarden::testing::TempDir;

constexpr std::int64_t k_start = 1'797'500'000'000'000;  // UTC microseconds

book::DepthUpdate depth(std::int32_t position, book::Side side, book::DepthOperation op, double price,
                        std::int64_t size, std::string maker) {
  book::DepthUpdate u;
  u.position = position, u.side = side, u.operation = op, u.price = price, u.size = size;
  u.market_maker = std::move(maker);
  return u;
}

// A session as a live run writes it: ABAT with every kind (a snapshot, an outage, a mark, texts that need
// quoting), then a hostile symbol's section, then ABAT again.
void write_session(const std::string& path) {
  FileWriter writer(path);
  writer.begin_section({"ABAT", "ws", k_start});
  l2_types::Snapshot snapshot{"ABAT", {{0, "bid", 3.41, 500, "NSDQ"}}, {{0, "ask", 3.43, 400, "I,EX"}}};
  const std::string document = l2_types::encode(l2_types::L2Envelope{0, snapshot});
  writer.append_encoded(10, document, 1);
  writer.append(5, feed::CompanyInfo{"Abat \"Battery\", Co", "Industrial", "line\nbreak"});
  writer.append(1000, feed::TradeUpdate{"09:30:01", "ARCA", 3.42, 100});
  writer.append(0, depth(1, book::Side::Bid, book::DepthOperation::Update, 3.40, 600, " EDGX"));
  writer.append(2, depth(0, book::Side::Ask, book::DepthOperation::Delete, 3.43, 0, ""));
  writer.append(3, feed::RtVolumeUpdate{1'530'000, 3.4213});
  writer.append(4, StatusText{"Depth subscribed"});
  writer.append(5, feed::LuldUpdate{3.76, 3.08});
  writer.append(1'000'000, ConnectionChange{false, "Connection refused"});
  writer.append(21'000'000, ConnectionChange{true, ""});
  writer.append(0, depth(0, book::Side::Bid, book::DepthOperation::Clear, 0, 0, ""));
  writer.append(7, Mark{k_start + 22'001'000, "open \"bell\"\t\x01"});
  writer.begin_section({"../x/\xc3\xa9.B", "quic", k_start + 30'000'000});
  writer.append(1, feed::TradeUpdate{"09:31:00", "", 1.5, 1});
  writer.begin_section({"ABAT", "ws", k_start + 40'000'000});
  writer.append(1, feed::TradeUpdate{"09:32:00", "IEX", 3.5, 200});
  writer.close();
}

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string table(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

std::string us(std::int64_t since_start) {
  return std::to_string(k_start + since_start);
}

TEST(RecordExport, EveryKindOfEverySectionAsCsvRowsExactly) {
  TempDir dir;
  const auto file = dir.file("session.dwrec");
  write_session(file);
  const auto out = dir.file("tables");  // made by the export
  const auto report = export_recording({file, out, TableForm::Csv, {}});
  EXPECT_EQ(report.stop, "");
  ASSERT_EQ(report.sections.size(), 3u);
  EXPECT_EQ(report.sections[1].section.symbol, "../x/\xc3\xa9.B");
  EXPECT_EQ(report.rows, 15u);

  EXPECT_EQ(
      lines_of(table(out, "1_ABAT_depth.csv")),
      (std::vector<std::string>{
          "time_us,position,side,operation,price,size,market_maker", us(10) + ",0,bid,insert,3.41,500,NSDQ",
          us(10) + ",0,ask,insert,3.43,400,\"I,EX\"", us(1015) + ",1,bid,update,3.4,600,\" EDGX\"",
          us(1017) + ",0,ask,delete,3.43,0,", us(22'001'029) + ",0,bid,clear,0,0,"}));
  EXPECT_EQ(
      lines_of(table(out, "1_ABAT_trades.csv")),
      (std::vector<std::string>{"time_us,time,price,size,exchange", us(1015) + ",09:30:01,3.42,100,ARCA"}));
  // A text with a line break is one quoted field over two lines.
  EXPECT_EQ(read_text(table(out, "1_ABAT_company.csv")),
            "time_us,long_name,industry,category\n" + us(15) +
                ",\"Abat \"\"Battery\"\", Co\",Industrial,\"line\nbreak\"\n");
  EXPECT_EQ(read_text(table(out, "1_ABAT_rt_volume.csv")),
            "time_us,total_volume,vwap\n" + us(1020) + ",1530000,3.4213\n");
  EXPECT_EQ(read_text(table(out, "1_ABAT_status.csv")), "time_us,text\n" + us(1024) + ",Depth subscribed\n");
  EXPECT_EQ(read_text(table(out, "1_ABAT_luld.csv")),
            "time_us,limit_up,limit_down\n" + us(1029) + ",3.76,3.08\n");
  EXPECT_EQ(read_text(table(out, "1_ABAT_connection.csv")), "time_us,connected,reason\n" + us(1'001'029) +
                                                                ",false,Connection refused\n" +
                                                                us(22'001'029) + ",true,\n");
  // A mark's time is the moment it marks.
  EXPECT_EQ(read_text(table(out, "1_ABAT_marks.csv")),
            "time_us,label\n" + us(22'001'000) + ",\"open \"\"bell\"\"\t\x01\"\n");

  // The hostile symbol stays inside the folder, one name part; the third section has tables of its own.
  EXPECT_EQ(read_text(table(out, "2_%2E%2E%2Fx%2F%C3%A9%2EB_trades.csv")),
            "time_us,time,price,size,exchange\n" + us(30'000'001) + ",09:31:00,1.5,1,\n");
  EXPECT_EQ(lines_of(table(out, "3_ABAT_trades.csv")).size(), 2u);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    EXPECT_EQ(entry.path().parent_path(), fs::path(out)) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 3 * table_columns().size()) << "every kind's table, with its header, for every section";
  EXPECT_EQ(report.sections[2].tables[1].rows, 1u);
  EXPECT_EQ(report.sections[0].tables[0].rows, 5u);
}

// The same rows as JSON Lines: each line one object that a JSON parser reads back to the recorded values,
// the hostile label's quote, tab and control character included.
TEST(RecordExport, JsonLinesReadBackToTheRecordedValues) {
  TempDir dir;
  const auto file = dir.file("session.dwrec");
  write_session(file);
  const auto out = dir.file("json");
  const auto report = export_recording({file, out, TableForm::Jsonl, {std::string("ABAT"), std::nullopt}});
  ASSERT_EQ(report.sections.size(), 1u) << "a symbol picks its first section";
  EXPECT_FALSE(fs::exists(table(out, "3_ABAT_trades.jsonl")));
  const auto parse = [&](const std::string& name) {
    std::vector<nlohmann::json> rows;
    for (const auto& line : lines_of(table(out, name))) rows.push_back(nlohmann::json::parse(line));
    return rows;
  };
  const auto depth_rows = parse("1_ABAT_depth.jsonl");
  ASSERT_EQ(depth_rows.size(), 5u);
  EXPECT_EQ(depth_rows[1],
            nlohmann::json::parse(R"({"time_us":)" + us(10) +
                                  R"(,"position":0,"side":"ask","operation":"insert","price":3.43,)"
                                  R"("size":400,"market_maker":"I,EX"})"));
  const auto company = parse("1_ABAT_company.jsonl");
  ASSERT_EQ(company.size(), 1u);
  EXPECT_EQ(company[0]["long_name"], "Abat \"Battery\", Co");
  EXPECT_EQ(company[0]["category"], "line\nbreak");
  const auto marks = parse("1_ABAT_marks.jsonl");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0], (nlohmann::json{{"time_us", k_start + 22'001'000}, {"label", "open \"bell\"\t\x01"}}));
  const auto connection = parse("1_ABAT_connection.jsonl");
  ASSERT_EQ(connection.size(), 2u);
  EXPECT_EQ(connection[0]["connected"], false);
  EXPECT_EQ(connection[0]["reason"], "Connection refused");
  EXPECT_EQ(parse("1_ABAT_trades.jsonl").at(0)["size"], 100);
  EXPECT_EQ(read_text(table(out, "1_ABAT_status.jsonl")),
            R"({"time_us":)" + us(1024) + R"(,"text":"Depth subscribed"})" + "\n");
}

// A file cut inside its last frame exports every whole entry before the cut and says where it stopped;
// asking for a section that is not there, or a folder that cannot be made, is an error naming it.
TEST(RecordExport, ADamagedFileExportsUpToItsLastWholeEntry) {
  TempDir dir;
  const auto file = dir.file("cut.dwrec");
  std::uintmax_t first_frame_end = 0;
  {
    FileWriter writer(file);
    writer.begin_section({"ABAT", "ws", k_start});
    for (int i = 0; i < 100; ++i) writer.append(1, feed::TradeUpdate{"09:30:01", "ARCA", 3.42, i + 1});
    writer.end_frame();
    first_frame_end = fs::file_size(file);
    for (int i = 0; i < 100; ++i) writer.append(1, feed::TradeUpdate{"09:30:02", "ARCA", 3.43, i + 1});
    writer.close();
  }
  fs::resize_file(file, first_frame_end + (fs::file_size(file) - first_frame_end) / 2);
  const auto out = dir.file("t");
  const auto report = export_recording({file, out, TableForm::Csv, {}});
  EXPECT_NE(report.stop.find(file), std::string::npos) << report.stop;
  EXPECT_NE(report.stop.find("cut off at byte"), std::string::npos) << report.stop;
  EXPECT_EQ(report.rows, 100u) << "the whole first frame, nothing of the cut one";
  const auto rows = lines_of(table(out, "1_ABAT_trades.csv"));
  ASSERT_EQ(rows.size(), 101u);
  EXPECT_EQ(rows.back(), us(100) + ",09:30:01,3.42,100,ARCA");

  try {
    export_recording({file, out, TableForm::Csv, {std::nullopt, 2}});
    ADD_FAILURE() << "no section 2";
  } catch (const ReadError& e) {
    EXPECT_NE(std::string(e.what()).find("holds 1 section, no section 2"), std::string::npos) << e.what();
  }
  std::ofstream(dir.file("plain")) << "x";
  try {
    export_recording({file, dir.file("plain"), TableForm::Csv, {}});
    ADD_FAILURE() << "a file is no folder";
  } catch (const ExportError& e) {
    EXPECT_NE(std::string(e.what()).find(dir.file("plain")), std::string::npos) << e.what();
  }
}

TEST(RecordExport, SafeNamesAndQuoting) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"ABAT", "ABAT"},
      {"BRK.B", "BRK%2EB"},
      {"..", "%2E%2E"},
      {"a/b\\c", "a%2Fb%5Cc"},
      {"", "_"},
      {"x y", "x%20y"},
      {std::string(70, 'A'), std::string(64, 'A')}};
  for (const auto& [symbol, name] : names) EXPECT_EQ(safe_file_part(symbol), name) << symbol;
  const std::vector<std::pair<std::string, std::string>> csv = {
      {"plain", "plain"},   {"a,b", "\"a,b\""},     {"say \"x\"", "\"say \"\"x\"\"\""},
      {"cr\r", "\"cr\r\""}, {" lead", "\" lead\""}, {"", ""}};
  for (const auto& [text, field] : csv) {
    std::string out;
    append_csv_text(out, text);
    EXPECT_EQ(out, field) << text;
  }
  const std::vector<std::pair<std::string, std::string>> json = {{"plain", "\"plain\""},
                                                                 {"q\"b\\", "\"q\\\"b\\\\\""},
                                                                 {"\n\x1f\x7f", "\"\\u000a\\u001f\\u007f\""},
                                                                 {"\xc3\xa9", "\"\xc3\xa9\""}};
  for (const auto& [text, string] : json) {
    std::string out;
    append_json_text(out, text);
    EXPECT_EQ(out, string) << text;
  }
}

// The sections a pass finds (what --list prints and / offers), and the choice a replay or an export makes.
TEST(RecordSections, ListedWithTheirLengthsAndChosenByNumberOrSymbol) {
  TempDir dir;
  const auto file = dir.file("session.dwrec");
  write_session(file);
  const auto list = list_sections(file);
  EXPECT_EQ(list.stop, "");
  ASSERT_EQ(list.sections.size(), 3u);
  EXPECT_EQ(list.sections[0], (SectionInfo{1, {"ABAT", "ws", k_start}, 12, k_start + 22'001'036}));
  EXPECT_EQ(list.sections[2].number, 3u);
  EXPECT_EQ(list.sections[2].entries, 1u);
  EXPECT_EQ(section_line(list.sections[0]),
            "  1  ABAT       ws     " + utc_text(k_start) + "   0:00:22.001  12 entries");
  EXPECT_EQ(length_text(3'723'250'999), "1:02:03.250");

  const auto chosen = [&](SectionChoice choice) {
    FileReader reader(file);
    return find_section(reader, choice);
  };
  EXPECT_EQ(chosen({std::string("ABAT"), std::nullopt}).second, 1u);
  EXPECT_EQ(chosen({std::nullopt, 3}).second, 3u);
  EXPECT_EQ(chosen({std::string("ABAT"), 3}).first.start_us, k_start + 40'000'000);
  EXPECT_THROW(chosen({std::string("MSFT"), 3}), ReadError);
  EXPECT_THROW(chosen({std::nullopt, 4}), ReadError);
}

}  // namespace
}  // namespace depthwarden::record
