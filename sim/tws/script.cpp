/*
 * Reads a JSON script file into a list of steps per connection, which the server later plays.
 * load_script checks the outer shape, then maps each step object to a ScriptStep by the key it
 * holds; from_hex turns raw frames into bytes.
 */
#include "tws/script.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace depthwarden::sim::tws {

namespace {

std::string from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("send_hex needs an even number of digits");
  std::string out;
  // Two digits make one byte: "0139" becomes the bytes 0x01 and 0x39.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

std::vector<ConnectionScript> load_script(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  // With exceptions off, malformed JSON yields a discarded value, which is not an array and so
  // fails the next check.
  const auto json = nlohmann::json::parse(in, nullptr, false);
  // An empty list is refused because the server takes an empty script to mean live mode.
  if (!json.is_array() || json.empty()) throw std::runtime_error("expected a non-empty array of connections");
  std::vector<ConnectionScript> script;
  for (const auto& connection : json) {
    if (!connection.is_array()) throw std::runtime_error("each connection is an array of steps");
    ConnectionScript steps;
    for (const auto& s : connection) {
      ScriptStep step;
      // The first key found in this order decides the kind. For close, the key's presence is
      // enough.
      if (s.contains("wait_request")) {
        step.kind = ScriptStep::Kind::WaitRequest;
        step.request = s.at("wait_request").get<std::string>();
        step.duration = std::chrono::milliseconds(s.value("timeout_ms", 10000));
      } else if (s.contains("send")) {
        step.kind = ScriptStep::Kind::Send;
        step.fields = s.at("send").get<std::vector<std::string>>();
      } else if (s.contains("send_hex")) {
        step.kind = ScriptStep::Kind::Send;
        step.raw = from_hex(s.at("send_hex").get<std::string>());
      } else if (s.contains("wait_ms")) {
        step.kind = ScriptStep::Kind::Wait;
        step.duration = std::chrono::milliseconds(s.at("wait_ms").get<int>());
      } else if (s.contains("close")) {
        step.kind = ScriptStep::Kind::Close;
      } else {
        throw std::runtime_error("unknown step " + s.dump());
      }
      steps.push_back(std::move(step));
    }
    script.push_back(std::move(steps));
  }
  return script;
}

}  // namespace depthwarden::sim::tws
