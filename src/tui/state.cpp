#include "tui/state.hpp"

namespace depthwarden::tui {

TuiState TuiState::from_args(const config::Args& args, feed::SymbolRunState cells) {
  TuiState state;
  // The form shows the transport this run uses, so Enter without a change keeps it.
  state.protocol = config::run_protocol(args);
  state.remote = args.remote;
  state.quic_url = args.quic_url;
  state.host = args.host;
  state.port = args.port;
  state.api_key = args.api_key.value_or("");
  state.depth_rows = args.depth_rows;
  state.starting_depth = args.depth;
  state.cells = std::move(cells);
  if (args.heatmap) {  // the heatmap lives in the chart's half of the screen, which it turns on
    state.view.heatmap.shown = true;
    state.cells.chart_enabled->store(true);
  }
  return state;
}

}  // namespace depthwarden::tui
