/*
 * Parses without throwing: text that is not a JSON object with a known string type comes back as
 * Ignored, as does a Luld message without data.
 */
#include "feeds/luld/messages.hpp"

#include <nlohmann/json.hpp>

namespace depthwarden::luld {

namespace {

// A missing or non-numeric limit reads as 0.0, so a Luld message whose data is null still yields
// Bands.
double band_value(const nlohmann::json& data, const char* key) {
  if (!data.is_object()) return 0.0;
  auto it = data.find(key);
  return it != data.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

ServerMessage read_server_message(std::string_view text) {
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return {};
  auto type = document.find("type");
  if (type == document.end() || !type->is_string()) return {};
  if (*type == "Ping") return {ServerMessage::Kind::Ping, {}};
  if (*type != "Luld") return {};
  auto data = document.find("data");
  if (data == document.end()) return {};
  return {ServerMessage::Kind::Bands,
          feed::LuldUpdate{band_value(*data, "limit_up"), band_value(*data, "limit_down")}};
}

}  // namespace depthwarden::luld
