#pragma once
// Steps of depthwarden-sim's script files (see sim/script.hpp), for the end-to-end tests.

#include <nlohmann/json.hpp>

namespace depthwarden::testing {

// A step that sends `document` as it is.
inline nlohmann::json send_step(nlohmann::json document) {
  return nlohmann::json{{"send", std::move(document)}};
}

// A document of the ABAT session sent as it is (its symbol added), and one of its trades.
inline nlohmann::json abat_step(nlohmann::json fields) {
  fields["symbol"] = "ABAT";
  return send_step(std::move(fields));
}
inline nlohmann::json abat_trade_step(const char* time, double price, int size, const char* exchange) {
  return abat_step(
      {{"type", "trade"}, {"time", time}, {"price", price}, {"size", size}, {"exchange", exchange}});
}

// A wall of `size` at `price` on `side` ("bid" or "ask"), in the simulator's wall row, and its pull.
inline nlohmann::json wall_step(const char* symbol, const char* side, double price, int size) {
  return {{"wall", {{"symbol", symbol}, {"side", side}, {"price", price}, {"size", size}}}};
}
inline nlohmann::json pull_wall_step(const char* symbol, const char* side) {
  return {{"pull_wall", {{"symbol", symbol}, {"side", side}}}};
}

// One row of a "snapshot" document's bids or asks.
inline nlohmann::json snapshot_row(int position, const char* side, double price, int size,
                                   const char* exchange) {
  return {{"position", position}, {"side", side}, {"price", price}, {"size", size}, {"exchange", exchange}};
}

// The ABAT session the screen tests open with: a snapshot of these rows, the company, the volume, a
// depth status notice and two trades (09:30:01 at 3.42 on ARCA, 09:30:02 at 3.43 on IEX).
inline nlohmann::json abat_opening_steps(nlohmann::json bids, nlohmann::json asks) {
  using Json = nlohmann::json;
  Json snapshot = Json::object();
  snapshot["type"] = "snapshot";
  snapshot["symbol"] = "ABAT";
  snapshot["bids"] = std::move(bids);
  snapshot["asks"] = std::move(asks);
  return Json::array({
      {{"wait_text", "ABAT"}},
      send_step(std::move(snapshot)),
      send_step({{"type", "contract_info"},
                 {"symbol", "ABAT"},
                 {"long_name", "American Battery Technology Co"},
                 {"industry", "Industrial"},
                 {"category", "Environmental Control"}}),
      send_step({{"type", "rt_volume"}, {"symbol", "ABAT"}, {"total_volume", 1530000}, {"vwap", 3.4213}}),
      send_step(
          {{"type", "depth_status"}, {"symbol", "ABAT"}, {"message", "Market depth data has been RESET"}}),
      send_step({{"type", "trade"},
                 {"symbol", "ABAT"},
                 {"time", "09:30:01"},
                 {"price", 3.42},
                 {"size", 100},
                 {"exchange", "ARCA"}}),
      send_step({{"type", "trade"},
                 {"symbol", "ABAT"},
                 {"time", "09:30:02"},
                 {"price", 3.43},
                 {"size", 200},
                 {"exchange", "IEX"}}),
  });
}

// A relay script whose every connection (up to `connections`) opens ABAT with one level a side: a bid of
// 500 at 3.41 (NSDQ) and an ask of 400 at 3.43 (IEX), a spread of $0.0200.
inline nlohmann::json one_level_abat_script(std::size_t connections) {
  using Json = nlohmann::json;
  const Json abat = abat_opening_steps(Json::array({snapshot_row(0, "bid", 3.41, 500, "NSDQ")}),
                                       Json::array({snapshot_row(0, "ask", 3.43, 400, "IEX")}));
  Json l2 = Json::array();
  for (std::size_t i = 0; i < connections; ++i) l2.push_back(abat);
  return {{"l2", l2}};
}

}  // namespace depthwarden::testing
