#pragma once
// The market-data transports, one row each: what the options, the settings file and the settings form
// need to know of a transport. How a transport's feed starts is bound to its row in the application
// (app/transports).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace depthwarden::config {

enum class Transport : std::uint8_t { WebSocket, Quic, Direct };

// The connection settings the form edits (and the file stores), in the form's order.
enum class SettingField : std::uint8_t { Protocol, Remote, QuicUrl, Host, Port, ApiKey };
inline constexpr std::size_t k_setting_field_count = 6;

struct SettingFieldRow {
  SettingField field;
  std::string_view label;  // the form's label column, 13 wide
  bool gap_before;         // a blank line above it in the form
};

inline constexpr std::array<SettingFieldRow, k_setting_field_count> k_setting_fields{{
    {SettingField::Protocol, "  Protocol   ", true},
    {SettingField::Remote, "  Remote URL ", false},
    {SettingField::QuicUrl, "  QUIC URL   ", false},
    {SettingField::Host, "  IBKR Host  ", true},
    {SettingField::Port, "  IBKR Port  ", false},
    {SettingField::ApiKey, "  API Key    ", true},
}};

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
// Whether some transport connects with the field (the protocol field always counts).
bool field_in_use(SettingField field);

}  // namespace depthwarden::config
