#pragma once
// The simulator's side of the TWS API socket protocol: its own framing, the messages it sends and the
// requests it reads. Written apart from the program's client so that a mistake in one cannot hide
// behind the same mistake in the other.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace depthwarden::sim::tws {

// One frame: 4-byte big-endian length, then every field followed by NUL.
std::string frame(const std::vector<std::string>& fields);

// Splits a payload into its NUL-terminated fields (a last field without NUL counts too).
std::vector<std::string> split_fields(std::string_view payload);

// Decimal text of a price or size, '.' as the point whatever the locale.
std::string number(double value);

// The highest version of a "v100..187" style offer; nullopt when the offer does not parse.
std::optional<int> offered_max_version(std::string_view offer);

// Messages from TWS, at the negotiated version.
std::string err_msg(std::int32_t id, std::int32_t code, const std::string& text);
std::string managed_accounts(const std::string& accounts);
std::string next_valid_id(std::int64_t order_id);
std::string market_depth_l2(std::int32_t req_id, int position, const std::string& maker, int operation,
                            int side, double price, double size);
std::string tick_by_tick_last(std::int32_t req_id, std::int64_t unix_seconds, double price, double size,
                              const std::string& exchange);
std::string tick_req_params(std::int32_t req_id);
std::string market_data_type(std::int32_t req_id, int type);
std::string tick_size(std::int32_t req_id, int tick_type, double size);
std::string tick_string(std::int32_t req_id, int tick_type, const std::string& value);
std::string tick_price(std::int32_t req_id, int tick_type, double price, double size);

struct ContractRecord {
  std::string symbol;
  std::string long_name;
  std::string industry;
  std::string category;
  std::int64_t con_id = 0;
};
std::string contract_data(int server_version, std::int32_t req_id, const ContractRecord& record);
std::string contract_data_end(std::int32_t req_id);

// A request read from the client, with the fields the simulator uses.
struct Request {
  int id = 0;  // message id
  std::int32_t req_id = 0;
  std::string symbol;  // for requests that carry a contract
  int rows = 0;        // market depth
  bool smart_depth = false;
  std::string tick_type;      // tick-by-tick
  std::string generic_ticks;  // market data
};
// Nullopt for a payload that is not a request the simulator knows (it is then ignored).
std::optional<Request> parse_request(std::string_view payload);

}  // namespace depthwarden::sim::tws
