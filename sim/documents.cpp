/*
 * Builds the simulator's documents as MessagePack maps that share one beginning: a zero sequence
 * number, then type and symbol, then the fields of the kind. Since the number sits at a fixed
 * offset, stamp_seq() can fill it in later without encoding the document again.
 */
#include "documents.hpp"

#include "msgpack_writer.hpp"

namespace depthwarden::sim {

std::string_view side_text(BookSide side) {
  return side == BookSide::Bid ? "bid" : "ask";
}

namespace {

// Opens the document map of `fields` kind-specific keys plus "seq", "type" and "symbol".
void begin_doc(MsgpackWriter& out, std::string_view type, std::string_view symbol, std::uint32_t fields) {
  // `fields` must equal the number of pairs the caller writes next, or a decoder misreads what
  // follows. Depth passes 6 and so declares 9; the limit of 15 leaves room for 12.
  out.map(fields + 3);  // at most 15 keys: a one-byte map header, so the slot offset is fixed
  out.str("seq");
  // Fixed width matters: a compactly encoded zero would leave no room for a large number. The key
  // comes first so that the lengths of type and symbol cannot move it.
  out.fixed_uint64(0);
  out.str("type");
  out.str(type);
  out.str("symbol");
  out.str(symbol);
}

void depth_fields(MsgpackWriter& out, const DepthDoc& doc) {
  out.str("position");
  out.sint(doc.position);
  out.str("operation");
  // The enum's numeric value goes on the wire, so renumbering BookSide's neighbour enum changes
  // the format.
  out.sint(static_cast<std::int32_t>(doc.operation));
  out.str("side");
  out.str(side_text(doc.side));
  out.str("price");
  out.dbl(doc.price);
  out.str("size");
  out.sint(doc.size);
  out.str("exchange");
  out.str(doc.exchange);
}

void snapshot_side(MsgpackWriter& out, const std::vector<SnapshotRow>& rows) {
  // An empty side still writes an array, of length zero, so both keys are there in each snapshot.
  out.array(static_cast<std::uint32_t>(rows.size()));
  for (const auto& row : rows) {
    out.map(5);
    out.str("position");
    out.sint(row.position);
    out.str("side");
    out.str(side_text(row.side));
    out.str("price");
    out.dbl(row.price);
    out.str("size");
    out.sint(row.size);
    out.str("exchange");
    out.str(row.exchange);
  }
}

}  // namespace

void stamp_seq(char* document, std::uint64_t seq) {
  // Overwrites the buffer in place and keeps its length. Bytes shared between connections need a
  // copy first, as each connection counts for itself.
  patch_uint64(document + k_seq_offset, seq);
}
void stamp_seq(std::string& document, std::uint64_t seq) {
  stamp_seq(document.data(), seq);
}

std::string encode_depth(std::string_view symbol, const DepthDoc& doc) {
  MsgpackWriter out;
  begin_doc(out, "depth", symbol, 6);
  depth_fields(out, doc);
  return out.take();
}

std::string encode_trade(std::string_view symbol, const TradeDoc& doc) {
  MsgpackWriter out;
  begin_doc(out, "trade", symbol, 4);
  out.str("time");
  out.str(doc.time);
  out.str("price");
  out.dbl(doc.price);
  out.str("size");
  out.sint(doc.size);
  out.str("exchange");
  out.str(doc.exchange);
  return out.take();
}

std::string encode_rt_volume(std::string_view symbol, double total_volume, double vwap) {
  MsgpackWriter out;
  begin_doc(out, "rt_volume", symbol, 2);
  out.str("total_volume");
  // The volume is written as a double, unlike the integer sizes of trades and depth rows.
  out.dbl(total_volume);
  out.str("vwap");
  out.dbl(vwap);
  return out.take();
}

std::string encode_contract_info(std::string_view symbol, std::string_view long_name,
                                 std::string_view industry, std::string_view category) {
  MsgpackWriter out;
  // Three pairs follow even when a text is empty, which keeps the declared count right.
  begin_doc(out, "contract_info", symbol, 3);
  out.str("long_name");
  out.str(long_name);
  out.str("industry");
  out.str(industry);
  out.str("category");
  out.str(category);
  return out.take();
}

std::string encode_snapshot(std::string_view symbol, const SnapshotDoc& book) {
  MsgpackWriter out;
  begin_doc(out, "snapshot", symbol, 2);
  out.str("bids");
  snapshot_side(out, book.bids);
  out.str("asks");
  snapshot_side(out, book.asks);
  return out.take();
}

std::string encode_depth_status(std::string_view symbol, std::string_view message) {
  MsgpackWriter out;
  begin_doc(out, "depth_status", symbol, 1);
  out.str("message");
  out.str(message);
  return out.take();
}

}  // namespace depthwarden::sim
