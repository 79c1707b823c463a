/*
 * Answers lookups, help texts and checks by walking the transport table, so they follow its rows.
 * A lookup falls back to the first row for an unknown protocol, whereas protocol_problem() reports
 * it.
 */
#include "config/transport.hpp"

#include <algorithm>

#include "core/url.hpp"

namespace depthwarden::config {

const TransportRow& transport_row(Transport transport) {
  for (const auto& row : k_transports) {
    if (row.transport == transport) return row;
  }
  return k_transports.front();
}

const TransportRow& transport_row(std::string_view protocol) {
  for (const auto& row : k_transports) {
    if (row.protocol == protocol) return row;
  }
  return k_transports.front();
}

std::string protocol_choices() {
  std::string text;
  for (const auto& row : k_transports) {
    if (!text.empty()) text += '/';
    text += row.protocol;
  }
  return text;
}

std::string protocol_help() {
  std::string text;
  for (std::size_t i = 0; i < k_transports.size(); ++i) {
    // The last row gets ", or ", earlier ones ", ": with three rows, i = 1 adds ", " and i = 2
    // adds ", or ".
    if (i > 0) text += i + 1 == k_transports.size() ? ", or " : ", ";
    text += '"';
    text += k_transports[i].protocol;
    text += '"';
    text += k_transports[i].help_note;
  }
  return text;
}

bool field_in_use(SettingField field) {
  // These two appear in no row's field list, so they are accepted before the table is searched.
  return field == SettingField::Protocol || field == SettingField::TimeZone ||
         std::any_of(k_transports.begin(), k_transports.end(), [&](const auto& row) {
           return std::find(row.fields.begin(), row.fields.end(), field) != row.fields.end();
         });
}

std::optional<std::string> websocket_url_problem(std::string_view text) {
  std::string error;
  if (url::parse_websocket(text, &error)) return std::nullopt;
  return error;
}

std::optional<std::string> quic_url_problem(std::string_view text) {
  std::string error;
  if (url::parse_quic(text, &error)) return std::nullopt;
  return error;
}

std::optional<std::string> protocol_problem(std::string_view text) {
  // Compares by itself because transport_row() cannot report a miss. The match is exact: "WS" is
  // refused.
  for (const auto& row : k_transports) {
    if (row.protocol == text) return std::nullopt;
  }
  return "\"" + std::string(text) + "\" is not one of " + protocol_choices();
}

}  // namespace depthwarden::config
