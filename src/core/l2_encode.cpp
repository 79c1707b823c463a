/*
 * Writes an envelope as one relay document. encode reserves an upper bound found by TextBound,
 * lets MessageWriter pass the record's fields to DocumentWriter, and cuts the buffer to the bytes
 * written. Both visitors must handle every kind in the variant, and a bound that is too small
 * would let the writer run past the buffer.
 */
#include "core/l2_encode.hpp"

#include <variant>

namespace depthwarden::l2_types {

namespace {

using msgpack::Writer;

void write_entry(Writer& w, const SnapshotEntry& entry) {
  // The header states the pair count before the pairs, so it has to agree with the test for the
  // exchange below.
  w.map(entry.exchange.empty() ? 4 : 5);
  w.field_int("position", entry.position);
  w.field("side", entry.side);
  w.field_number("price", entry.price);
  w.field_int("size", entry.size);
  if (!entry.exchange.empty()) w.field("exchange", entry.exchange);
}

// The room the texts (and snapshot entries) of a message take at most.
struct TextBound {
  std::size_t operator()(const Depth& m) const {
    return Writer::text_bound(m.symbol) + Writer::text_bound(m.side) + Writer::text_bound(m.exchange);
  }
  std::size_t operator()(const Trade& m) const {
    return Writer::text_bound(m.symbol) + Writer::text_bound(m.time) + Writer::text_bound(m.exchange);
  }
  std::size_t operator()(const RtVolume& m) const { return Writer::text_bound(m.symbol); }
  std::size_t operator()(const ContractInfo& m) const {
    return Writer::text_bound(m.symbol) + Writer::text_bound(m.long_name) + Writer::text_bound(m.industry) +
           Writer::text_bound(m.category);
  }
  std::size_t operator()(const Snapshot& m) const {
    std::size_t total = Writer::text_bound(m.symbol);
    for (const auto* side : {&m.bids, &m.asks}) {
      for (const auto& entry : *side) {
        // k_entry_bound covers an entry's keys, headers and numbers; its texts are added
        // separately. Two entries add 128 bytes plus their texts.
        total += DocumentWriter::k_entry_bound + Writer::text_bound(entry.side) +
                 Writer::text_bound(entry.exchange);
      }
    }
    return total;
  }
  std::size_t operator()(const DepthStatus& m) const {
    return Writer::text_bound(m.symbol) + Writer::text_bound(m.message);
  }
};

struct MessageWriter {
  DocumentWriter& w;

  void operator()(const Depth& m) { w.depth(m.position, m.operation, m.side, m.price, m.size, m.exchange); }
  void operator()(const Trade& m) { w.trade(m.time, m.price, m.size, m.exchange); }
  void operator()(const RtVolume& m) { w.rt_volume(m.total_volume, m.vwap); }
  void operator()(const ContractInfo& m) { w.contract_info(m.long_name, m.industry, m.category); }
  void operator()(const Snapshot& m) { w.snapshot(m.bids, m.asks); }
  void operator()(const DepthStatus& m) { w.depth_status(m.message); }
};

}  // namespace

void DocumentWriter::snapshot(const std::vector<SnapshotEntry>& bids,
                              const std::vector<SnapshotEntry>& asks) {
  // Two more pairs after the common three: a map of five.
  head(2, "snapshot");
  for (const auto* side : {&bids, &asks}) {
    w_.text(side == &bids ? "bids" : "asks");
    w_.array(static_cast<std::uint32_t>(side->size()));
    for (const auto& entry : *side) write_entry(w_, entry);
  }
}

std::string encode(const L2Envelope& envelope) {
  // Full size from the start, because the writer works through a raw pointer into this buffer.
  std::string out(DocumentWriter::bound(std::visit(TextBound{}, envelope.message)), '\0');
  Writer writer(out.data());
  // The explicit return type keeps this a view into the envelope; a deduced one would return a
  // temporary string and leave the view dangling.
  const std::string_view symbol =
      std::visit([](const auto& m) -> std::string_view { return m.symbol; }, envelope.message);
  DocumentWriter document(writer, envelope.seq, symbol);
  std::visit(MessageWriter{document}, envelope.message);
  out.resize(static_cast<std::size_t>(writer.end() - out.data()));
  return out;
}

}  // namespace depthwarden::l2_types
