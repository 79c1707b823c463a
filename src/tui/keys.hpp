#pragma once
// Key handling: a function of (mode, state, key), so that it runs without a terminal.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/saved_settings.hpp"
#include "core/time_zone.hpp"
#include "term/event.hpp"
#include "tui/state.hpp"

namespace depthwarden::tui {

// Stores the settings the form saves and reads the file back; the text to show when they could not be
// stored or do not read back as written.
using SettingsSaver = std::function<std::optional<std::string>(const config::SavedSettings&)>;
std::optional<std::string> save_settings_file(const config::SavedSettings& settings);

// Handles one key press in the current mode (on the main screen, as the key table says; in the symbol
// box and the form, as their TextField edits, with Ctrl+c and Ctrl+z acting there too): may change the
// mode and the UI's cells (depth, chart and LULD switches), may save the settings form through `save`,
// and returns an outcome when the key ends the run.
std::optional<TuiAction> handle_key(Mode& mode, TuiState& state, const term::KeyEvent& key,
                                    const SettingsSaver& save = save_settings_file);

// The recorded UTC time the replay's time box means by `text` (HH:MM:SS or HH:MM:SS.mmm, the clock of
// the replay line, in `zone`) on the day of the position there, or the day next to it within the section
// [start, end] (end 0: not known yet); otherwise the text saying why there is none.
std::variant<std::int64_t, std::string> replay_time_of(std::string_view text, std::int64_t position_us,
                                                       std::int64_t start_us, std::int64_t end_us,
                                                       const tz::TimeZone& zone = tz::TimeZone::utc());

// Opens the settings form, prefilled with the run's connection settings.
void open_settings(Mode& mode, const TuiState& state);

// Pasted text goes into the symbol box or the focused form field as if its characters were typed,
// without line breaks and other control characters; anywhere else it is ignored (it never runs keys).
void handle_paste(Mode& mode, std::string_view text);

}  // namespace depthwarden::tui
