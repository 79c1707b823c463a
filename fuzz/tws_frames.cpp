// libFuzzer target: bytes from a TWS server after the handshake, cut into reads of varying size, through
// the frame reader and the message decoder at the first input byte's server version, and depth rows
// through the row-shift translation. A refused frame length ends the input, as it ends the connection.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz-tws_frames
//   build/fuzz/bin/fuzz-tws_frames -max_total_time=600

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "broker/conversions.hpp"
#include "broker/tws/messages.hpp"
#include "broker/tws/wire.hpp"

using namespace depthwarden;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int version =
      tws::k_min_server_version + data[0] % (tws::k_max_server_version - tws::k_min_server_version + 1);
  const std::size_t cut = 1 + data[1] % 64;  // bytes per read
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  tws::FrameReader reader;
  tws::Message message;
  ibkr::RowLists lists(10);
  std::vector<book::DepthUpdate> out;
  try {
    while (!bytes.empty()) {
      const auto chunk = bytes.substr(0, cut);
      bytes.remove_prefix(chunk.size());
      reader.append(chunk);
      while (auto payload = reader.next()) {
        try {
          tws::decode(*payload, version, message);
        } catch (const tws::ProtocolError&) {
          continue;  // the connection skips a malformed message
        }
        if (message.kind == tws::Message::Kind::Depth) {
          ibkr::L2Row row{message.position, message.market_maker, message.operation,
                          message.side,     message.price,        message.size};
          lists.apply(ibkr::convert_depth_l2(row), out);
        } else if (message.kind == tws::Message::Kind::TickString) {
          (void)ibkr::parse_rtvolume_vwap(message.text);
        } else if (message.kind == tws::Message::Kind::Trade) {
          (void)ibkr::trade_time_utc(message.time);
        } else if (message.kind == tws::Message::Kind::Error && message.code == 317) {
          lists.reset(out);
        }
        if (out.size() > 1000) out.clear();
      }
    }
  } catch (const tws::ProtocolError&) {
    // frame length over the limit: the connection ends
  }
  if (lists.rows(book::Side::Bid) > 10 || lists.rows(book::Side::Ask) > 10) __builtin_trap();
  return 0;
}
