/*
 * Turns requests into bytes ready for the TWS socket, and received payloads back into a Message.
 * The request encoders push fields into a FieldWriter in wire order, so the order of the calls is
 * the protocol layout. In the other direction decode reads the message id and picks a branch by
 * it; the branch pulls its fields from the same FieldCursor, where a missed or extra read shifts
 * what follows. No state is kept between calls: the Message belongs to the caller and is written
 * over.
 */
#include "broker/tws/messages.hpp"

#include "broker/tws/wire.hpp"

namespace depthwarden::tws {

namespace {

// The 12-field contract block of a SMART-routed US stock.
void contract_block(FieldWriter& out, const StockContract& contract) {
  // An empty text still writes its terminator and so holds its place: seven fields on this line
  // and five on the next make the twelve.
  out.text("0").text(contract.symbol).text("STK").text("").text("0.0").text("").text("");
  out.text("SMART").text("").text("USD").text("").text("");
}

}  // namespace

std::string encode_handshake() {
  // The explicit length keeps the NUL after API, which a conversion from a plain C string would
  // drop. These four bytes stand before the frame and are not counted in its length.
  std::string bytes("API\0", 4);
  // The offer v100..187 is 9 bytes, so its length prefix is 00 00 00 09.
  bytes += frame_raw("v100.." + std::to_string(k_max_server_version));
  return bytes;
}

std::string encode_start_api(std::int32_t client_id) {
  FieldWriter out;
  out.text("71").text("2").integer(client_id).text("");
  // finish() moves the buffer out of the writer, hence the rvalue call; the writer is spent
  // afterwards.
  return std::move(out).finish();
}

std::string encode_contract_details(std::int32_t req_id, const StockContract& contract) {
  FieldWriter out;
  out.text("9").text("8").integer(req_id);
  contract_block(out, contract);
  out.text("0").text("").text("").text("");
  return std::move(out).finish();
}

std::string encode_market_depth(std::int32_t req_id, const StockContract& contract, std::int32_t rows) {
  FieldWriter out;
  out.text("10").text("5").integer(req_id);
  contract_block(out, contract);
  out.integer(rows).text("1").text("");
  return std::move(out).finish();
}

std::string encode_cancel_market_depth(std::int32_t req_id) {
  FieldWriter out;
  out.text("11").text("1").integer(req_id).text("1");
  return std::move(out).finish();
}

std::string encode_tick_by_tick_last(std::int32_t req_id, const StockContract& contract) {
  FieldWriter out;
  // Unlike the depth and market data requests, this one has no version field between the message
  // id and the request id.
  out.text("97").integer(req_id);
  contract_block(out, contract);
  out.text("AllLast").text("0").text("0");
  return std::move(out).finish();
}

std::string encode_cancel_tick_by_tick(std::int32_t req_id) {
  FieldWriter out;
  out.text("98").integer(req_id);
  return std::move(out).finish();
}

std::string encode_market_data(std::int32_t req_id, const StockContract& contract,
                               std::string_view generic_ticks) {
  FieldWriter out;
  out.text("1").text("11").integer(req_id);
  contract_block(out, contract);
  out.text("0").text(generic_ticks).text("0").text("0").text("");
  return std::move(out).finish();
}

std::string encode_cancel_market_data(std::int32_t req_id) {
  FieldWriter out;
  out.text("2").text("2").integer(req_id);
  return std::move(out).finish();
}

namespace {

void decode_depth(FieldCursor& in, bool l2, Message& out) {
  out.kind = Message::Kind::Depth;
  in.skip();  // version
  out.req_id = in.int32();
  out.position = in.int32();
  if (l2) {
    out.market_maker.assign(in.text());
  } else {
    // The Message is reused, so without this a MARKET_DEPTH row would show the market maker of an
    // earlier L2 row.
    out.market_maker.clear();
  }
  out.operation = in.int32();
  out.side = in.int32();
  out.price = in.decimal();
  out.size = in.decimal();
}

// Counting the message id as field 0, the long name is field 20 from version 182 on and field 19
// before. A wrong skip count raises no error, because text fields accept anything; a neighbouring
// field would simply land in long_name.
void decode_contract_data(FieldCursor& in, int server_version, Message& out) {
  out.kind = Message::Kind::ContractData;
  out.req_id = in.int32();
  // Fields 2..19 (2..18 below 182) up to the long name: symbol, contract, trading and routing facts.
  in.skip(server_version >= k_last_trade_date_version ? 18 : 17);
  out.long_name.assign(in.text());
  in.skip(2);  // primary exchange, contract month
  out.industry.assign(in.text());
  out.category.assign(in.text());
}

void decode_trade(FieldCursor& in, Message& out) {
  out.req_id = in.int32();
  out.tick_type = in.int32();
  out.time = in.int64();
  // Returns before the price, since these ticks have another layout after the time.
  if (out.tick_type != 1 && out.tick_type != 2) {
    out.kind = Message::Kind::Other;  // bid/ask and midpoint ticks are not asked for
    return;
  }
  out.kind = Message::Kind::Trade;
  out.price = in.decimal();
  out.size = in.decimal();
  in.skip();  // attribute mask
  out.exchange.assign(in.text());
}

}  // namespace

// Only the fields of the decoded kind are written; others keep values from earlier messages. A
// throw can leave `out` half written, so its contents must not be used then.
void decode(std::string_view payload, int server_version, Message& out) {
  FieldCursor in(payload);
  out.message_id = in.int32();
  // Clears the id of the previous message, so that NextValidId and Other messages do not seem to
  // belong to a request.
  out.req_id = k_no_request;
  switch (static_cast<MessageId>(out.message_id)) {
    case MessageId::MarketDepthL2:
      decode_depth(in, true, out);
      return;
    case MessageId::MarketDepth:
      decode_depth(in, false, out);
      return;
    case MessageId::TickSize:
      out.kind = Message::Kind::TickSize;
      in.skip();
      out.req_id = in.int32();
      out.tick_type = in.int32();
      out.size = in.decimal();
      return;
    case MessageId::TickString:
      out.kind = Message::Kind::TickString;
      in.skip();
      out.req_id = in.int32();
      out.tick_type = in.int32();
      out.text.assign(in.text());
      return;
    case MessageId::TickByTick:
      decode_trade(in, out);
      return;
    case MessageId::ErrMsg:
      out.kind = Message::Kind::Error;
      in.skip();
      out.req_id = in.int32();
      out.code = in.int32();
      out.text.assign(in.text());
      return;
    case MessageId::NextValidId:
      out.kind = Message::Kind::NextValidId;
      in.skip();
      out.order_id = in.int64();
      return;
    case MessageId::ContractData:
      decode_contract_data(in, server_version, out);
      return;
    case MessageId::ContractDataEnd:
      out.kind = Message::Kind::ContractEnd;
      in.skip();
      out.req_id = in.int32();
      return;
    default:
      out.kind = Message::Kind::Other;
      return;
  }
}

ServerHello decode_server_hello(std::string_view payload) {
  FieldCursor in(payload);
  const auto version_text = in.text();
  ServerHello hello;
  hello.connection_time.assign(in.text());
  const auto version = parse_int64(version_text);
  if (!version) throw ProtocolError("TWS answered the version offer with a malformed version");
  // Tested before the range check, which would otherwise report -1 as an unsupported version.
  if (*version == -1) throw ProtocolError("TWS redirected the connection (server version -1)");
  if (*version < k_min_server_version || *version > k_max_server_version) {
    throw ProtocolError("TWS server version " + std::to_string(*version) + " is not supported (" +
                        std::to_string(k_min_server_version) + ".." + std::to_string(k_max_server_version) +
                        ")");
  }
  hello.server_version = static_cast<int>(*version);
  return hello;
}

// Code 317 or 2104 keeps the request going, while 200 falls through to the range test, gives false
// and so ends it.
bool is_notice_code(std::int32_t code) {
  switch (code) {
    case 317:    // depth reset: new rows follow on the same stream
    case 2152:   // smart-depth coverage
    case 10090:  // part of the data not subscribed
    case 10167:  // delayed data shown instead
      return true;
    default:
      // 2100..2199 are warnings about the data farms and the session; the request goes on.
      return code >= 2100 && code < 2200;
  }
}

}  // namespace depthwarden::tws
