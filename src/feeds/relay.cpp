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
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return TextMessage::Undecodable;
  if (!document.is_object()) return TextMessage::Other;
  const auto type = document.find("type");
  if (type == document.end() || !type->is_string()) return TextMessage::Other;
  if (*type == "Ping") return TextMessage::Ping;
  if (*type == "status") return TextMessage::Status;
  if (*type == "error") return TextMessage::Error;
  return TextMessage::Other;
}

std::string error_reason(std::string_view text) {
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_object()) {
    const auto message = document.find("message");
    if (message != document.end() && message->is_string()) return message->get<std::string>();
  }
  return std::string(text);
}

namespace {

// Outside text without control characters: C0, DEL and the C1 range (U+0080 to U+009F, C2 80 to C2 9F
// in UTF-8), which some terminals take as the start of an escape sequence.
void append_printable(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) continue;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
}

}  // namespace

std::string refusal_text(std::string_view symbol, std::string_view reason) {
  std::string out = "relay refused ";
  append_printable(out, symbol);
  out += ": ";
  append_printable(out, reason);
  return out;
}

std::uint64_t track_sequence(std::uint64_t seq, std::uint64_t& last_seq, std::string_view gap_format,
                             spdlog::logger& logger) {
  // Unsigned arithmetic throughout: last_seq + 1 cannot wrap when seq is greater than it.
  std::uint64_t missed = 0;
  if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) {
    missed = seq - last_seq - 1;
    logger.warn(fmt::runtime(gap_format), missed, last_seq, seq);
  }
  last_seq = seq;
  return missed;
}

}  // namespace depthwarden::relay
