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

namespace depthwarden::config {

enum class Transport : std::uint8_t { WebSocket, Quic, Direct };

// The connection settings the form edits (and the file stores), in the form's order.
enum class SettingField : std::uint8_t { Protocol, Remote, QuicUrl, Host, Port, ApiKey };
inline constexpr std::size_t k_setting_field_count = 6;

struct SettingFieldRow {
  SettingField field;
  std::string_view label;   // the form's label column, 13 wide
  bool gap_before;          // a blank line above it in the form
  std::string_view key;     // its key in the settings file
  std::string_view option;  // the command-line option it overrides
};

inline constexpr std::array<SettingFieldRow, k_setting_field_count> k_setting_fields{{
    {SettingField::Protocol, "  Protocol   ", true, "protocol", "--protocol"},
    {SettingField::Remote, "  Remote URL ", false, "remote", "--remote"},
    {SettingField::QuicUrl, "  QUIC URL   ", false, "quic_url", "--quic-url"},
    {SettingField::Host, "  IBKR Host  ", true, "host", "--host"},
    {SettingField::Port, "  IBKR Port  ", false, "port", "--port"},
    {SettingField::ApiKey, "  API Key    ", true, "api_key", "--api-key"},
}};

static_assert(
    [] {
      for (std::size_t i = 0; i < k_setting_fields.size(); ++i) {
        if (static_cast<std::size_t>(k_setting_fields[i].field) != i) return false;
      }
      return true;
    }(),
    "the form's rows are in the order of SettingField");

const SettingFieldRow& setting_row(SettingField field);
// The form's label without its padding: "Remote URL".
std::string_view setting_name(SettingField field);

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

// Why the text cannot be a URL of the WebSocket relay or the LULD endpoint ("ws://" or "wss://", a host,
// an optional port, path and query), or of the QUIC relay ("quic://host:port"); nullopt when its form is
// right. Only the form is read: a host that does not resolve or answer is the feed's to retry.
std::optional<std::string> websocket_url_problem(std::string_view text);
std::optional<std::string> quic_url_problem(std::string_view text);
// Why the text cannot be the field's value in the settings form, or nullopt: the protocol must name a
// transport of the table, the relay URLs must have their form. Other fields take any text here.
std::optional<std::string> setting_problem(SettingField field, std::string_view text);

}  // namespace depthwarden::config
