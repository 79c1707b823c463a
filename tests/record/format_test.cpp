// The recording format: every kind round-trips through the writer and the reader with its times; a file
// cut at any byte replays its whole entries and says where it stopped; damaged and foreign files.

#include "record/format.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/l2_decode.hpp"
#include "core/l2_encode.hpp"
#include "core/msgpack_writer.hpp"
#include "record/file_reader.hpp"
#include "record/file_writer.hpp"
#include "records.hpp"
#include "shell.hpp"

namespace depthwarden::record {
namespace {

namespace fs = std::filesystem;
using depthwarden::testing::TempDir;

// Binary mode and stream buffer iterators keep zero bytes, line ends and spaces as they are. A
// file that cannot be opened reads as an empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces whatever the file held. The stream closes on return, so a reader or writer opened
// afterwards sees all the bytes.
void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

book::DepthUpdate depth(std::int32_t position, book::Side side, book::DepthOperation op, double price,
                        std::int64_t size, std::string mm) {
  book::DepthUpdate u;
  u.market_maker = std::move(mm);
  u.price = price;
  u.size = size;
  u.position = position;
  u.side = side;
  u.operation = op;
  return u;
}

// Compares two records field by field. Prices are compared with == on purpose: a round trip has to
// give back the very same double, not one close to it.
bool same(const Record& a, const Record& b) {
  // Once the indexes match, each std::get on b below names the alternative b really holds and
  // cannot throw.
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<book::DepthUpdate>(&a)) {
    const auto& y = std::get<book::DepthUpdate>(b);
    return x->market_maker == y.market_maker && x->price == y.price && x->size == y.size &&
           x->position == y.position && x->side == y.side && x->operation == y.operation;
  }
  if (const auto* x = std::get_if<feed::TradeUpdate>(&a)) {
    const auto& y = std::get<feed::TradeUpdate>(b);
    return x->time == y.time && x->exchange == y.exchange && x->price == y.price && x->size == y.size;
  }
  if (const auto* x = std::get_if<feed::RtVolumeUpdate>(&a)) {
    const auto& y = std::get<feed::RtVolumeUpdate>(b);
    return x->total_volume == y.total_volume && x->vwap == y.vwap;
  }
  if (const auto* x = std::get_if<feed::CompanyInfo>(&a)) return *x == std::get<feed::CompanyInfo>(b);
  if (const auto* x = std::get_if<StatusText>(&a)) return *x == std::get<StatusText>(b);
  if (const auto* x = std::get_if<ConnectionChange>(&a)) return *x == std::get<ConnectionChange>(b);
  if (const auto* x = std::get_if<Mark>(&a)) return *x == std::get<Mark>(b);
  // Reached when none of the kinds above matched, which leaves the price bands. A kind added to
  // Record needs a branch of its own, or std::get throws here.
  return std::get<feed::LuldUpdate>(a) == std::get<feed::LuldUpdate>(b);
}

// What the encoders write, as a string: a record's or a section's document.
template <class... Args>
std::string document_of(const Args&... args) {
  // The arguments go straight to append_document, so this serves a record with its symbol as well
  // as a section alone.
  Bytes bytes;
  append_document(bytes, args...);
  return std::string(bytes.view());
}

// What a reader yields, flattened: sections, records and their times.
struct Played {
  std::vector<Section> sections;
  // Each record is paired with the time step of its entry, in microseconds since the entry before.
  // The steps of section entries are not kept.
  std::vector<std::pair<std::uint64_t, Record>> records;
  // Empty when the reader came to a proper end, otherwise the reason it stopped early.
  std::string stop;
};

// Reads a whole file through FileReader. A file refused at opening throws ReadError out of here,
// while damage further in ends the loop and shows in stop, with the entries before it kept.
Played play(const std::string& path) {
  Played out;
  FileReader reader(path);
  Entry entry;
  while (reader.next(entry)) {
    switch (entry.document.kind) {
      case Decoded::Kind::Section:
        out.sections.push_back(entry.document.section);
        break;
      case Decoded::Kind::Luld:
        out.records.emplace_back(entry.delta_us, entry.document.bands);
        break;
      case Decoded::Kind::Connection:
        out.records.emplace_back(entry.delta_us, entry.document.connection);
        break;
      case Decoded::Kind::Mark:
        out.records.emplace_back(entry.delta_us, entry.document.mark);
        break;
      case Decoded::Kind::Checkpoint:  // a recorder's own, which these files written by hand hold none of
        break;
      case Decoded::Kind::Relay: {
        std::vector<Record> records;
        // A relay document is turned back into records, possibly more than one, and each of them
        // is given the time step of the one entry they came from.
        records_of(entry.document.envelope.message, records);
        for (auto& r : records) out.records.emplace_back(entry.delta_us, std::move(r));
        break;
      }
    }
  }
  // next() returns false at a clean end and at damage alike, so the reason has to be asked for
  // after the loop.
  out.stop = reader.stop_reason();
  return out;
}

// The shared sample, with extremes among the plain values: a negative position, the largest 32-bit
// position and 64-bit size, empty texts, quotes, a line break and a time before the epoch. Other
// tests pick records by index, such as 0 for a bid insert and 9 for the price bands, so new ones
// belong at the end.
std::vector<Record> every_kind() {
  return {
      depth(0, book::Side::Bid, book::DepthOperation::Insert, 10.25, 300, "NSDQ"),
      depth(-7, book::Side::Ask, book::DepthOperation::Delete, 0.0001, -5, ""),
      depth(2147483647, book::Side::Ask, book::DepthOperation::Update, 1e9, INT64_MAX, "ARCA"),
      feed::TradeUpdate{"09:31:05.123", "EDGX", 10.26, 100},
      feed::TradeUpdate{"16:00:00", "", 0.5, 1},
      feed::RtVolumeUpdate{1'530'000, 187.3},
      feed::CompanyInfo{"Abat Corp", "Industrial", "Batteries"},
      feed::CompanyInfo{"", "", ""},
      StatusText{"Depth subscribed"},
      feed::LuldUpdate{11.5, 9.25},
      ConnectionChange{false, "Connection refused (\"relay\", \u00e9)"},
      ConnectionChange{true, ""},
      Mark{1'797'500'000'123'456, "open, \"gap\"\n"},
      Mark{-1, ""},
  };
}

TEST(RecordFormat, EveryKindAndTimeRoundTripsAcrossSectionsAndFrames) {
  TempDir dir;
  const auto path = dir.file("round.dwrec");
  const auto records = every_kind();
  const Section first{"ABAT", "ws", 1'797'500'000'123'456};
  const Section second{"MSFT", "quic", 1'797'500'005'000'000};
  {
    // The inner block ends the writer's life before the file is played back.
    FileWriter writer(path);
    writer.begin_section(first);
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Every record gets a time step of its own, so a swapped or lost one shows. The fourth adds
      // 2^40 to its 3000, which gives 1099511630776 and would not survive a 32-bit time.
      writer.append(i * 1000 + (i == 3 ? (1ull << 40) : 0), records[i]);
      // The first frame holds the section and records 0 to 4, and the rest go into a later one.
      // The reader has to carry on across the boundary.
      if (i == 4) writer.end_frame();  // entries span two frames
    }
    writer.begin_section(second);
    writer.append(7, records[0]);
    writer.close();
  }
  const auto played = play(path);
  EXPECT_EQ(played.stop, "");
  ASSERT_EQ(played.sections, (std::vector<Section>{first, second}));
  // All the records of the first section plus the one written to the second.
  ASSERT_EQ(played.records.size(), records.size() + 1);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(played.records[i].first, i * 1000 + (i == 3 ? (1ull << 40) : 0)) << i;
    EXPECT_TRUE(same(played.records[i].second, records[i])) << i;
  }
  EXPECT_EQ(played.records.back().first, 7u);
}

TEST(RecordFormat, DocumentsAreRelayDocumentsWithSequenceZeroFirst) {
  // The relay's own decoder reads the document here, not the recording's, which shows that a
  // recorded depth update is a valid relay message.
  const std::string doc = document_of(every_kind()[0], "ABAT");
  const auto decoded = l2_types::decode(doc);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value().seq, 0u);
  const auto& d = std::get<l2_types::Depth>(decoded.value().message);
  EXPECT_EQ(d.symbol, "ABAT");
  EXPECT_EQ(d.side, "bid");
  EXPECT_EQ(d.exchange, "NSDQ");
  // {"seq": 0, ...}: a map header, the key "seq", then positive fixint 0.
  EXPECT_EQ(doc.substr(1, 5), std::string("\xa3seq\x00", 5));
}

// The relay message a record stands for, as the relay's own encoder writes it.
std::string relay_encoding(const Record& record, const std::string& symbol) {
  // std::visit needs an overload for each alternative of Record. The price bands, connection
  // changes and marks have no relay message, so theirs throw, and the cases passed in must be of
  // the relay kinds.
  struct Visitor {
    const std::string& symbol;
    l2_types::L2Message operator()(const book::DepthUpdate& u) const {
      // The message is built by position, so the order here has to follow the members of
      // l2_types::Depth. Operation goes out as a number and side as a word.
      return l2_types::Depth{symbol,
                             u.position,
                             static_cast<std::int32_t>(u.operation),
                             u.side == book::Side::Bid ? "bid" : "ask",
                             u.price,
                             u.size,
                             u.market_maker};
    }
    l2_types::L2Message operator()(const feed::TradeUpdate& t) const {
      return l2_types::Trade{symbol, t.time, t.price, t.size, t.exchange};
    }
    l2_types::L2Message operator()(const feed::RtVolumeUpdate& v) const {
      return l2_types::RtVolume{symbol, v.total_volume, v.vwap};
    }
    l2_types::L2Message operator()(const feed::CompanyInfo& c) const {
      return l2_types::ContractInfo{symbol, c.long_name, c.industry, c.category};
    }
    l2_types::L2Message operator()(const StatusText& s) const {
      return l2_types::DepthStatus{symbol, s.text};
    }
    l2_types::L2Message operator()(const feed::LuldUpdate&) const {
      throw std::logic_error("not a relay kind");
    }
    l2_types::L2Message operator()(const ConnectionChange&) const {
      throw std::logic_error("not a relay kind");
    }
    l2_types::L2Message operator()(const Mark&) const { throw std::logic_error("not a relay kind"); }
  };
  // The envelope's sequence is 0, the same value the recording's documents carry.
  return l2_types::encode(l2_types::L2Envelope{0, std::visit(Visitor{symbol}, record)});
}

// Files written before must stay byte for byte what they were: every relay kind is encoded as the
// relay's own encoder does, across every MessagePack width of integers and texts; our own kinds are
// pinned to their bytes.
TEST(RecordFormat, DocumentsKeepTheirExactBytes) {
  // Both sides of each width MessagePack has for integers: 127 is the last one-byte positive value
  // and 128 the first that needs a type byte, -32 the last one-byte negative value and -33 the
  // first beyond it, and so on up to 64 bits.
  const std::vector<std::int64_t> integers = {0,      127,    128,       255,       256,       65535,
                                              65536,  -1,     -32,       -33,       -128,      -129,
                                              -32768, -32769, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN};
  // The lengths where a MessagePack text changes its header: 31 is the last that fits in the type
  // byte, 255 the last with a one-byte length and 65535 the last with a two-byte length.
  const std::vector<std::size_t> text_sizes = {0, 1, 31, 32, 255, 256, 65535, 65536};
  std::vector<std::pair<Record, std::string>> cases;  // record, symbol
  for (const auto v : integers) {
    // A position has 32 bits, so a wider value is clamped for it: INT64_MAX becomes 2147483647.
    // The size beside it takes the value whole.
    const auto position = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    cases.emplace_back(depth(position, book::Side::Ask, book::DepthOperation::Delete, -0.5, v, "NSDQ"),
                       "ABAT");
    cases.emplace_back(feed::TradeUpdate{"09:30:00", "", 1.25, v}, "ABAT");
  }
  for (const auto n : text_sizes) {
    const std::string text(n, 'x');
    cases.emplace_back(depth(3, book::Side::Bid, book::DepthOperation::Insert, 10.25, 300, text), "ABAT");
    // Here the symbol takes the varying length. Length 0 is replaced by the one-letter symbol, so
    // an empty symbol is not covered.
    cases.emplace_back(depth(3, book::Side::Bid, book::DepthOperation::Update, 10.25, 300, "ARCA"),
                       n == 0 ? "A" : text);
    cases.emplace_back(feed::TradeUpdate{text, text, 10.26, 100}, "MSFT");
    cases.emplace_back(feed::CompanyInfo{text, "Industrial", text}, "MSFT");
    cases.emplace_back(StatusText{text}, "MSFT");
  }
  cases.emplace_back(feed::RtVolumeUpdate{1'530'000, 187.3}, "ABAT");
  for (const auto& [record, symbol] : cases) {
    const std::string doc = document_of(record, symbol);
    EXPECT_EQ(doc, relay_encoding(record, symbol))
        << "record kind " << record.index() << ", symbol of " << symbol.size() << " bytes";
    // A depth update can also be encoded without being wrapped in a Record first. Both overloads
    // must give the same bytes, since either may write a recording.
    if (const auto* update = std::get_if<book::DepthUpdate>(&record)) {
      Bytes direct;  // the taps' own path
      append_document(direct, *update, symbol);
      EXPECT_EQ(direct.view(), doc);
    }
  }

  // The lengths are spelled out because the texts hold zero bytes, which would end a plain
  // literal. Some literals are split because a hex escape would swallow a following A as one more
  // digit. Doubles are 0xcb and eight big-endian bytes, and a connection's false is the integer 0,
  // not MessagePack's own false.
  const std::vector<std::pair<std::string, std::string>> own = {
      {document_of(Record(feed::LuldUpdate{11.5, -0.25}), "ABAT"),
       std::string("\x85\xa3seq\x00\xa4type\xa4luld\xa6symbol\xa4"
                   "ABAT\xa8limit_up\xcb\x40\x27\0\0\0\0\0\0\xaalimit_down\xcb\xbf\xd0\0\0\0\0\0\0",
                   66)},
      {document_of(Section{"MSFT", "ws", 1'797'500'000'123'456}),
       std::string("\x85\xa3seq\x00\xa4type\xa7section\xa6symbol\xa4MSFT\xa9transport\xa2ws\xa8start_us"
                   "\xcf\x00\x06\x62\xd1\x14\xfd\xba\x40",
                   62)},
      {document_of(Section{"ABAT", "quic", -5}),
       std::string("\x85\xa3seq\x00\xa4type\xa7section\xa6symbol\xa4"
                   "ABAT\xa9transport\xa4quic\xa8start_us\xfb",
                   56)},
      {document_of(Record(ConnectionChange{false, "x"}), "A"), std::string("\x85\xa3seq\x00\xa4type\xaa"
                                                                           "connection\xa6symbol\xa1"
                                                                           "A\xa9"
                                                                           "connected\x00\xa6reason\xa1x",
                                                                           51)},
      {document_of(Record(Mark{-1, "L"}), "A"), std::string("\x85\xa3seq\x00\xa4type\xa4mark\xa6symbol\xa1"
                                                            "A\xa7time_us\xff\xa5label\xa1L",
                                                            42)},
  };
  for (const auto& [doc, expected] : own) EXPECT_EQ(doc, expected);
  // Entry 1 is the MSFT section, so this line depends on the order of the list above.
  EXPECT_TRUE(is_section_document(own[1].first));
}

TEST(RecordFormat, Varints) {
  // A byte carries seven bits of the value, so 127 is the last that fits in one byte and 128 the
  // first that needs two. UINT64_MAX takes the full ten.
  for (const std::uint64_t value : std::vector<std::uint64_t>{0, 1, 127, 128, 300, 1ull << 35, UINT64_MAX}) {
    Bytes written;
    append_varint(written, value);
    const std::string bytes(written.view());
    const auto read = read_varint(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, value);
    EXPECT_EQ(read->length, bytes.size());
    // A varint cut short is not an error: the result is present with length 0, which tells a
    // caller to get more bytes. An empty result is kept for bytes that can never become a valid
    // varint.
    EXPECT_EQ(read_varint(bytes.substr(0, bytes.size() - 1))->length, 0u) << "incomplete";
  }
  // Every one of the ten bytes says that another follows, but 64 bits need no more than ten.
  EXPECT_FALSE(read_varint(std::string(10, '\xff')));                                      // too long
  // Nine bytes give 9 * 7 = 63 bits, so the tenth may add a single one. Its value of 2 would be
  // bit 65.
  EXPECT_FALSE(read_varint(std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 10)));  // above 64 bits
}

// The uncompressed entry stream of a file (all its frames).
std::string entry_stream(const std::string& path) {
  const std::string file = read_all(path);
  std::string out;
  ZSTD_DCtx* context = ZSTD_createDCtx();
  // Decompression starts after the recording header, which is not part of any zstd frame.
  ZSTD_inBuffer in{file.data() + k_header_size, file.size() - k_header_size, 0};
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  // One call yields at most a chunk of output, so it is repeated until the input is used up. When
  // a frame ends, the same context goes on with the next one.
  while (in.pos < in.size) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(context, &o, &in);
    // An error ends the loop but not the function: the context is still freed, and the caller gets
    // the shorter stream, which then fails its comparison.
    if (ZSTD_isError(rc)) break;
    out.append(chunk.data(), o.pos);
  }
  ZSTD_freeDCtx(context);
  return out;
}

// Groups encoded by a tap and handed over whole make the very stream that entry-by-entry appends make,
// from a single record to a group far beyond the writer's gathering buffer.
TEST(RecordFormat, EncodedGroupsWriteTheSameStreamAsSingleEntries) {
  TempDir dir;
  const auto records = every_kind();
  // The second group is empty: append_encoded with no documents has to leave the stream as it was,
  // because the entry-by-entry side writes nothing for it.
  std::vector<std::vector<Record>> groups = {{records[0]}, {}, {records.begin(), records.end()}};
  std::vector<Record> large;  // encoded as a tap encodes a depth batch
  std::vector<book::DepthUpdate> large_batch;
  for (int i = 0; i < 3000; ++i) {
    // Market maker names run from 0 to 39 bytes, so the documents differ in length and cross from
    // the one-byte text header to the longer one at 32.
    large_batch.push_back(
        depth(i, book::Side::Bid, book::DepthOperation::Update, i / 100.0, i, std::string(i % 40, 'm')));
    large.push_back(large_batch.back());
  }
  // Taken before the push, so it is the index of the large group, 3 here.
  const std::size_t batch_group = groups.size();
  groups.push_back(large);
  groups.push_back({records[9]});
  const Section section{"ABAT", "ws", 1};
  const auto single = dir.file("single.dwrec");
  const auto grouped = dir.file("grouped.dwrec");
  FileWriter one(single);
  FileWriter many(grouped);
  one.begin_section(section);
  many.begin_section(section);
  Bytes documents;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    documents.clear();
    for (std::size_t i = 0; i < groups[g].size(); ++i) {
      // The first record of a group carries the group's time step and the others 0, since they
      // arrived together: group 2 has 2001, 0, 0 and so on.
      one.append(i == 0 ? 1000 * g + 1 : 0, groups[g][i]);
      // The large group still goes into the first file record by record, but its encoded form
      // comes from append_group after the loop.
      if (g == batch_group) continue;
      // Only the second and later documents have their time in front. That of the first is the
      // argument of append_encoded, and writing it here too would put it in the stream twice.
      if (i > 0) append_varint(documents, 0);
      append_document(documents, groups[g][i], section.symbol);
    }
    if (g == batch_group) append_group(documents, large_batch, section.symbol);
    many.append_encoded(1000 * g + 1, documents.view(), groups[g].size());
    // Both files end a frame at the same point, so the large group starts a new frame in each.
    if (g == 2) {
      one.end_frame();
      many.end_frame();
    }
  }
  EXPECT_EQ(many.entries(), one.entries());
  one.close();
  many.close();
  const auto stream = entry_stream(single);
  // Keeps the test honest: with fewer or shorter records the large group could shrink until it no
  // longer tests a long stream.
  EXPECT_GT(stream.size(), 64u * 1024u);
  // Compared inside EXPECT_TRUE so that a failure does not print both long streams.
  EXPECT_TRUE(stream == entry_stream(grouped)) << "the streams differ";
  // The two extra records are the single ones, in the first group and the last.
  EXPECT_EQ(play(grouped).records.size(), records.size() + large.size() + 2);
}

// A small file cut at every byte: never a crash, the whole entries before the cut, and a stop reason
// that names the file and the byte (or a refusal when not even the header is whole).
TEST(RecordFormat, FileCutAtEveryByteReplaysTheWholeEntriesBeforeTheCut) {
  TempDir dir;
  const auto path = dir.file("full.dwrec");
  const auto records = every_kind();
  // Where each entry's frame ends in the file: an entry is readable once its frame is flushed.
  std::vector<std::uint64_t> readable_at;  // per entry (section included)
  {
    FileWriter writer(path);
    // The section gets a frame of its own, so readable_at[0] belongs to it and readable_at[i + 1]
    // to record i.
    writer.begin_section({"ABAT", "ws", 1});
    writer.end_frame();
    readable_at.push_back(writer.compressed_bytes());
    for (const auto& r : records) {
      writer.append(5, r);
      writer.end_frame();  // one frame per entry, so every cut falls somewhere meaningful
      readable_at.push_back(writer.compressed_bytes());
    }
    writer.close();
  }
  const std::string full = read_all(path);
  const auto cut_path = dir.file("cut.dwrec");
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    write_all(cut_path, full.substr(0, cut));
    // With less than a whole header the constructor itself throws, so there is nothing to play.
    if (cut < k_header_size) {
      EXPECT_THROW(FileReader{cut_path}, ReadError) << cut;
      continue;
    }
    const auto played = play(cut_path);
    // Counts the frames that end at or before the cut. The first is the section, which is not a
    // record, hence the one taken off below.
    std::size_t expected_entries = 0;
    while (expected_entries < readable_at.size() && readable_at[expected_entries] <= cut) ++expected_entries;
    const std::size_t expected_records = expected_entries == 0 ? 0 : expected_entries - 1;
    // The frame being cut may still give its entry when only its end mark and checksum are missing.
    EXPECT_GE(played.records.size(), expected_records) << "cut at " << cut;
    // At most the record of the frame being cut can come on top, since nothing after the cut is in
    // the file.
    EXPECT_LE(played.records.size(), expected_records + 1) << "cut at " << cut;
    for (std::size_t i = 0; i < played.records.size() && i < records.size(); ++i) {
      EXPECT_TRUE(same(played.records[i].second, records[i])) << cut;
    }
    // A file that ends exactly after the header or after a frame looks complete, so no reason is
    // expected. Any other cut has to be reported, also one in what follows the last frame.
    const bool at_frame_end =
        cut == k_header_size || std::find(readable_at.begin(), readable_at.end(), cut) != readable_at.end();
    if (at_frame_end) {
      EXPECT_EQ(played.stop, "") << cut;
    } else {
      EXPECT_NE(played.stop.find(cut_path), std::string::npos) << played.stop;
      // The byte named is the length of the cut file, the place where more data was expected.
      EXPECT_NE(played.stop.find("byte " + std::to_string(cut)), std::string::npos) << played.stop;
    }
  }
}

// The header and one frame holding `plain` (entries written by hand).
std::string file_with(const std::string& plain) {
  // The version is a single byte straight after the magic text.
  std::string out(k_magic);
  out.push_back(static_cast<char>(k_format_version));
  // The buffer starts at the largest size zstd may need for this input. ZSTD_compress then returns
  // the real size, and resize drops the unused rest.
  std::string frame(ZSTD_compressBound(plain.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 3));
  return out + frame;
}

TEST(RecordFormat, DamageStopsAfterTheLastGoodEntryAndNamesFileAndByte) {
  TempDir dir;
  const auto records = every_kind();
  Bytes entries;
  // In the stream each entry is its time step as a varint followed by its document, and a section
  // is an entry like the others.
  append_varint(entries, 0);
  append_document(entries, Section{"ABAT", "ws", 1});
  for (const auto& r : records) {
    append_varint(entries, 3);
    append_document(entries, r, "ABAT");
  }
  const std::string good(entries.view());
  std::string two_frames = file_with(good);
  const std::size_t second_frame = two_frames.size();
  // The header of the second copy is cut off, because a recording has one header and then frame
  // after frame.
  two_frames += file_with(good).substr(k_header_size);
  std::string bad_frame = two_frames;
  // XOR with a value other than zero is sure to change the byte. It lies in the second frame, so
  // the first must still play in full.
  bad_frame[second_frame + 12] = static_cast<char>(bad_frame[second_frame + 12] ^ 0x5a);
  std::string bad_magic = two_frames;
  bad_magic[0] = 'D';

  std::string unknown_kind;
  {
    l2_types::L2Envelope envelope{0, l2_types::DepthStatus{"ABAT", "x"}};
    unknown_kind = l2_types::encode(envelope);
    // The new name is also 12 bytes long, so the length in front of it stays right and the
    // document is faulty in its type alone.
    unknown_kind.replace(unknown_kind.find("depth_status"), 12, "depth_STATUS");
  }

  struct Case {
    const char* name;
    std::string bytes;
    std::size_t records;  // whole entries replayed before the damage
    const char* reason;
  };
  // In the rows with added bytes the good entries share a frame with the bad one, so they must be
  // handed out before the fault is met. In the third row the added 0x00 is a valid time step and
  // 0x05 a bare integer where a map should be.
  const std::vector<Case> cases = {
      {"bad zstd frame", bad_frame, records.size(), "bad compressed data at byte"},
      {"bad varint", file_with(good + std::string(11, '\xff')), records.size(),
       "bad entry time (varint) near byte"},
      {"not a map", file_with(good + std::string("\x00\x05", 2)), records.size(),
       "undecodable document near byte"},
      {"unknown kind", file_with(good + std::string(1, '\0') + unknown_kind), records.size(),
       "unknown message type \"depth_STATUS\""},
      {"own kind missing a key",
       file_with(good + std::string("\x00\x83\xa3seq\x00\xa4type\xa4luld\xa8limit_up\x01", 27)),
       records.size(), "missing required key \"limit_down\""},
  };
  for (const auto& c : cases) {
    const auto damaged = dir.file("damaged.dwrec");
    write_all(damaged, c.bytes);
    const auto played = play(damaged);
    EXPECT_EQ(played.records.size(), c.records) << c.name;
    EXPECT_NE(played.stop.find(c.reason), std::string::npos) << c.name << ": " << played.stop;
    EXPECT_NE(played.stop.find(damaged), std::string::npos) << played.stop;
  }

  // Refused at open: nothing can be read.
  const auto refused = dir.file("refused.dwrec");
  std::string newer = two_frames;
  // The version byte follows the eight bytes of magic text, which is why the message below says
  // byte 8. The version numbers in the expected texts are written out and have to change along
  // with k_format_version.
  newer[k_magic.size()] = static_cast<char>(k_format_version + 1);
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"", refused + " is empty: not a recording"},
      {"{\"seq\": 1}\n", refused + " is not a depthwarden recording (no recording header at byte 0)"},
      {bad_magic, refused + " is not a depthwarden recording (no recording header at byte 0)"},
      {newer, refused + " has recording format version 3 at byte 8; this program reads version 2"},
  };
  for (const auto& [bytes, text] : refusals) {
    write_all(refused, bytes);
    try {
      FileReader reader(refused);
      // ADD_FAILURE does not leave the function, so the remaining refusals are still tried.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ReadError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
  try {
    FileReader reader(dir.file("missing.dwrec"));
    ADD_FAILURE() << "a missing file was opened";
  } catch (const ReadError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open the recording " + dir.file("missing.dwrec") + ": No such file or directory");
  }
}

// Our own kinds are read by the relay decoder's reader and report their faults in its words (a
// recording's "start_us" names no integer width, as before).
TEST(RecordFormat, OwnKindsNameTheirFaults) {
  // {"seq": 0, "type": tag} and the pairs `fill` writes (`more` of them).
  const auto own = [](std::string_view tag, std::uint32_t more, auto fill) {
    // The writer is given a bare pointer and no size, so the documents built here must fit into
    // 256 bytes. The string is cut to what was written afterwards.
    std::string out(256, '\0');
    msgpack::Writer w(out.data());
    // A MessagePack map states its number of pairs up front, so more has to equal the pairs that
    // fill writes. A key given twice counts twice.
    w.map(2 + more);
    w.field_int("seq", 0);
    w.field("type", tag);
    fill(w);
    out.resize(static_cast<std::size_t>(w.end() - out.data()));
    return out;
  };
  // Writes a valid section up to the key start_us and leaves its value to the caller, so a case
  // differs in that value alone.
  const auto section = [&](auto start) {
    return own("section", 3, [&](msgpack::Writer& w) {
      w.field("symbol", "A");
      w.field("transport", "ws");
      w.text("start_us");
      start(w);
    });
  };
  // Each document has one fault to be named: a wrong type, a value out of range, a missing or
  // repeated key, or an unknown type. UINT64_MAX is an integer but does not fit a signed 64-bit
  // time, hence out of range and not a wrong type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {section([](msgpack::Writer& w) { w.unsigned_integer(UINT64_MAX); }), "\"start_us\" is out of range"},
      {section([](msgpack::Writer& w) { w.number(1.5); }), "\"start_us\" must be an integer"},
      {own("section", 2, [](msgpack::Writer& w) { w.field("symbol", "A"), w.field_int("start_us", 1); }),
       "missing required key \"transport\""},
      {own("section", 3,
           [](msgpack::Writer& w) {
             w.field_int("symbol", 1), w.field("transport", "ws"), w.field_int("start_us", 1);
           }),
       "\"symbol\" must be text"},
      {own("luld", 2, [](msgpack::Writer& w) { w.field("limit_up", "1"), w.field_number("limit_down", 1); }),
       "\"limit_up\" must be a number"},
      {own("luld", 3,
           [](msgpack::Writer& w) {
             w.field_number("limit_up", 2), w.field_number("limit_down", 1), w.field_number("limit_down", 1);
           }),
       "key \"limit_down\" given twice"},
      {own("connection", 2, [](msgpack::Writer& w) { w.field_int("connected", 2), w.field("reason", ""); }),
       "\"connected\" is out of range"},
      {own("connection", 1, [](msgpack::Writer& w) { w.field_int("connected", 1); }),
       "missing required key \"reason\""},
      {own("mark", 2, [](msgpack::Writer& w) { w.field("time_us", "1"), w.field("label", ""); }),
       "\"time_us\" must be an integer"},
      {own("mark", 2, [](msgpack::Writer& w) { w.field_int("time_us", 1), w.field_int("label", 1); }),
       "\"label\" must be text"},
      {own("luLD", 0, [](msgpack::Writer&) {}), "unknown message type \"luLD\""},
  };
  for (const auto& [document, text] : cases) {
    Decoded decoded;
    const auto error = decode_document(document, decoded);
    // A document accepted by mistake gives the word decoded, which matches none of the expected
    // texts.
    EXPECT_EQ(error ? error->text() : "decoded", text);
  }
  Decoded decoded;
  // No error is returned for a good document. A start before the epoch is allowed, so the range
  // check must not refuse negative times.
  ASSERT_FALSE(decode_document(section([](msgpack::Writer& w) { w.integer(-5); }), decoded));
  EXPECT_EQ(decoded.kind, Decoded::Kind::Section);
  EXPECT_EQ(decoded.section, (Section{"A", "ws", -5}));
}

// A writer opened on a recording goes on after its last whole entry: new sections follow the old ones,
// a damaged end is cut back first (the whole entries of a damaged frame are written again), and the
// file is whole afterwards.
TEST(RecordFormat, AWriterAppendsToARecordingAfterItsLastWholeEntry) {
  TempDir dir;
  const auto records = every_kind();
  const auto original = dir.file("original.dwrec");
  std::vector<std::uint64_t> frame_ends;  // the file's size after each frame: section, then each record
  {
    // close() is not called: the destructor has to finish the file, and the size check after this
    // block relies on that.
    FileWriter writer(original);
    writer.begin_section({"ABAT", "ws", 1});
    writer.end_frame();
    frame_ends.push_back(writer.compressed_bytes());
    for (const auto& r : records) {
      writer.append(5, r);
      writer.end_frame();
      frame_ends.push_back(writer.compressed_bytes());
    }
  }
  const std::string full = read_all(original);
  // The index follows the last frame; a writer that goes on writes its sections where it was.
  ASSERT_GT(full.size(), frame_ends.back());
  // One frame of whole entries ending in an undecodable one: the good ones before it stay.
  Bytes three;
  for (std::size_t i = 0; i < 3; ++i) {
    append_varint(three, 5);
    append_document(three, records[i], "ABAT");
  }
  // The added frame comes after a complete file, so its damage must not cost any of the entries
  // before it. It holds three good entries and then a time step with a bare integer as its
  // document.
  const std::string undecodable =
      full + file_with(std::string(three.view()) + std::string("\x00\x05", 2)).substr(k_header_size);
  std::string flipped = full;
  // frame_ends[0] is the end of the section's frame, so the last of the n records starts at
  // frame_ends[n - 1]. One byte further is still inside the four bytes of zstd's magic number.
  flipped[frame_ends[records.size() - 1] + 1] ^= 0x5a;  // the last frame's magic number

  struct Case {
    const char* name;
    std::string bytes;
    std::size_t kept;    // records of the old section that are kept
    const char* damage;  // in the log's reason; empty for a whole file
    // The length of the old file that stays untouched. For a whole file that is the end of the
    // last frame, so the index goes. With damage after the index it is the full old length, and
    // the good entries of the bad frame are written again behind it.
    std::size_t bytes_kept;
  };
  const std::size_t n = records.size();
  const std::vector<Case> cases = {
      {"whole", full, n, "", frame_ends.back()},
      {"cut inside the last frame's header", full.substr(0, frame_ends[n - 1] + 4), n - 1,
       "is cut off at byte", frame_ends[n - 1]},
      {"garbage after the last frame", full + "garbage", n, "bad compressed data at byte", full.size()},
      {"a damaged last frame", flipped, n - 1, "bad compressed data at byte", frame_ends[n - 1]},
      {"an undecodable entry after whole ones in its frame", undecodable, n + 3, "undecodable document",
       full.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.file("again.dwrec");
    write_all(path, c.bytes);
    {
      FileWriter writer(path);
      EXPECT_TRUE(writer.appended().recording);
      EXPECT_EQ(writer.appended().keep_bytes, c.bytes_kept);
      // The extra entry is the section, which is counted like a record.
      EXPECT_EQ(writer.appended().entries, 1 + c.kept);
      if (*c.damage == '\0') {
        EXPECT_EQ(writer.appended().damage, "");
      } else {
        EXPECT_NE(writer.appended().damage.find(c.damage), std::string::npos) << writer.appended().damage;
      }
      writer.begin_section({"MSFT", "quic", 2});
      writer.append(7, feed::TradeUpdate{"09:31:00", "ARCA", 20.5, 3});
    }
    const auto played = play(path);
    EXPECT_EQ(played.stop, "") << "the file is whole again";
    EXPECT_EQ(played.sections, (std::vector<Section>{{"ABAT", "ws", 1}, {"MSFT", "quic", 2}}));
    ASSERT_EQ(played.records.size(), c.kept + 1);
    // The undecodable case keeps n + 3 records, the last three being records 0 to 2 once more, so
    // the index wraps around: i = n compares with record 0.
    for (std::size_t i = 0; i < c.kept; ++i) EXPECT_TRUE(same(played.records[i].second, records[i % n])) << i;
    EXPECT_TRUE(same(played.records.back().second, feed::TradeUpdate{"09:31:00", "ARCA", 20.5, 3}));
    // The time step of the first record in the new section is its own, whatever was kept or cut
    // before it.
    EXPECT_EQ(played.records.back().first, 7u);
  }
}

// A trade a replay leaves out is still a whole entry: cutting back a damaged frame writes it again, so
// the appended file holds what the old one held.
TEST(RecordFormat, CuttingBackADamagedFrameKeepsATradeAReplayLeavesOut) {
  TempDir dir;
  const auto path = dir.file("refused.dwrec");
  Bytes entries;
  append_varint(entries, 5);
  append_document(entries, feed::TradeUpdate{"09:30:00", "ARCA", 10.5, 1}, "ABAT");
  append_varint(entries, 5);
  // The price of -5 makes this the trade that a replay leaves out. Its document is well formed, so
  // the writer has to treat it as a whole entry.
  append_document(entries, feed::TradeUpdate{"09:30:01", "ARCA", -5.0, 100}, "ABAT");
  append_varint(entries, 5);
  append_document(entries, feed::TradeUpdate{"09:30:02", "ARCA", 10.6, 2}, "ABAT");
  {
    FileWriter writer(path);
    writer.begin_section({"ABAT", "ws", 1});
  }
  // The undecodable entry at the end makes the frame a damaged one, which forces the writer to
  // write its three good trades again.
  write_all(path,
            read_all(path) +
                file_with(std::string(entries.view()) + std::string("\x00\x05", 2)).substr(k_header_size));
  {
    // Opening and closing the writer is enough to repair the file, as no section is added here.
    FileWriter writer(path);
    EXPECT_EQ(writer.appended().entries, 4u) << "the section and the three whole trades";
    // Counts the entries taken from the damaged frame, without the section, which lies in the part
    // left in place.
    EXPECT_EQ(writer.appended().tail_entries, 3u);
  }
  const auto played = play(path);
  EXPECT_EQ(played.stop, "");
  ASSERT_EQ(played.records.size(), 2u);
  // Each trade was written with a step of 5, and the step of the one left out is added to the
  // next: 5 + 5 = 10. Without that, later entries would play too early.
  EXPECT_EQ(played.records[1].first, 10u) << "the trade after the refused one takes on its time";
}

// A file that is there and is no recording is refused, named, and left as it was; an empty file or a
// missing one is a new recording.
TEST(RecordFormat, AWriterRefusesAFileThatIsNoRecording) {
  TempDir dir;
  const auto path = dir.file("notes.txt");
  std::string newer(k_magic);
  // A header alone is enough, since the version is judged before any entry is read.
  newer.push_back(static_cast<char>(k_format_version + 1));
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"my notes\n", path + " is not a depthwarden recording (no recording header at byte 0)"},
      {newer, path + " has recording format version 3 at byte 8; this program reads version 2"},
  };
  for (const auto& [bytes, reason] : refusals) {
    write_all(path, bytes);
    try {
      FileWriter writer(path);
      ADD_FAILURE() << "opened: " << reason;
    } catch (const WriteError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Cannot record to " + path + ": " + reason + "; --record only adds to a recording");
    }
    // The constructor must throw before it truncates or writes anything, or a mistyped path would
    // cost the user a file.
    EXPECT_EQ(read_all(path), bytes) << "left as it was";
  }
  try {
    // An empty name gives the path of the temporary folder itself.
    FileWriter writer(dir.file(""));
    ADD_FAILURE() << "a folder was opened";
  } catch (const WriteError& e) {
    EXPECT_NE(std::string(e.what()).find("is a folder, not a recording"), std::string::npos) << e.what();
  }
  // An empty file holds nothing to lose, so the writer starts a new recording in it, whereas
  // FileReader refuses the same file.
  write_all(path, "");
  {
    FileWriter writer(path);
    EXPECT_FALSE(writer.appended().recording);
    writer.begin_section({"ABAT", "ws", 1});
  }
  EXPECT_EQ(play(path).sections.size(), 1u);
}

TEST(RecordFormat, UnwritablePathIsRefusedAtCreation) {
  TempDir dir;
  // The parent folder does not exist and is not created by the writer. The failure has to come
  // from the constructor, before anything is recorded.
  const auto path = dir.file("no-such-dir/x.dwrec");
  try {
    FileWriter writer(path);
    ADD_FAILURE() << "created";
  } catch (const WriteError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write the recording " + path + ": No such file or directory");
  }
}

}  // namespace
}  // namespace depthwarden::record
