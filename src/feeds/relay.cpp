/*
 * Builds the subscription, sorts text messages by their type field and checks sequence numbers.
 * Nothing here keeps state: the caller holds last_seq between calls.
 */
#include "feeds/relay.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace depthwarden::relay {

std::string subscribe_message(std::string_view symbol) {
  nlohmann::ordered_json message{{"action", "subscribe"}, {"symbol", symbol}};
  // The default error handler would throw on invalid UTF-8.
  return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TextMessage read_text_message(std::string_view text) {
  // With exceptions turned off, bad text yields a discarded value instead of a throw.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return TextMessage::Undecodable;
  if (!document.is_object()) return TextMessage::Other;
  const auto type = document.find("type");
  if (type == document.end() || !type->is_string()) return TextMessage::Other;
  if (*type == "Ping") return TextMessage::Ping;
  if (*type == "status") return TextMessage::Status;
  return TextMessage::Other;
}

void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, std::string_view gap_format,
                    spdlog::logger& logger) {
  // Unsigned arithmetic throughout: last_seq + 1 cannot wrap when seq is greater than it.
  if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) {
    // Last 5 and got 9 reports 9 - 5 - 1 = 3 missed.
    logger.warn(fmt::runtime(gap_format), seq - last_seq - 1, last_seq, seq);
  }
  last_seq = seq;
}

}  // namespace depthwarden::relay
