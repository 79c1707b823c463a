#include "tui/state.hpp"

namespace depthwarden::tui {

TuiState TuiState::from_args(const config::Args& args, feed::SymbolRunState cells) {
  TuiState state;
  for (const auto& row : config::k_setting_fields)
    state.settings[config::setting_index(row.field)] = row.current(args);
  state.depth_rows = args.depth_rows;
  state.starting_depth = args.depth;
  state.big_print = args.big_print;
  // The option and the settings file take only zones the system has: UTC stands in for none.
  if (const tz::TimeZone* zone = tz::TimeZone::find(args.time_zone)) state.zone = zone;
  state.stale_after_s = args.stale_after;
  state.cells = std::move(cells);
  if (args.heatmap) {  // the heatmap lives in the chart's half of the screen, which it turns on
    state.view.heatmap.shown = true;
    state.cells.chart_enabled->store(true);
  }
  return state;
}

}  // namespace depthwarden::tui
