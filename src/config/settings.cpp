/*
 * Ties each setting's value in the record and in the options to one table row of plain function
 * pointers. A binding struct supplies the static functions, bound() copies their addresses into
 * the row at compile time, and callers then work through the row without knowing the value's type.
 * The main table follows SettingField, so a field is its own index; a second table points to the
 * same rows in the order of the file's keys. The phrase and log functions at the end read values
 * back through those pointers.
 */
#include "config/settings.hpp"

#include <nlohmann/json.hpp>

#include "config/args.hpp"
#include "config/decimal.hpp"
#include "config/saved_settings.hpp"
#include "config/transport.hpp"
#include "core/port.hpp"
#include "core/symbol.hpp"
#include "core/time_zone.hpp"
#include "log/log.hpp"

namespace depthwarden::config {
namespace {

using Json = nlohmann::ordered_json;

// Makes a value fit for a warning or log line. A Secret value would only be escaped here and still
// be readable, so callers have to leave it out beforehand, as replaced() does.
std::string shown(SettingShow show, std::string_view value) {
  return show == SettingShow::Url ? log::mask_api_key(value) : log::escape(value);
}

std::string text_of(const std::string& value) {
  return value;
}
// An absent text reads as an empty one. The two overloads let Text serve options held as a plain
// text and as an optional text.
std::string text_of(const std::optional<std::string>& value) {
  return value.value_or("");
}

// A text value: the record's member and the options' (a text, or an optional text).
template <SettingField Field, auto Saved, auto Option>
struct Text {
  // A struct derived from Text may hide any of these members by declaring its own; bound() looks
  // the names up in the derived struct, so the hiding one goes into the row.
  static constexpr std::string_view file_type = "a string";
  static std::string current(const Args& args) { return text_of(args.*Option); }
  // Stores the text as given, neither trimmed nor checked, so it has no refusal to return.
  static std::optional<std::string> from_option(const std::string& text, Args& args) {
    args.*Option = text;
    return std::nullopt;
  }
  static std::optional<std::string> saved_text(const SavedSettings& saved) { return saved.*Saved; }
  // Blanks around the text are not kept; an empty text saves no value and is always accepted.
  static std::optional<std::string> read_form(std::string_view text, SavedSettings& out) {
    const std::string_view trimmed = symbol::trim(text);
    // The record is written before the check runs, so a refused text is already in it; the caller
    // must look at the returned refusal before using the record. "  ws " is stored as "ws", and
    // blanks alone store nullopt.
    out.*Saved = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    const SettingRow& row = setting_row(Field);
    // Rows with a null check, such as the host and the API key, accept whatever text is left after
    // trimming.
    if (!(out.*Saved) || row.check == nullptr) return std::nullopt;
    if (auto why = row.check(trimmed)) return std::string(row.name) + ": " + *why;
    return std::nullopt;
  }
  static Json to_file(const SavedSettings& saved) {
    return saved.*Saved ? Json(*(saved.*Saved)) : Json(nullptr);
  }
  static bool from_file(const Json& value, SavedSettings& out) {
    // The type is tested first because get<std::string>() throws on a value of another type. On
    // false the record keeps what it had.
    if (!value.is_string()) return false;
    out.*Saved = value.get<std::string>();
    return true;
  }
  static void apply(const SavedSettings& saved, Args& args) {
    // An absent value leaves the option alone, so what the command line or the default set stays
    // in force.
    if (saved.*Saved) args.*Option = *(saved.*Saved);
  }
};

// Hides only current() and apply(); the form, file and option functions are those of Text.
struct Protocol : Text<SettingField::Protocol, &SavedSettings::protocol, &Args::protocol> {
  // The form shows the transport the run uses, so Enter without a change keeps it.
  static std::string current(const Args& args) { return run_protocol(args); }
  // A saved protocol also decides the direct option.
  static void apply(const SavedSettings& saved, Args& args) {
    if (!saved.protocol) return;
    args.protocol = *saved.protocol;
    // Written both ways: a saved "direct" sets the option and a saved "quic" clears a --direct
    // from the command line. A text that names no transport gets the default row, so it clears the
    // option too.
    args.direct = transport_row(*saved.protocol).transport == Transport::Direct;
  }
};

// The port is always saved from the form: its text, as typed, must be one.
struct Port {
  static constexpr std::string_view file_type = "a number from 0 to 65535";
  static std::string current(const Args& args) { return std::to_string(args.port); }
  static std::optional<std::string> from_option(const std::string& text, Args& args) {
    return read_decimal(text, args.port);
  }
  static std::optional<std::string> saved_text(const SavedSettings& saved) {
    return saved.port ? std::optional(std::to_string(*saved.port)) : std::nullopt;
  }
  static std::optional<std::string> read_form(std::string_view text, SavedSettings& out) {
    // Assigned before it is tested, so a refused text also removes the port the record held.
    out.port = port::parse(text);
    if (out.port) return std::nullopt;
    return "Port must be a number from 0 to 65535";
  }
  static Json to_file(const SavedSettings& saved) { return saved.port ? Json(*saved.port) : Json(nullptr); }
  static bool from_file(const Json& value, SavedSettings& out) {
    // A negative, fractional or larger number, or another type, is refused.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535) return false;
    // The bound above makes the narrowing lossless, since 65535 is the largest 16-bit value.
    out.port = static_cast<std::uint16_t>(value.get<std::uint64_t>());
    return true;
  }
  static void apply(const SavedSettings& saved, Args& args) {
    if (saved.port) args.port = *saved.port;
  }
};

// "host gw over --host 127.0.0.1": a secret is named, never shown.
template <SettingField Field>
std::string replaced(const SavedSettings& saved, const Args& command_line) {
  const SettingRow& row = setting_row(Field);
  const auto value = row.saved_text(saved);
  // This has to be the options as typed: once the record has been applied to them, both values
  // would be equal and the phrase empty.
  const std::string given = row.current(command_line);
  // The raw values are compared, before any masking, so two URLs that differ only in their api_key
  // parameter still count as replaced. An option left at its default was not given and yields no
  // phrase.
  if (!value || !command_line.given[setting_index(Field)] || *value == given) return {};
  const std::string key(row.key);
  const std::string option(row.option);
  // Must return before the line below, which puts both values into the text.
  if (row.show == SettingShow::Secret) return key + " over " + option;
  return key + " " + shown(row.show, *value) + " over " + option + " " + shown(row.show, given);
}

// The direct option names a transport too: the command line's is direct when it is set.
std::string protocol_replaced(const SavedSettings& saved, const Args& command_line) {
  const std::string given = run_protocol(command_line);
  // Either option counts as a choice of transport; without one there is nothing to replace.
  const bool typed = command_line.direct || command_line.given[setting_index(SettingField::Protocol)];
  if (!saved.protocol || !typed || *saved.protocol == given) return {};
  // With both options given, --direct is the one named: a saved "ws" gives "protocol ws over
  // --direct".
  return "protocol " + log::escape(*saved.protocol) + " over " +
         (command_line.direct ? std::string("--direct") : "--protocol " + log::escape(given));
}

// Completes a row whose initialiser stops at the override phrase; until then the pointers below
// are null. Being constexpr, it lets the table be built by the compiler, so no start-up order
// matters.
template <class Binding>
constexpr SettingRow bound(SettingRow row) {
  row.file_type = Binding::file_type;
  row.current = &Binding::current;
  row.from_option = &Binding::from_option;
  row.saved_text = &Binding::saved_text;
  row.read_form = &Binding::read_form;
  row.to_file = &Binding::to_file;
  row.from_file = &Binding::from_file;
  row.apply = &Binding::apply;
  return row;
}

// Why a text names no zone of the system's zone database; nullopt when it names one (which it then keeps).
std::optional<std::string> time_zone_problem(std::string_view text) {
  std::string why;
  // Null means the zone was not found, and the reason left in `why` ends the message.
  if (tz::TimeZone::find(text, &why) != nullptr) return std::nullopt;
  return "\"" + log::escape(text) +
         "\" is not a time zone of the system (UTC, local or an IANA name such as "
         "America/New_York): " +
         why;
}

// A zone the system does not have is refused on the command line and in the file, as a port out of
// range is.
struct Zone : Text<SettingField::TimeZone, &SavedSettings::time_zone, &Args::time_zone> {
  // Hides the file type, from_option() and from_file(). The form still uses read_form() of Text,
  // which reaches the same zone test through the row's check.
  static constexpr std::string_view file_type = "a time zone of the system (UTC, local or an IANA name)";
  static std::optional<std::string> from_option(const std::string& text, Args& args) {
    // Refused before the assignment, so the options keep their earlier zone.
    if (auto why = time_zone_problem(text)) return why;
    args.time_zone = text;
    return std::nullopt;
  }
  static bool from_file(const Json& value, SavedSettings& out) {
    // The order matters: the text may be taken from the value only once it is known to be a
    // string.
    if (!value.is_string() || time_zone_problem(value.get<std::string>())) return false;
    out.time_zone = value.get<std::string>();
    return true;
  }
};

using Remote = Text<SettingField::Remote, &SavedSettings::remote, &Args::remote>;
using QuicUrl = Text<SettingField::QuicUrl, &SavedSettings::quic_url, &Args::quic_url>;
using Host = Text<SettingField::Host, &SavedSettings::host, &Args::host>;
using ApiKey = Text<SettingField::ApiKey, &SavedSettings::api_key, &Args::api_key>;

}  // namespace

// Columns: field, name, gap before, file key, option, file rank, show, log name, check, override phrase.
constexpr std::array<SettingRow, k_setting_field_count> k_setting_fields{{
    bound<Protocol>({SettingField::Protocol, "Protocol", true, "protocol", "--protocol", 3,
                     SettingShow::Plain, "protocol", protocol_problem, protocol_replaced}),
    bound<Remote>({SettingField::Remote, "Remote URL", false, "remote", "--remote", 4, SettingShow::Url,
                   "remote", websocket_url_problem, replaced<SettingField::Remote>}),
    bound<QuicUrl>({SettingField::QuicUrl, "QUIC URL", false, "quic_url", "--quic-url", 5, SettingShow::Url,
                    "quic", quic_url_problem, replaced<SettingField::QuicUrl>}),
    bound<Host>({SettingField::Host, "IBKR Host", true, "host", "--host", 0, SettingShow::Plain, "", nullptr,
                 replaced<SettingField::Host>}),
    bound<Port>({SettingField::Port, "IBKR Port", false, "port", "--port", 1, SettingShow::Plain, "", nullptr,
                 replaced<SettingField::Port>}),
    bound<ApiKey>({SettingField::ApiKey, "API Key", true, "api_key", "--api-key", 2, SettingShow::Secret, "",
                   nullptr, replaced<SettingField::ApiKey>}),
    bound<Zone>({SettingField::TimeZone, "Time zone", true, "time_zone", "--time-zone", 6, SettingShow::Plain,
                 "zone", time_zone_problem, replaced<SettingField::TimeZone>}),
}};

namespace {

// Places each row's address at its file rank: Protocol, first in the table, goes to slot 3 and
// Host to slot 0. A rank past the end stops the build, as the array is filled at compile time.
constexpr std::array<const SettingRow*, k_setting_field_count> k_file_order = [] {
  std::array<const SettingRow*, k_setting_field_count> order{};
  for (const auto& row : k_setting_fields) order[row.file_rank] = &row;
  return order;
}();

static_assert(
    [] {
      for (std::size_t i = 0; i < k_setting_fields.size(); ++i) {
        // The null test is enough to find a shared rank: there are as many rows as slots, so two
        // rows in one slot leave another empty.
        if (setting_index(k_setting_fields[i].field) != i || k_file_order[i] == nullptr) return false;
      }
      return true;
    }(),
    "the rows are in the order of SettingField, and every row has its own place in the file");

}  // namespace

// Plain indexing, which holds because the assertion above ties each row's place to its field.
const SettingRow& setting_row(SettingField field) {
  return k_setting_fields[setting_index(field)];
}

const std::array<const SettingRow*, k_setting_field_count>& settings_in_file_order() {
  return k_file_order;
}

std::string settings_log_text(const Args& args) {
  std::string text;
  for (const auto& row : k_setting_fields) {
    // The empty log name is what keeps the API key out of this text, because shown() does not hide
    // a secret.
    if (row.log_name.empty()) continue;
    if (!text.empty()) text += ", ";
    text += std::string(row.log_name) + "=" + shown(row.show, row.current(args));
  }
  return text;
}

}  // namespace depthwarden::config
