#pragma once
// The market-data transports, one row each: what the options, the settings file and the settings form
// need to know of a transport. How a transport's feed starts is bound to its row in the application
// (app/transports).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace depthwarden::config {

enum class Transport : std::uint8_t { WebSocket, Quic, Direct };

struct TransportRow {
  Transport transport;
  std::string_view protocol;   // its text in --protocol, the settings file and the form; the recording's
  std::string_view help_note;  // what --help adds after the quoted protocol text
  std::span<const SettingField> fields;  // the settings it connects with
};

namespace transport_fields {
inline constexpr std::array k_websocket{SettingField::Remote, SettingField::ApiKey};
inline constexpr std::array k_quic{SettingField::QuicUrl, SettingField::ApiKey};
inline constexpr std::array k_direct{SettingField::Host, SettingField::Port};
}  // namespace transport_fields

// The first row is the default: any protocol text that names no row means it.
inline constexpr std::array<TransportRow, 3> k_transports{{
    {Transport::WebSocket, "ws", " (WebSocket)", transport_fields::k_websocket},
    {Transport::Quic, "quic", "", transport_fields::k_quic},
    {Transport::Direct, "direct", " (IBKR)", transport_fields::k_direct},
}};

const TransportRow& transport_row(Transport transport);
// The row a protocol text names; the default row for any other text.
const TransportRow& transport_row(std::string_view protocol);

// The protocol texts for the form's hint: "ws/quic/direct".
std::string protocol_choices();
// The protocol texts for --help: "\"ws\" (WebSocket), \"quic\", or \"direct\" (IBKR)".
std::string protocol_help();
// Whether some transport connects with the field (the protocol and the time zone, which every run
// uses, always count).
bool field_in_use(SettingField field);

// Why the text cannot be a URL of the WebSocket relay or the LULD endpoint ("ws://" or "wss://", a host,
// an optional port, path and query), or of the QUIC relay ("quic://host:port"); nullopt when its form is
// right. Only the form is read: a host that does not resolve or answer is the feed's to retry.
std::optional<std::string> websocket_url_problem(std::string_view text);
std::optional<std::string> quic_url_problem(std::string_view text);
// Why the text names no transport of the table: "\"foo\" is not one of ws/quic/direct"; nullopt when it
// names one.
std::optional<std::string> protocol_problem(std::string_view text);

}  // namespace depthwarden::config
