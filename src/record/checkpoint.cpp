/*
 * Serialises a MarketState as one MessagePack document, restores it from such a document, and
 * keeps the state current as decoded documents are applied. Writing runs in a fixed order: the
 * heatmap seconds and the order flow are copied out, a byte bound is computed from those copies,
 * that much room is reserved, and the values are written without further size checks. Reading
 * first matches the fixed prefix, then finds the state array and checks its extent, and only then
 * walks it with ValueReader. The values carry no names, so the write and read functions must agree
 * on order, count and grouping. Bad values surface as msgpack::Failure inside the readers and
 * leave the public functions as false or an empty optional.
 */
#include "record/checkpoint.hpp"

#include <msgpuck.h>

#include <algorithm>
#include <variant>

#include "core/dispatch.hpp"
#include "core/msgpack_reader.hpp"
#include "core/msgpack_writer.hpp"

namespace depthwarden::record {
namespace {

using msgpack::Writer;
using Code = l2_types::DecodeError::Code;

// {"seq": 0, "type": "checkpoint", ...}: four pairs.
constexpr std::string_view k_prefix{
    "\x84\xa3seq\x00\xa4type\xaa"
    "checkpoint",
    22};
// One tag byte plus at most eight bytes of value.
constexpr std::size_t k_number = 9;  // the most a MessagePack number takes
constexpr std::size_t k_head = 5;    // the most an array header takes

// Upper bound for what write_rows emits: one array header, then three numbers (position, price,
// size) and the market maker's text for each row.
std::size_t rows_bound(const book::SideRows& rows) {
  std::size_t bytes = k_head;
  for (const auto& [position, row] : rows) bytes += 3 * k_number + Writer::text_bound(row.market_maker);
  return bytes;
}

// What a checkpoint copies out of the state's order flow before writing it.
struct FlowCopy {
  std::vector<flow::PriceVolume> session;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;  // bucket, count
};

// The array headers written by write_flow need their element counts first, and state_bound needs
// the same counts, so both work from this one copy.
FlowCopy copy_flow(const MarketState& state) {
  FlowCopy copy;
  state.heatmap.session_volume().copy(copy.session);
  state.sizes.for_each_bucket([&](std::size_t bucket, std::uint32_t count) {
    copy.sizes.emplace_back(static_cast<std::uint32_t>(bucket), count);
  });
  return copy;
}

// Upper bound in bytes for the whole document. The Writer gets a start pointer and no end, so
// whatever write_state emits must be covered here: a value added there needs its share added here.
std::size_t state_bound(const MarketState& state, std::string_view symbol,
                        const std::vector<heatmap::History::Second>& heat, const FlowCopy& flow) {
  // Nine single numbers are written outside the rows, trades, seconds and flow (time, update
  // count, volume, VWAP, two bands, connected flag, outage start, open second). Counting 21 leaves
  // room for small headers such as those of the bands or an absent company.
  std::size_t bytes = k_prefix.size() + Writer::text_bound("symbol") + Writer::text_bound(symbol) +
                      Writer::text_bound("state") + k_head + 21 * k_number;
  bytes += rows_bound(state.book.bids) + rows_bound(state.book.asks) + k_head;
  for (const auto& trade : state.trades)
    bytes += Writer::text_bound(trade.time) + Writer::text_bound(trade.exchange) + 3 * k_number;
  if (state.company) {
    bytes += k_head + Writer::text_bound(state.company->long_name) +
             Writer::text_bound(state.company->industry) + Writer::text_bound(state.company->category);
  }
  bytes += Writer::text_bound(state.status) + Writer::text_bound(state.reason) + k_head;
  // Per second: three array headers (the second itself, its cells, its trades) and five numbers,
  // then two numbers per cell and five per trade. A second with 2 cells and 1 trade counts 15 + 45
  // + 36 + 45 = 141 bytes.
  for (const auto& second : heat)
    bytes +=
        3 * k_head + 5 * k_number + second.cells.size() * 2 * k_number + second.trades.size() * 5 * k_number;
  bytes += 2 * k_head + k_number + flow.session.size() * 3 * k_number + flow.sizes.size() * 2 * k_number;
  return bytes;
}

// Rows go out flat, four values each, without a header per row: 3 rows become an array of 12, and
// read_rows divides by 4 to get 3 back.
void write_rows(Writer& w, const book::SideRows& rows) {
  w.array(static_cast<std::uint32_t>(rows.size() * 4));
  for (const auto& [position, row] : rows) {
    w.integer(position);
    w.number(row.price);
    w.integer(row.size);
    w.text(row.market_maker);
  }
}

// The order of these seven values is what read_second expects. Cells and trades are flat arrays in
// groups of two and five.
void write_second(Writer& w, const heatmap::History::Second& second) {
  w.array(7);
  w.integer(second.second);
  w.integer(second.closed ? 1 : 0);
  w.integer(second.base);
  w.integer(second.best_bid);
  w.integer(second.best_ask);
  w.array(static_cast<std::uint32_t>(second.cells.size() * 2));
  for (const auto& cell : second.cells) w.integer(cell.offset), w.integer(cell.size);
  w.array(static_cast<std::uint32_t>(second.trades.size() * 5));
  for (const auto& trade : second.trades) {
    w.integer(trade.offset), w.integer(trade.size), w.integer(trade.bought), w.integer(trade.sold);
    w.integer(static_cast<int>(trade.tick));
  }
}

// Adds three values directly to the state array (session prices, last side, size buckets) rather
// than an array of its own, so they count towards k_state_values.
void write_flow(Writer& w, const MarketState& state, const FlowCopy& flow) {
  w.array(static_cast<std::uint32_t>(flow.session.size() * 3));
  for (const auto& row : flow.session) w.integer(row.key), w.integer(row.bought), w.integer(row.sold);
  w.integer(static_cast<int>(state.heatmap.last_side()));
  w.array(static_cast<std::uint32_t>(flow.sizes.size() * 2));
  for (const auto& [bucket, count] : flow.sizes) w.integer(bucket), w.integer(count);
}

// Fifteen values from write_state itself and three from write_flow. Readers refuse any other
// count, so this number changes together with the writers, with read_state and with its count of
// skipped values.
constexpr std::uint32_t k_state_values = 18;

void write_state(Writer& w, const MarketState& state, const std::vector<heatmap::History::Second>& heat,
                 const FlowCopy& flow) {
  w.array(k_state_values);
  w.integer(state.time_us);
  w.unsigned_integer(state.book.update_count);
  write_rows(w, state.book.bids);
  write_rows(w, state.book.asks);
  w.array(static_cast<std::uint32_t>(state.trades.size() * 5));
  for (const auto& trade : state.trades) {
    w.text(trade.time);
    w.text(trade.exchange);
    w.number(trade.price);
    w.integer(trade.size);
    w.integer(trade.time_us);
  }
  w.number(state.volume);
  w.number(state.vwap);
  if (state.company) {
    w.array(3);
    w.text(state.company->long_name);
    w.text(state.company->industry);
    w.text(state.company->category);
  } else {
    // An empty array stands for "no company", which keeps the number of state values constant.
    w.array(0);
  }
  w.array(2);
  w.number(state.bands.limit_up);
  w.number(state.bands.limit_down);
  w.text(state.status);
  w.integer(state.connected ? 1 : 0);
  w.text(state.reason);
  w.integer(state.outage_from_us);
  w.integer(state.heatmap.open_second());
  w.array(static_cast<std::uint32_t>(heat.size()));
  for (const auto& second : heat) write_second(w, second);
  write_flow(w, state, flow);
}

// Reads values one after another from a state array whose bounds were checked whole; a value of the
// wrong type throws msgpack::Failure.
struct ValueReader {
  // Start of the next value. mp_next does no bounds check, so p may only walk an array whose whole
  // extent has been checked, as state_of does.
  const char* p;

  template <class Int>
  Int integer() {
    // The start is kept because mp_next moves p to the following value before this one is decoded.
    const char* at = p;
    mp_next(&p);
    return msgpack::read_integer<Int>(at, "checkpoint");
  }
  double number() {
    const char* at = p;
    mp_next(&p);
    return msgpack::read_number(at, "checkpoint");
  }
  std::string text() {
    const char* at = p;
    mp_next(&p);
    return std::string(msgpack::read_text(at, "checkpoint"));
  }
  // An array's length; `group` values make one item, so the length must be a multiple of it.
  std::uint32_t array(std::uint32_t group = 1) {
    // mp_decode_array requires an array at p, so the type is tested first. Afterwards p stands on
    // the first element, not behind the array.
    if (mp_typeof(*p) != MP_ARRAY) msgpack::fail(Code::NotArray, "checkpoint");
    const std::uint32_t count = mp_decode_array(&p);
    // With a group of 4, a count of 12 is three items and 0 is none, while 10 is refused before an
    // item could run into the value that follows the array.
    if (count % group != 0) msgpack::fail(Code::EntryLength, "checkpoint");
    return count;
  }
  void skip() { mp_next(&p); }
};

void read_rows(ValueReader& r, book::SideRows& rows) {
  rows.clear();
  const std::uint32_t count = r.array(4) / 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto position = r.integer<std::int32_t>();
    book::BookRow row;
    row.price = r.number();
    row.size = r.integer<std::int64_t>();
    row.market_maker = r.text();
    // Should a position occur twice, the later row replaces the earlier one.
    rows.insert_or_assign(position, std::move(row));
  }
}

heatmap::History::Second read_second(ValueReader& r) {
  if (r.array() != 7) msgpack::fail(Code::EntryLength, "checkpoint");
  heatmap::History::Second second;
  second.second = r.integer<std::int64_t>();
  second.closed = r.integer<int>() != 0;
  second.base = r.integer<std::int64_t>();
  second.best_bid = r.integer<std::int64_t>();
  second.best_ask = r.integer<std::int64_t>();
  const std::uint32_t cells = r.array(2) / 2;
  second.cells.reserve(cells);
  for (std::uint32_t i = 0; i < cells; ++i) {
    // The offset is read in a statement of its own so that the reads follow the order of the
    // document.
    const auto offset = r.integer<std::int32_t>();
    second.cells.push_back({offset, r.integer<std::uint32_t>()});
  }
  const std::uint32_t trades = r.array(5) / 5;
  second.trades.reserve(trades);
  for (std::uint32_t i = 0; i < trades; ++i) {
    const auto offset = r.integer<std::int32_t>();
    const auto size = r.integer<std::uint32_t>();
    const auto bought = r.integer<std::uint32_t>();
    const auto sold = r.integer<std::uint32_t>();
    const auto tick = r.integer<std::uint8_t>();
    // The range is checked before the cast, so a number above 2 never becomes a heatmap::Tick.
    if (tick > 2) msgpack::fail(Code::OutOfRange, "checkpoint");
    second.trades.push_back({offset, size, bought, sold, static_cast<heatmap::Tick>(tick)});
  }
  return second;
}

// Reads the run of values from volume to the start of the outage, in the order write_state put
// them.
void read_figures(ValueReader& r, MarketState& state) {
  state.volume = r.number();
  state.vwap = r.number();
  const std::uint32_t company = r.array();
  if (company != 0 && company != 3) msgpack::fail(Code::EntryLength, "checkpoint");
  // Clears a company left from before, since an empty array means there is none.
  state.company.reset();
  if (company == 3) {
    feed::CompanyInfo info;
    info.long_name = r.text();
    info.industry = r.text();
    info.category = r.text();
    state.company = std::move(info);
  }
  if (r.array() != 2) msgpack::fail(Code::EntryLength, "checkpoint");
  state.bands.limit_up = r.number();
  state.bands.limit_down = r.number();
  state.status = r.text();
  state.connected = r.integer<int>() != 0;
  state.reason = r.text();
  state.outage_from_us = r.integer<std::int64_t>();
}

void read_trades(ValueReader& r, std::deque<feed::TradeUpdate>& trades) {
  trades.clear();
  const std::uint32_t count = r.array(5) / 5;
  for (std::uint32_t i = 0; i < count; ++i) {
    feed::TradeUpdate trade;
    trade.time = r.text();
    trade.exchange = r.text();
    trade.price = r.number();
    trade.size = r.integer<std::int64_t>();
    trade.time_us = r.integer<std::int64_t>();
    trades.push_back(std::move(trade));
  }
}

// The state array of a checkpoint document, its bounds checked; null when the document is none.
const char* state_of(std::string_view document) {
  // The prefix has used up two of the map's four pairs, "seq" and "type", so p starts at the third
  // key.
  if (!is_checkpoint_document(document)) return nullptr;
  const char* p = document.data() + k_prefix.size();
  const char* end = document.data() + document.size();
  // The two remaining pairs are searched by name, so "symbol" and "state" may come in either
  // order. Each key and value is skipped with its end checked before it is looked at; for the
  // state array this is the check ValueReader relies on.
  for (int pair = 0; pair < 2; ++pair) {
    const char* key = p;
    msgpack::skip_value(p, end);
    const std::string_view name = msgpack::read_text(key, "checkpoint");
    const char* value = p;
    msgpack::skip_value(p, end);
    if (name == "state") return mp_typeof(*value) == MP_ARRAY ? value : nullptr;
  }
  return nullptr;
}

void read_flow(ValueReader& r, MarketState& state) {
  const std::uint32_t prices = r.array(3) / 3;
  std::vector<flow::PriceVolume> session(prices);
  for (auto& row : session) {
    row.key = r.integer<std::int64_t>();
    row.bought = r.integer<std::int64_t>();
    row.sold = r.integer<std::int64_t>();
  }
  const auto side = r.integer<std::uint8_t>();
  if (side > 1) msgpack::fail(Code::OutOfRange, "checkpoint");
  state.heatmap.restore_flow(session, static_cast<flow::Aggressor>(side));
  // Starts from empty buckets, because the document lists the counts to restore and earlier ones
  // must not remain.
  state.sizes = trade_sizes::TradeSizes{};
  const std::uint32_t buckets = r.array(2) / 2;
  for (std::uint32_t i = 0; i < buckets; ++i) {
    const auto bucket = r.integer<std::uint32_t>();
    if (!state.sizes.restore_bucket(bucket, r.integer<std::uint32_t>()))
      msgpack::fail(Code::OutOfRange, "checkpoint");
  }
}

// Stores values as they are read, so a failure partway leaves the earlier ones in `state`. The
// book's symbol is not among the values; it comes from reset().
void read_state(const char* at, MarketState& state, bool heat_only) {
  ValueReader r{at};
  if (r.array() != k_state_values) msgpack::fail(Code::EntryLength, "checkpoint");
  const auto time_us = r.integer<std::int64_t>();
  if (heat_only) {
    // Passes over the 12 values from the update count to the outage start, which leaves r at the
    // open second, the 14th value.
    for (int i = 0; i < 12; ++i) r.skip();
  } else {
    state.time_us = time_us;
    state.book.update_count = r.integer<std::uint64_t>();
    read_rows(r, state.book.bids);
    read_rows(r, state.book.asks);
    read_trades(r, state.trades);
    read_figures(r, state);
  }
  const auto open_second = r.integer<std::int64_t>();
  const std::uint32_t seconds = r.array();
  for (std::uint32_t i = 0; i < seconds; ++i) state.heatmap.restore(read_second(r));
  // With heat_only the seconds are the one thing taken: the open second, the flow and all other
  // fields stay as they were.
  if (heat_only) return;
  state.heatmap.restore_open_second(open_second);
  read_flow(r, state);
}

}  // namespace

// `symbol` must not view this state's own book.symbol, which the assignment replaces before the
// view is read.
void MarketState::reset(std::string_view symbol) {
  *this = MarketState{};
  book.symbol = std::string(symbol);
}

void MarketState::apply_depth(const book::DepthUpdate& update, std::int64_t at_us) {
  // The heatmap advances first, so that it sees the book as it stood up to this moment, before the
  // update changes it.
  heatmap.advance(at_us, book);
  book.apply_update(update);
  time_us = std::max(time_us, at_us);
}

void MarketState::apply(Decoded& document, std::int64_t at_us) {
  // The latest time wins: after 500, a document at 400 leaves 500 in place.
  time_us = std::max(time_us, at_us);
  if (document.kind == Decoded::Kind::Luld) {
    bands = document.bands;
    return;
  }
  if (document.kind == Decoded::Kind::Connection) {
    // Tested before `connected` is overwritten, so the outage starts at the first loss. Down at
    // 100 and again at 250 keeps 100; a later connection sets it to 0.
    if (!document.connection.connected && connected) outage_from_us = at_us;
    if (document.connection.connected) outage_from_us = 0;
    connected = document.connection.connected;
    reason = document.connection.connected ? std::string() : document.connection.reason;
    return;
  }
  if (document.kind != Decoded::Kind::Relay) return;
  auto& message = document.envelope.message;
  if (is_book_clear(message)) {
    // A new book comes with a connection that is up (as the replay takes it).
    if (!connected) {
      connected = true;
      reason.clear();
      outage_from_us = 0;
    }
    book::DepthUpdate clear;
    clear.operation = book::DepthOperation::Clear;
    apply_depth(clear, at_us);
  } else if (auto* depth = std::get_if<l2_types::Depth>(&message)) {
    apply_depth(feed::depth_update_of(*depth, at_us), at_us);
  } else if (auto* snapshot = std::get_if<l2_types::Snapshot>(&message)) {
    // Each entry is applied as a depth update of its own, bids before asks, all with the same
    // time. No clear is issued here.
    for (auto* side : {&snapshot->bids, &snapshot->asks})
      for (auto& entry : *side) apply_depth(feed::depth_update_of(entry, at_us), at_us);
  } else if (auto* trade = std::get_if<l2_types::Trade>(&message)) {
    // Taken before the new trade is appended, as back() would otherwise be that trade and its
    // price would be compared with itself. The first trade has no previous price.
    const std::optional<double> previous =
        trades.empty() ? std::nullopt : std::optional<double>(trades.back().price);
    heatmap.add_trade_against(at_us, trade->price, trade->size, previous, book.best_bid(), book.best_ask());
    sizes.add(trade->size);
    trades.push_back(feed::trade_of(*trade, at_us));
    // One trade is added at a time, so dropping the oldest one is enough to hold the limit.
    if (trades.size() > k_state_trades) trades.pop_front();
  } else if (auto* volume = std::get_if<l2_types::RtVolume>(&message)) {
    // The local pointer hides the member of the same name, hence `this->`.
    this->volume = volume->total_volume;
    vwap = volume->vwap;
  } else if (auto* info = std::get_if<l2_types::ContractInfo>(&message)) {
    company = feed::company_of(*info);
  } else if (auto* text = std::get_if<l2_types::DepthStatus>(&message)) {
    status = std::move(text->message);
  }
}

bool is_checkpoint_document(std::string_view document) {
  // substr shortens to what is there, so a document shorter than the prefix compares unequal
  // instead of being read past its end.
  return document.substr(0, k_prefix.size()) == k_prefix;
}

void append_checkpoint(Bytes& out, const MarketState& state, std::string_view symbol,
                       std::int64_t heat_from) {
  std::vector<heatmap::History::Second> heat;
  state.heatmap.seconds_from(heat_from, heat);
  const FlowCopy flow = copy_flow(state);
  // The bound is reserved in one go; commit() below then takes the end the Writer really reached,
  // which may lie well before it.
  char* start = out.reserve(state_bound(state, symbol, heat, flow));
  std::copy(k_prefix.begin(), k_prefix.end(), start);
  Writer w(start + k_prefix.size());
  // "symbol" and "state" complete the four pairs that the prefix's map header announces.
  w.field("symbol", symbol);
  w.text("state");
  write_state(w, state, heat, flow);
  out.commit(w.end());
}

std::optional<std::int64_t> checkpoint_time(std::string_view document) {
  try {
    const char* state = state_of(document);
    if (state == nullptr) return std::nullopt;
    ValueReader r{state};
    if (r.array() != k_state_values) return std::nullopt;
    // The time is the first value of the state array, so nothing of the state has to be restored
    // to learn it.
    return r.integer<std::int64_t>();
  } catch (const msgpack::Failure&) {
    return std::nullopt;
  }
}

bool read_checkpoint(std::string_view document, MarketState& state, bool heat_only) {
  try {
    const char* at = state_of(document);
    if (at == nullptr) return false;
    read_state(at, state, heat_only);
    return true;
  } catch (const msgpack::Failure&) {
    return false;
  }
}

}  // namespace depthwarden::record
