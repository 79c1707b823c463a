#pragma once
// The TWS API messages this program sends and reads, at server versions 176..187.
//
// Encoders build whole frames. The decoder reads one payload into a reused Message (its strings keep
// their storage, so a stream of depth rows allocates nothing); message ids it does not handle are
// reported as Kind::Other and fields past the ones it reads are ignored.

#include <cstdint>
#include <string>
#include <string_view>

namespace depthwarden::tws {

inline constexpr int k_min_server_version = 176;
inline constexpr int k_max_server_version = 187;
// The first server version whose CONTRACT_DATA carries a separate lastTradeDate field.
inline constexpr int k_last_trade_date_version = 182;

// The client's version offer and the handshake prefix.
std::string encode_handshake();

// A US stock on SMART routing, in USD, with no primary exchange.
struct StockContract {
  std::string symbol;
};

std::string encode_start_api(std::int32_t client_id);
std::string encode_contract_details(std::int32_t req_id, const StockContract& contract);
std::string encode_market_depth(std::int32_t req_id, const StockContract& contract, std::int32_t rows);
std::string encode_cancel_market_depth(std::int32_t req_id);
std::string encode_tick_by_tick_last(std::int32_t req_id, const StockContract& contract);
std::string encode_cancel_tick_by_tick(std::int32_t req_id);
std::string encode_market_data(std::int32_t req_id, const StockContract& contract,
                               std::string_view generic_ticks);
std::string encode_cancel_market_data(std::int32_t req_id);

// Incoming message ids.
enum class MessageId : std::int32_t {
  TickPrice = 1,
  TickSize = 2,
  ErrMsg = 4,
  NextValidId = 9,
  ContractData = 10,
  MarketDepth = 12,
  MarketDepthL2 = 13,
  ManagedAccounts = 15,
  TickGeneric = 45,
  TickString = 46,
  ContractDataEnd = 52,
  TickByTick = 99,
};

inline constexpr std::int32_t k_no_request = -1;
// TWS tick types used by the program.
inline constexpr std::int32_t k_tick_day_volume = 8;
inline constexpr std::int32_t k_tick_rt_volume = 48;

// One decoded message. Which fields mean something depends on `kind`:
//   Depth:        req_id, position, market_maker (empty for MARKET_DEPTH), operation, side, price, size
//   Error:        req_id (-1 for the connection), code, text
//   NextValidId:  order_id
//   ContractData: req_id, long_name, industry, category
//   ContractEnd:  req_id
//   TickSize:     req_id, tick_type, size
//   TickString:   req_id, tick_type, text
//   Trade:        req_id, tick_type, time (Unix seconds), price, size, exchange
//   Other:        the id of a message the program does not use
struct Message {
  enum class Kind : std::uint8_t {
    Other,
    Depth,
    Error,
    NextValidId,
    ContractData,
    ContractEnd,
    TickSize,
    TickString,
    Trade
  };
  Kind kind = Kind::Other;
  std::int32_t message_id = 0;
  std::int32_t req_id = k_no_request;
  std::int32_t position = 0;
  std::int32_t operation = 0;
  std::int32_t side = 0;
  std::int32_t code = 0;
  std::int32_t tick_type = 0;
  std::int64_t order_id = 0;
  std::int64_t time = 0;
  double price = 0;
  double size = 0;
  std::string market_maker;
  std::string text;
  std::string exchange;
  std::string long_name;
  std::string industry;
  std::string category;
};

// Decodes one payload at the negotiated server version. Throws ProtocolError when a field of a
// message the program uses is malformed (the payload is then skipped as a whole by the caller).
void decode(std::string_view payload, int server_version, Message& out);

// The server's answer to the version offer: [version, connection time].
struct ServerHello {
  int server_version = 0;
  std::string connection_time;
};
// Throws ProtocolError on a version outside 176..187, a redirect or a malformed answer.
ServerHello decode_server_hello(std::string_view payload);

// Whether an ERR_MSG code for a request is a notice (the request goes on) rather than its end.
bool is_notice_code(std::int32_t code);

}  // namespace depthwarden::tws
