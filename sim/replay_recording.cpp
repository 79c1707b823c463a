#include "replay_recording.hpp"

#include <fmt/format.h>
#include <msgpuck.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "documents.hpp"

namespace depthwarden::sim {
namespace {

constexpr std::string_view k_magic{
    "\x89"
    "DWR\r\n\x1a\n",
    8};
// Version 2 adds checkpoints (an entry of time 0 that no client is sent) and an index in a zstd
// skippable frame at the end, which the decompressor passes over; version 1 reads the same way.
constexpr std::uint8_t k_version = 2;
// Shortest sleep worth a timer; smaller gaps are added up.
constexpr std::chrono::microseconds k_min_sleep{1000};
// The limits the program's own reader sets, so that a file one refuses the other refuses too: the
// largest compression window (2^23 = 8 MiB; a small hostile frame may ask zstd for gigabytes) and the
// longest document (a longer one is taken as corruption).
constexpr int k_max_window_log = 23;
constexpr std::size_t k_max_document = 1 << 20;

// The decompressed stream, as far as it decompresses; `stop` says why it ended early.
std::string decompress(const std::string& path, std::string_view compressed, std::string& stop) {
  std::string out;
  ZSTD_DStream* stream = ZSTD_createDStream();
  ZSTD_DCtx_setParameter(stream, ZSTD_d_windowLogMax, k_max_window_log);
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::size_t last = 0;
  while (in.pos < in.size) {
    const std::size_t old = out.size();
    out.resize(old + ZSTD_DStreamOutSize());
    ZSTD_outBuffer buffer{out.data() + old, ZSTD_DStreamOutSize(), 0};
    last = ZSTD_decompressStream(stream, &buffer, &in);
    out.resize(old + buffer.pos);
    if (ZSTD_isError(last)) {
      const bool window = ZSTD_getErrorCode(last) == ZSTD_error_frameParameter_windowTooLarge;
      stop = fmt::format("{}: bad compressed data at byte {}: {}{}", path, 9 + in.pos,
                         ZSTD_getErrorName(last), window ? " (a window over 8 MiB)" : "");
      break;
    }
  }
  if (stop.empty() && last != 0) stop = fmt::format("{} is cut off at byte {}", path, 9 + compressed.size());
  ZSTD_freeDStream(stream);
  return out;
}

// The keys this reader needs from a checked document: the kind, the symbol and what the kinds that
// the endpoints of other protocols use say.
struct Fields {
  std::string type;
  std::string symbol;
  std::int64_t start_us = 0;  // a section's
  double limit_up = 0;
  double limit_down = 0;
  DepthDoc depth;
  TradeDoc trade;
  RtVolumeDoc volume;
  SnapshotDoc snapshot;
};

// Every branch moves p past exactly one value, so the caller stays aligned on the next key; a
// value that is not a number reads as 0.
double number(const char*& p) {
  switch (mp_typeof(*p)) {
    case MP_DOUBLE:
      return mp_decode_double(&p);
    case MP_FLOAT:
      return mp_decode_float(&p);
    case MP_UINT:
      return static_cast<double>(mp_decode_uint(&p));
    case MP_INT:
      return static_cast<double>(mp_decode_int(&p));
    default:
      mp_next(&p);
      return 0;
  }
}

// Going through double accepts 100 and 100.0 alike; a fraction is cut toward zero, and integers
// are exact up to 2^53.
std::int64_t integer(const char*& p) {
  return static_cast<std::int64_t>(number(p));
}

// A string value, or empty (and skipped) when the value is not one.
std::string text(const char*& p) {
  if (mp_typeof(*p) != MP_STR) {
    mp_next(&p);
    return {};
  }
  std::uint32_t length = 0;
  const char* value = mp_decode_str(&p, &length);
  return std::string(value, length);
}

// Anything but "ask" counts as a bid, including the empty string that text returns for a
// non-string value.
BookSide side_of(const std::string& side) {
  return side == "ask" ? BookSide::Ask : BookSide::Bid;
}

// One row of a snapshot's "bids" or "asks".
bool read_row(const char*& p, SnapshotRow& row) {
  if (mp_typeof(*p) != MP_MAP) return false;
  const std::uint32_t pairs = mp_decode_map(&p);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    if (mp_typeof(*p) != MP_STR) return false;
    const std::string name = text(p);
    if (name == "position") {
      row.position = static_cast<std::int32_t>(integer(p));
    } else if (name == "side") {
      row.side = side_of(text(p));
    } else if (name == "price") {
      row.price = number(p);
    } else if (name == "size") {
      row.size = integer(p);
    } else if (name == "exchange") {
      row.exchange = text(p);
    } else {
      // Unknown keys are tolerated, but their values must still be skipped or the next read would
      // start in the wrong place.
      mp_next(&p);
    }
  }
  return true;
}

// A value that is not an array counts as no rows, whereas a malformed row returns false, which
// passes up through read_field and read_fields and ends the loading.
bool read_rows(const char*& p, std::vector<SnapshotRow>& rows) {
  if (mp_typeof(*p) != MP_ARRAY) {
    mp_next(&p);
    return true;
  }
  const std::uint32_t count = mp_decode_array(&p);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!read_row(p, rows.emplace_back())) return false;
  }
  return true;
}

// One key of a document and its value.
bool read_field(const char*& p, std::string_view name, Fields& out) {
  if (name == "type" || name == "symbol") {
    (name == "type" ? out.type : out.symbol) = text(p);
  } else if (name == "start_us") {
    out.start_us = integer(p);
  } else if (name == "limit_up") {
    out.limit_up = number(p);
  } else if (name == "limit_down") {
    out.limit_down = number(p);
  } else if (name == "position") {
    out.depth.position = static_cast<std::int32_t>(integer(p));
  } else if (name == "operation") {
    out.depth.operation = static_cast<RowOperation>(integer(p));
  } else if (name == "side") {
    out.depth.side = side_of(text(p));
  } else if (name == "price") {
    out.depth.price = out.trade.price = number(p);
  } else if (name == "size") {
    out.depth.size = out.trade.size = integer(p);
  } else if (name == "exchange") {
    out.depth.exchange = out.trade.exchange = text(p);
  } else if (name == "time") {
    out.trade.time = text(p);
  } else if (name == "total_volume") {
    out.volume.total_volume = number(p);
  } else if (name == "vwap") {
    out.volume.vwap = number(p);
  } else if (name == "bids" || name == "asks") {
    return read_rows(p, name == "bids" ? out.snapshot.bids : out.snapshot.asks);
  } else {
    mp_next(&p);
  }
  return true;
}

// Requires a document that already passed mp_check. The key is only a view into the stream, used
// before the stream goes away.
bool read_fields(const char* p, Fields& out) {
  if (mp_typeof(*p) != MP_MAP) return false;
  const std::uint32_t pairs = mp_decode_map(&p);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    if (mp_typeof(*p) != MP_STR) return false;
    std::uint32_t length = 0;
    const char* key = mp_decode_str(&p, &length);
    if (!read_field(p, std::string_view(key, length), out)) return false;
  }
  return true;
}

// Moves the chosen candidate out, so call it once per document. Other types, such as "luld", yield
// default facts.
DocumentFacts facts_of(Fields& fields) {
  if (fields.type == "depth") return std::move(fields.depth);
  if (fields.type == "trade") return std::move(fields.trade);
  if (fields.type == "rt_volume") return fields.volume;
  if (fields.type == "snapshot") return std::move(fields.snapshot);
  return {};
}

// {"seq": 0, rest...} as recorded becomes {"seq": <uint64 slot>, rest...}, the layout the connection
// numbers (the slot at k_seq_offset).
std::string with_seq_slot(std::string_view document) {
  // 0xa3 heads a 3-character string and the final 0 is a one-byte integer, hence the explicit
  // length. The comparison starts at byte 1, so only maps with a one-byte header match. Marker
  // 0xcf announces a 64-bit integer, so the 6-byte prefix becomes 14 bytes and a 20-byte document
  // grows to 28.
  static constexpr std::string_view k_recorded_seq{"\xa3seq\x00", 5};
  if (document.size() < 6 || document.substr(1, 5) != k_recorded_seq) return {};
  std::string out;
  out.reserve(document.size() + 8);
  out.push_back(document[0]);
  out.append("\xa3seq\xcf", 5);
  out.append(8, '\0');
  out.append(document.substr(6));
  return out;
}

}  // namespace

std::shared_ptr<const Recording> load_recording(const std::string& path, double speed) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open the recording " + path);
  const std::string bytes{std::istreambuf_iterator<char>(file), {}};
  if (bytes.size() < k_magic.size() + 1 || std::string_view(bytes).substr(0, k_magic.size()) != k_magic) {
    throw std::runtime_error(path + " is not a depthwarden recording");
  }
  const auto version = static_cast<std::uint8_t>(bytes[k_magic.size()]);
  if (version == 0 || version > k_version) {
    throw std::runtime_error(
        fmt::format("{} has recording format version {}; this simulator reads version {}", path,
                    static_cast<int>(static_cast<std::uint8_t>(bytes[k_magic.size()])), k_version));
  }
  auto recording = std::make_shared<Recording>();
  recording->speed = speed;
  const std::string stream =
      decompress(path, std::string_view(bytes).substr(k_magic.size() + 1), recording->stop);

  std::vector<RecordedDocument>* section = nullptr;  // null: a later section of a symbol already held
  bool any_section = false;
  std::int64_t time_us = 0;      // the recorded time of the entry, UTC
  std::uint64_t carried_us = 0;  // the time of entries left out, which the next entry takes on
  const char* p = stream.data();
  const char* end = p + stream.size();
  while (p < end) {
    std::uint64_t delta = 0;
    int shift = 0;
    while (p < end && shift < 64 && (static_cast<std::uint8_t>(*p) & 0x80)) {
      delta |= static_cast<std::uint64_t>(*p++ & 0x7F) << shift;
      shift += 7;
    }
    if (p == end || shift >= 64) break;
    delta |= static_cast<std::uint64_t>(*p++ & 0x7F) << shift;
    const char* document = p;
    if (mp_check(&p, end) != 0) {
      if (recording->stop.empty()) recording->stop = path + ": an incomplete or damaged entry";
      break;
    }
    if (static_cast<std::size_t>(p - document) > k_max_document) {
      recording->stop =
          fmt::format("{}: corrupted document of {} bytes (more than 1 MiB)", path, p - document);
      break;
    }
    Fields fields;
    if (!read_fields(document, fields)) break;
    if (fields.type == "section") {
      any_section = true;
      const bool seen = recording->sections.count(fields.symbol) > 0;
      section = seen ? nullptr : &recording->sections[fields.symbol];
      time_us = fields.start_us;
      carried_us = 0;
      continue;
    }
    time_us += static_cast<std::int64_t>(delta);
    if (section == nullptr) continue;
    // The program's own notes (a connection change, a mark) are no relay document: their time goes to
    // the next entry, so the pacing stays as recorded.
    if (fields.type == "connection" || fields.type == "mark" || fields.type == "checkpoint") {
      carried_us += delta;
      continue;
    }
    RecordedDocument entry;
    entry.delta_us = delta + carried_us;
    carried_us = 0;
    entry.time_us = time_us;
    if (fields.type == "luld") {
      entry.bands = true;
      entry.limit_up = fields.limit_up;
      entry.limit_down = fields.limit_down;
    } else {
      entry.bytes = with_seq_slot(std::string_view(document, static_cast<std::size_t>(p - document)));
      if (entry.bytes.empty()) continue;  // not a document as the program writes them
      entry.facts = facts_of(fields);
    }
    section->push_back(std::move(entry));
  }
  if (!any_section) {
    throw std::runtime_error(recording->stop.empty() ? path + " holds no recorded section" : recording->stop);
  }
  return recording;
}

std::int64_t recorded_trade_seconds(std::string_view time_text, std::int64_t recorded_us) {
  constexpr std::int64_t k_day = 86400;
  const std::int64_t recorded = recorded_us / 1'000'000;
  const auto digits = [&](std::size_t at) {
    const char high = time_text[at];
    const char low = time_text[at + 1];
    if (high < '0' || high > '9' || low < '0' || low > '9') return -1;
    return (high - '0') * 10 + (low - '0');
  };
  if (time_text.size() < 8 || time_text[2] != ':' || time_text[5] != ':') return recorded;
  const int hours = digits(0);
  const int minutes = digits(3);
  const int seconds = digits(6);
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 60) return recorded;
  // The day of the recorded time whose clock is nearest to the text's (a trade printed just before
  // midnight may be received just after it).
  std::int64_t at = recorded - recorded % k_day + hours * 3600 + minutes * 60 + seconds;
  if (at - recorded > k_day / 2) at -= k_day;
  if (recorded - at > k_day / 2) at += k_day;
  return at;
}

std::optional<std::chrono::steady_clock::duration> RecordingPace::pause_before(
    const RecordedDocument& entry) {
  if (speed_ > 0) owed_ += std::chrono::microseconds(entry.delta_us) / speed_;
  if (owed_ < k_min_sleep) return std::nullopt;
  const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(owed_);
  owed_ = {};
  return pause;
}

// The shared pointers are taken by value so that the coroutine keeps the connection and the
// recording alive while suspended.
asio::awaitable<void> play_recording(std::shared_ptr<Connection> connection,
                                     std::shared_ptr<const Recording> recording, std::string symbol,
                                     bool luld) {
  Connection& c = *connection;
  const auto found = recording->sections.find(symbol);
  if (found == recording->sections.end()) co_return;
  RecordingPace pace(recording->speed);
  for (const auto& entry : found->second) {
    if (c.closed()) co_return;
    // Time is spent before the filter below, so entries of the other kind still count and the band
    // and document replays keep the same timeline.
    if (const auto pause = pace.pause_before(entry)) co_await c.sleep(*pause);
    if (entry.bands != luld) continue;
    if (luld) {
      c.send_text(
          Json{{"type", "Luld"}, {"data", {{"limit_up", entry.limit_up}, {"limit_down", entry.limit_down}}}}
              .dump());
    } else {
      // Holds the replay back while the queue is long, which matters most when no pauses slow it
      // down.
      co_await c.wait_queue_below(8192);
      c.deliver(shared_text(entry.bytes));
    }
  }
  // Announced only after the loop has run through; an unknown symbol or a connection found closed
  // returns earlier without it.
  c.hub().event({{"event", "replay_done"}, {"conn", c.id()}, {"symbol", symbol}});
}

}  // namespace depthwarden::sim
