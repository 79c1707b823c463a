#pragma once
// The UI's state for one symbol run: the settings that prefill the form, the depth limit, the run's
// shared cells and the screen's own state; the input modes; and the outcome handed back to the runner.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/args.hpp"
#include "config/settings.hpp"
#include "core/run_state.hpp"
#include "core/time_zone.hpp"
#include "tui/view_state.hpp"

namespace depthwarden::tui {

struct TuiState {
  // The settings in effect as the settings form shows them (indexed by config::SettingField); only used
  // to prefill the form. The protocol is the run's: "direct" when the direct option is set.
  std::array<std::string, config::k_setting_field_count> settings;
  // The depth rows of the options (--ibkr-rows, which the direct feed also asks the broker for); with the
  // starting depth, the upper bound of the display depth for every transport.
  std::int64_t depth_rows = 0;
  std::size_t starting_depth = 0;
  // The tape's big-print size when given (--big-print); else the run's trades decide it.
  std::optional<std::int64_t> big_print;
  // The zone of the screen's times (the heatmap's axis, the replay line); found once, kept for the program.
  const tz::TimeZone* zone = &tz::TimeZone::utc();
  // Seconds without data after which the health line says "no data for N s" (0: never).
  std::uint32_t stale_after_s = 60;
  // Why the settings file was skipped at the last (re)load; shown under the status line. Empty when not.
  std::string settings_warning;
  // Why the run's feed could not start (after a settings reload); the run then opens with the settings
  // form showing it, so the settings can be put right. Empty for a run that started.
  std::string start_error;
  // The run's shared cells (the UI reads them; it writes only depth, the two switches and metrics).
  feed::SymbolRunState cells;
  // What only the screen keeps; it starts empty.
  ViewState view;
  // The symbols of this program's runs so far, newest first, each once: ↑ and ↓ in the symbol box walk
  // them. tui::run fills it.
  std::vector<std::string> symbol_history;
  // Stops the program with the terminal given back, until it is continued (Ctrl+z); tui::run sets it to
  // its terminal's. Unset: Ctrl+z does nothing.
  std::function<void()> suspend;

  // The state for a run with these options and cells.
  static TuiState from_args(const config::Args& args, feed::SymbolRunState cells);
};

struct NormalMode {
  friend bool operator==(const NormalMode&, const NormalMode&) = default;
};
// The symbol box (a TextField): the text upper-cased as it is typed, so that it shows what Enter asks
// for; where a walk through the symbol history is (0: not walking, n: at the n-th newest symbol) and the
// text typed before it began.
struct SymbolInputMode {
  std::string text;
  std::size_t cursor_from_end = 0;
  std::size_t history_at = 0;
  std::string typed;
  friend bool operator==(const SymbolInputMode&, const SymbolInputMode&) = default;
};
struct HelpMode {
  friend bool operator==(const HelpMode&, const HelpMode&) = default;
};
// The settings form: a text per setting, indexed by config::SettingField, and the focused one.
struct SettingsMode {
  std::array<std::string, config::k_setting_field_count> fields;
  std::size_t focus = 0;
  std::string error;                // why the last Enter did not save; shown in red
  std::size_t cursor_from_end = 0;  // the focused field's cursor (a TextField's); Tab puts it at the end
  friend bool operator==(const SettingsMode&, const SettingsMode&) = default;
};
// The mark box (`b` while recording): the label typed (a TextField) and the time the mark is for, the
// moment `b` was pressed (UTC microseconds).
struct MarkInputMode {
  std::string text;
  std::size_t cursor_from_end = 0;
  std::int64_t time_us = 0;
  friend bool operator==(const MarkInputMode&, const MarkInputMode&) = default;
};
// The list of a recording's sections in a replay (`/`): the row chosen, counted in the sections found.
struct SectionPickMode {
  std::size_t chosen = 0;
  friend bool operator==(const SectionPickMode&, const SectionPickMode&) = default;
};
// The replay's time box (`g`): a time of day as the replay line shows it, and why Enter took none.
struct TimeInputMode {
  std::string text;
  std::size_t cursor_from_end = 0;
  std::string error;
  friend bool operator==(const TimeInputMode&, const TimeInputMode&) = default;
};
using Mode = std::variant<NormalMode, SymbolInputMode, HelpMode, SettingsMode, MarkInputMode, SectionPickMode,
                          TimeInputMode>;

// What the runner does after tui::run returns.
struct TuiAction {
  enum class Kind : std::uint8_t { Quit, SwitchSymbol, ReloadSettings, SwitchSection };
  Kind kind = Kind::Quit;
  std::string symbol;         // SwitchSymbol only: trimmed and upper-cased
  std::uint32_t section = 0;  // SwitchSection only: the recording's section to play, from 1

  static TuiAction quit() { return {Kind::Quit, {}}; }
  static TuiAction switch_symbol(std::string symbol) { return {Kind::SwitchSymbol, std::move(symbol)}; }
  static TuiAction reload_settings() { return {Kind::ReloadSettings, {}}; }
  static TuiAction switch_section(std::uint32_t number) { return {Kind::SwitchSection, {}, number}; }
  friend bool operator==(const TuiAction&, const TuiAction&) = default;
};

}  // namespace depthwarden::tui
