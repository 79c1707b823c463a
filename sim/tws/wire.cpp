/*
 * Encodes the messages a TWS sends and decodes the requests its client sends. The message builders
 * list their fields as text and hand them to frame, with id turning integers and number turning
 * prices and sizes into text. In the other direction parse_request takes one payload, its length
 * prefix already removed, cuts it with split_fields and picks fields by position. Nothing is kept
 * between calls. Fields carry no names on the wire, so adding or dropping one shifts the meaning
 * of those after it.
 */
#include "tws/wire.hpp"

#include <charconv>
#include <cstdlib>

namespace depthwarden::sim::tws {

std::string frame(const std::vector<std::string>& fields) {
  std::string payload;
  for (const auto& field : fields) {
    payload += field;
    payload += '\0';
  }
  // The length counts the payload with its NULs but not the four prefix bytes: {"52", "1", "7"}
  // gives 3 + 2 + 2 = 7, so 11 bytes go out.
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                  static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
  return out + payload;
}

// Empty fields are kept so that later ones hold their index: "a", NUL, NUL, "b", NUL gives "a",
// "", "b". The NUL that ends the payload adds no extra field, and an empty payload gives none.
std::vector<std::string> split_fields(std::string_view payload) {
  std::vector<std::string> fields;
  while (!payload.empty()) {
    const auto nul = payload.find('\0');
    fields.emplace_back(payload.substr(0, nul));
    if (nul == std::string_view::npos) break;
    payload.remove_prefix(nul + 1);
  }
  return fields;
}

std::string number(double value) {
  char text[40];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, so
  // 100.0 becomes "100" and 187.25 stays "187.25". That text always fits in 40 characters, hence
  // no error check.
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

std::optional<int> offered_max_version(std::string_view offer) {
  if (!offer.starts_with("v")) return std::nullopt;
  const auto dots = offer.find("..");
  // The lower bound is skipped unread: "v100..187" and "v187" both give 187.
  const auto max_text = dots == std::string_view::npos ? offer.substr(1) : offer.substr(dots + 2);
  int value = 0;
  const auto result = std::from_chars(max_text.data(), max_text.data() + max_text.size(), value);
  // The number must reach the end of the text, so trailing characters, a bare "v" or a value too
  // big for int reject the whole offer.
  if (result.ec != std::errc{} || result.ptr != max_text.data() + max_text.size()) return std::nullopt;
  return value;
}

namespace {
std::string id(std::int64_t value) {
  return std::to_string(value);
}
}  // namespace

std::string err_msg(std::int32_t req, std::int32_t code, const std::string& text) {
  // The empty last field still goes out, as a lone NUL, and counts as a field for the client.
  return frame({"4", "2", id(req), id(code), text, ""});
}
std::string managed_accounts(const std::string& accounts) {
  return frame({"15", "1", accounts});
}
std::string next_valid_id(std::int64_t order_id) {
  return frame({"9", "1", id(order_id)});
}

// In the TWS API operation is 0 for insert, 1 for update and 2 for delete, and side is 0 for ask
// and 1 for bid. The closing "1" marks the row as smart depth.
std::string market_depth_l2(std::int32_t req_id, int position, const std::string& maker, int operation,
                            int side, double price, double size) {
  return frame({"13", "1", id(req_id), id(position), maker, id(operation), id(side), number(price),
                number(size), "1"});
}

std::string tick_by_tick_last(std::int32_t req_id, std::int64_t unix_seconds, double price, double size,
                              const std::string& exchange) {
  // Unlike the depth message this one has no version field, so the request id comes straight after
  // the message id. The "2" is the AllLast tick type.
  return frame({"99", id(req_id), "2", id(unix_seconds), number(price), number(size), "0", exchange, ""});
}

std::string tick_req_params(std::int32_t req_id) {
  return frame({"81", id(req_id), "0.01", "9c0001", "3"});
}
std::string market_data_type(std::int32_t req_id, int type) {
  return frame({"58", "1", id(req_id), id(type)});
}
std::string tick_size(std::int32_t req_id, int tick_type, double size) {
  return frame({"2", "6", id(req_id), id(tick_type), number(size)});
}
std::string tick_string(std::int32_t req_id, int tick_type, const std::string& value) {
  return frame({"46", "6", id(req_id), id(tick_type), value});
}
std::string tick_price(std::int32_t req_id, int tick_type, double price, double size) {
  return frame({"1", "6", id(req_id), id(tick_type), number(price), number(size), "0"});
}

std::string contract_data(int server_version, std::int32_t req_id, const ContractRecord& r) {
  std::vector<std::string> f{"10", id(req_id), r.symbol, "STK", ""};
  // The extra field sits in the middle of the message, so a wrong server_version would make the
  // client read everything from here on one place off.
  if (server_version >= 182) f.push_back("");  // lastTradeDate
  // Values are matched by position alone. The "1" before "ISIN" is the number of tag and value
  // pairs that follow, so it must change together with them.
  const std::vector<std::string> middle{"0",
                                        "",
                                        "SMART",
                                        "USD",
                                        r.symbol,
                                        "NMS",
                                        "NMS",
                                        id(r.con_id),
                                        "0.01",
                                        "",
                                        "ACTIVETIM,AD,ADJUST,ALERT,ALLOC,LMT,MKT,STP",
                                        "SMART,AMEX,NYSE,ARCA,ISLAND,IEX",
                                        "1",
                                        "0",
                                        r.long_name,
                                        "NASDAQ",
                                        "",
                                        r.industry,
                                        r.category,
                                        "",
                                        "US/Eastern",
                                        "20261217:0400-20261217:2000",
                                        "20261217:0930-20261217:1600",
                                        "",
                                        "",
                                        "1",
                                        "ISIN",
                                        "US0000000001",
                                        "1",
                                        "",
                                        "",
                                        "26,26,26",
                                        "",
                                        "COMMON",
                                        "0.0001",
                                        "0.0001",
                                        "100"};
  f.insert(f.end(), middle.begin(), middle.end());
  if (server_version >= 186) f.push_back("0");
  return frame(f);
}

std::string contract_data_end(std::int32_t req_id) {
  return frame({"52", "1", id(req_id)});
}

std::optional<Request> parse_request(std::string_view payload) {
  const auto f = split_fields(payload);
  if (f.empty()) return std::nullopt;
  // Reading past the end gives an empty string, which num turns into 0. A truncated request
  // therefore parses with zero or empty fields instead of failing, and a message id that is not a
  // number becomes 0 and ends in the default case.
  auto at = [&](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
  auto num = [&](std::size_t i) { return std::atoi(at(i).c_str()); };
  Request r;
  r.id = num(0);
  switch (r.id) {
    case 9:   // REQ_CONTRACT_DATA: 9, version, reqId, contract...
    case 1:   // REQ_MKT_DATA: 1, version, reqId, contract..., deltaNeutral, genericTicks
    case 10:  // REQ_MKT_DEPTH: 10, version, reqId, contract..., numRows, isSmartDepth
      // The contract begins at field 3 with its id, which puts the symbol at 4. It runs to field
      // 14 in both market data and depth requests, so their own fields start at 15.
      r.req_id = num(2);
      r.symbol = at(4);
      if (r.id == 10) {
        r.rows = num(15);
        r.smart_depth = at(16) == "1";
      }
      if (r.id == 1) r.generic_ticks = at(16);
      return r;
    case 97:  // REQ_TICK_BY_TICK_DATA: 97, reqId, contract..., tickType
      // With no version field, everything sits one place earlier than in the requests above:
      // symbol at 3 instead of 4, and the first field after the contract at 14 instead of 15.
      r.req_id = num(1);
      r.symbol = at(3);
      r.tick_type = at(14);
      return r;
    case 11:  // cancels: 11/2 with a version field, 98 without
    case 2:
      r.req_id = num(2);
      return r;
    case 98:
      r.req_id = num(1);
      return r;
    default:
      return std::nullopt;
  }
}

}  // namespace depthwarden::sim::tws
