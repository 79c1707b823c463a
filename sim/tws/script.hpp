#pragma once
// Scripted mode of the TWS endpoint (--tws-script FILE): the n-th accepted connection plays the n-th
// entry (past the end, the last) of a JSON array; each entry is an array of steps:
//   {"wait_request": "depth" | "trades" | "market_data" | "contract_data", "timeout_ms": 10000}
//   {"send": ["13", "1", "$depth", ...]}   one frame of these fields; "$depth", "$trades",
//                                          "$market_data", "$contract_data" become that request's id
//   {"send_hex": "0000000139..."}           raw bytes
//   {"wait_ms": 100}
//   {"close": true}                         close the socket

#include <chrono>
#include <string>
#include <vector>

namespace depthwarden::sim::tws {

struct ScriptStep {
  enum class Kind { WaitRequest, Send, Wait, Close };
  Kind kind = Kind::Wait;
  std::string request;              // WaitRequest: the request kind
  std::vector<std::string> fields;  // Send: fields (placeholders resolved when sent)
  std::string raw;                  // Send: raw bytes instead of fields, when not empty
  std::chrono::milliseconds duration{0};
};
using ConnectionScript = std::vector<ScriptStep>;

// Throws std::runtime_error naming what is wrong.
std::vector<ConnectionScript> load_script(const std::string& path);

}  // namespace depthwarden::sim::tws
