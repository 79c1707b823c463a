#include "record/format.hpp"

#include <fmt/format.h>
#include <msgpuck.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

namespace depthwarden::record {
namespace {

// Writes MessagePack values through msgpuck's inline encoders into room reserved beforehand.
class Put {
 public:
  // Fixed part of the longest document (keys, headers, numbers) without its variable text; every text
  // adds its length and at most 5 header bytes.
  static constexpr std::size_t k_fixed_bound = 160;
  static constexpr std::size_t bound(std::size_t text) { return k_fixed_bound + text; }
  static constexpr std::size_t text_bound(std::string_view value) { return value.size() + 5; }

  explicit Put(char* at) : p_(at) {}
  char* end() const { return p_; }

  void map(std::uint32_t pairs) { p_ = mp_encode_map(p_, pairs); }
  void text(std::string_view value) {
    p_ = mp_encode_strl(p_, static_cast<std::uint32_t>(value.size()));
    std::memcpy(p_, value.data(), value.size());
    p_ += value.size();
  }
  void integer(std::int64_t value) {
    p_ = value >= 0 ? mp_encode_uint(p_, static_cast<std::uint64_t>(value)) : mp_encode_int(p_, value);
  }
  void number(double value) { p_ = mp_encode_double(p_, value); }
  void field(std::string_view key, std::string_view value) { text(key), text(value); }
  void field_int(std::string_view key, std::int64_t value) { text(key), integer(value); }
  void field_number(std::string_view key, double value) { text(key), number(value); }

  // "seq" 0 first (readers that renumber rely on it), then the kind and the symbol.
  void head(std::uint32_t fields, std::string_view tag, std::string_view symbol) {
    map(fields + 3);
    field_int("seq", 0);
    field("type", tag);
    field("symbol", symbol);
  }

 private:
  char* p_;
};

// Inlined into its callers, so the write position stays in a register.
[[gnu::always_inline]] inline void put_depth(Put& w, const book::DepthUpdate& u, std::string_view symbol) {
  w.head(u.market_maker.empty() ? 5 : 6, "depth", symbol);
  w.field_int("position", u.position);
  w.field_int("operation", static_cast<std::int64_t>(u.operation));
  w.field("side", u.side == book::Side::Bid ? "bid" : "ask");
  w.field_number("price", u.price);
  w.field_int("size", u.size);
  if (!u.market_maker.empty()) w.field("exchange", u.market_maker);
}

struct RecordWriter {
  Put& w;
  std::string_view symbol;

  void operator()(const book::DepthUpdate& u) { put_depth(w, u, symbol); }
  void operator()(const feed::TradeUpdate& t) {
    w.head(t.exchange.empty() ? 3 : 4, "trade", symbol);
    w.field("time", t.time);
    w.field_number("price", t.price);
    w.field_int("size", t.size);
    if (!t.exchange.empty()) w.field("exchange", t.exchange);
  }
  void operator()(const feed::RtVolumeUpdate& v) {
    w.head(2, "rt_volume", symbol);
    w.field_number("total_volume", v.total_volume);
    w.field_number("vwap", v.vwap);
  }
  void operator()(const feed::CompanyInfo& c) {
    w.head(3, "contract_info", symbol);
    w.field("long_name", c.long_name);
    w.field("industry", c.industry);
    w.field("category", c.category);
  }
  void operator()(const StatusText& s) {
    w.head(1, "depth_status", symbol);
    w.field("message", s.text);
  }
  void operator()(const LuldBands& b) {
    w.head(2, "luld", symbol);
    w.field_number("limit_up", b.limit_up);
    w.field_number("limit_down", b.limit_down);
  }
};

// The room a record's document may take.
std::size_t document_bound(const Record& record, std::string_view symbol) {
  struct Texts {
    std::size_t operator()(const book::DepthUpdate& u) const { return Put::text_bound(u.market_maker); }
    std::size_t operator()(const feed::TradeUpdate& t) const {
      return Put::text_bound(t.time) + Put::text_bound(t.exchange);
    }
    std::size_t operator()(const feed::RtVolumeUpdate&) const { return 0; }
    std::size_t operator()(const feed::CompanyInfo& c) const {
      return Put::text_bound(c.long_name) + Put::text_bound(c.industry) + Put::text_bound(c.category);
    }
    std::size_t operator()(const StatusText& s) const { return Put::text_bound(s.text); }
    std::size_t operator()(const LuldBands&) const { return 0; }
  };
  return Put::bound(Put::text_bound(symbol) + std::visit(Texts{}, record));
}

// A map of our own kinds: every key once, the required ones present, values of the right type.
class OwnDocument {
 public:
  // Empty on success, else the reason.
  std::string read(std::string_view document, Decoded& out) {
    const char* pos = document.data();
    const char* end = pos + document.size();
    const char* check = pos;
    if (mp_check(&check, end) != 0 || check != end || mp_typeof(*pos) != MP_MAP)
      return "not a MessagePack map";
    const std::uint32_t pairs = mp_decode_map(&pos);
    std::string tag;
    std::uint32_t seen = 0;
    for (std::uint32_t i = 0; i < pairs; ++i) {
      if (mp_typeof(*pos) != MP_STR) return "map key is not text";
      std::uint32_t length = 0;
      const char* key_data = mp_decode_str(&pos, &length);
      const std::string_view key(key_data, length);
      const int index = key_index(key);
      if (index >= 0) {
        if (seen & (1u << index)) return fmt::format("key \"{}\" given twice", key);
        seen |= 1u << index;
      }
      std::string error;
      switch (index) {
        case k_type:
          error = text(pos, key, tag);
          break;
        case k_symbol:
          error = text(pos, key, out.section.symbol);
          break;
        case k_transport:
          error = text(pos, key, out.section.transport);
          break;
        case k_start:
          error = integer(pos, key, out.section.start_us);
          break;
        case k_up:
          error = number(pos, key, out.bands.limit_up);
          break;
        case k_down:
          error = number(pos, key, out.bands.limit_down);
          break;
        default:
          mp_next(&pos);
          break;
      }
      if (!error.empty()) return error;
    }
    std::uint32_t required = 0;
    if (tag == "luld") {
      out.kind = Decoded::Kind::Luld;
      required = (1u << k_up) | (1u << k_down);
    } else if (tag == "section") {
      out.kind = Decoded::Kind::Section;
      required = (1u << k_symbol) | (1u << k_transport) | (1u << k_start);
    } else {
      return fmt::format("unknown message type \"{}\"", tag);
    }
    for (int k = 0; k < k_key_count; ++k) {
      if ((required & (1u << k)) && !(seen & (1u << k)))
        return fmt::format("missing required key \"{}\"", k_keys[k]);
    }
    return {};
  }

 private:
  enum : int { k_type, k_symbol, k_transport, k_start, k_up, k_down, k_key_count };
  static constexpr const char* k_keys[k_key_count] = {"type",     "symbol",   "transport",
                                                      "start_us", "limit_up", "limit_down"};

  static int key_index(std::string_view key) {
    for (int k = 0; k < k_key_count; ++k) {
      if (key == k_keys[k]) return k;
    }
    return -1;
  }
  static std::string text(const char*& pos, std::string_view key, std::string& out) {
    if (mp_typeof(*pos) != MP_STR) return fmt::format("\"{}\" must be text", key);
    std::uint32_t length = 0;
    const char* data = mp_decode_str(&pos, &length);
    out.assign(data, length);
    return {};
  }
  static std::string integer(const char*& pos, std::string_view key, std::int64_t& out) {
    if (mp_typeof(*pos) == MP_UINT) {
      const std::uint64_t value = mp_decode_uint(&pos);
      if (value > static_cast<std::uint64_t>(INT64_MAX)) return fmt::format("\"{}\" is out of range", key);
      out = static_cast<std::int64_t>(value);
      return {};
    }
    if (mp_typeof(*pos) == MP_INT) {
      out = mp_decode_int(&pos);
      return {};
    }
    return fmt::format("\"{}\" must be an integer", key);
  }
  static std::string number(const char*& pos, std::string_view key, double& out) {
    switch (mp_typeof(*pos)) {
      case MP_DOUBLE:
        out = mp_decode_double(&pos);
        return {};
      case MP_FLOAT:
        out = mp_decode_float(&pos);
        return {};
      case MP_UINT:
        out = static_cast<double>(mp_decode_uint(&pos));
        return {};
      case MP_INT:
        out = static_cast<double>(mp_decode_int(&pos));
        return {};
      default:
        return fmt::format("\"{}\" must be a number", key);
    }
  }
};

book::DepthUpdate depth_update(std::string exchange, std::int32_t position, std::int32_t operation,
                               const std::string& side, double price, std::int64_t size) {
  book::DepthUpdate u;
  u.market_maker = std::move(exchange);
  u.price = price;
  u.size = size;
  u.position = position;
  u.side = side == "bid" ? book::Side::Bid : book::Side::Ask;
  u.operation = operation == 0                                               ? book::DepthOperation::Insert
                : operation == 2                                             ? book::DepthOperation::Delete
                : operation == static_cast<int>(book::DepthOperation::Clear) ? book::DepthOperation::Clear
                                                                             : book::DepthOperation::Update;
  return u;
}

std::tm utc_tm(std::int64_t epoch_us, std::int64_t& micros) {
  std::int64_t seconds = epoch_us / 1'000'000;
  micros = epoch_us % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

void Bytes::grow(std::size_t more) {
  const std::size_t wanted = std::max(size_ + more, capacity_ * 2);
  auto grown = std::make_unique_for_overwrite<char[]>(wanted);
  if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  capacity_ = wanted;
}

void Bytes::append(std::string_view bytes) {
  char* at = reserve(bytes.size());
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  commit(at + bytes.size());
}

void append_varint(Bytes& out, std::uint64_t value) {
  char* p = out.reserve(k_max_varint);
  while (value >= 0x80) {
    *p++ = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<char>(value);
  out.commit(p);
}

bool is_section_document(std::string_view document) {
  // Sections are written as {"seq": 0, "type": "section", ...}.
  static constexpr std::string_view k_prefix{"\x85\xa3seq\x00\xa4type\xa7section", 19};
  return document.substr(0, k_prefix.size()) == k_prefix;
}

std::optional<Varint> read_varint(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    if (i == k_max_varint - 1 && byte > 1) return std::nullopt;  // beyond 64 bits
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return Varint{value, i + 1};
    if (i + 1 == k_max_varint) return std::nullopt;
  }
  return Varint{};
}

void append_document(Bytes& out, const book::DepthUpdate& update, std::string_view symbol) {
  Put w(out.reserve(Put::bound(Put::text_bound(symbol) + Put::text_bound(update.market_maker))));
  put_depth(w, update, symbol);
  out.commit(w.end());
}

void append_group(Bytes& out, std::span<const book::DepthUpdate> updates, std::string_view symbol) {
  const std::size_t fixed = Put::bound(Put::text_bound(symbol)) + 1;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const auto& update = updates[i];
    char* at = out.reserve(fixed + Put::text_bound(update.market_maker));
    if (i > 0) *at++ = 0;  // varint 0
    Put w(at);
    put_depth(w, update, symbol);
    out.commit(w.end());
  }
}

void append_document(Bytes& out, const Record& record, std::string_view symbol) {
  Put w(out.reserve(document_bound(record, symbol)));
  std::visit(RecordWriter{w, symbol}, record);
  out.commit(w.end());
}

void append_document(Bytes& out, const Section& section) {
  Put w(out.reserve(Put::bound(Put::text_bound(section.symbol) + Put::text_bound(section.transport))));
  w.map(5);
  w.field_int("seq", 0);
  w.field("type", "section");
  w.field("symbol", section.symbol);
  w.field("transport", section.transport);
  w.field_int("start_us", section.start_us);
  out.commit(w.end());
}

std::optional<std::string> decode_document(std::string_view document, Decoded& out) {
  const auto error = l2_types::decode_into(document, out.envelope);
  if (!error) {
    out.kind = Decoded::Kind::Relay;
    return std::nullopt;
  }
  if (error->code != l2_types::DecodeError::Code::UnknownType) {
    out.envelope = {};  // partly written
    return error->text();
  }
  out.envelope = {};
  std::string own = OwnDocument{}.read(document, out);
  if (own.empty()) return std::nullopt;
  return own;
}

void records_of(l2_types::L2Message& message, std::vector<Record>& out) {
  struct Visitor {
    std::vector<Record>& out;
    void operator()(l2_types::Depth& m) {
      out.emplace_back(depth_update(std::move(m.exchange), m.position, m.operation, m.side, m.price, m.size));
    }
    void operator()(l2_types::Trade& m) {
      out.emplace_back(feed::TradeUpdate{std::move(m.time), std::move(m.exchange), m.price, m.size});
    }
    void operator()(l2_types::RtVolume& m) { out.emplace_back(feed::RtVolumeUpdate{m.total_volume, m.vwap}); }
    void operator()(l2_types::ContractInfo& m) {
      out.emplace_back(
          feed::CompanyInfo{std::move(m.long_name), std::move(m.industry), std::move(m.category)});
    }
    void operator()(l2_types::Snapshot& m) {
      for (auto* side : {&m.bids, &m.asks}) {
        for (auto& e : *side) {
          out.emplace_back(depth_update(std::move(e.exchange), e.position, 0, e.side, e.price, e.size));
        }
      }
    }
    void operator()(l2_types::DepthStatus& m) { out.emplace_back(StatusText{std::move(m.message)}); }
  };
  std::visit(Visitor{out}, message);
}

bool is_book_clear(const l2_types::L2Message& message) {
  const auto* depth = std::get_if<l2_types::Depth>(&message);
  return depth != nullptr && depth->operation == static_cast<std::int32_t>(book::DepthOperation::Clear);
}

std::string utc_text(std::int64_t epoch_us) {
  std::int64_t micros = 0;
  const std::tm tm = utc_tm(epoch_us, micros);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string utc_clock_text(std::int64_t epoch_us) {
  std::int64_t micros = 0;
  const std::tm tm = utc_tm(epoch_us, micros);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, micros / 1000);
}

}  // namespace depthwarden::record
