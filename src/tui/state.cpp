#include "tui/state.hpp"

namespace depthwarden::tui {

TuiState TuiState::from_args(const config::Args& args, feed::SymbolRunState cells) {
  TuiState state;
  state.protocol = args.protocol;
  state.remote = args.remote;
  state.quic_url = args.quic_url;
  state.host = args.host;
  state.port = args.port;
  state.api_key = args.api_key.value_or("");
  state.ibkr_rows = args.ibkr_rows;
  state.starting_depth = args.depth;
  state.cells = std::move(cells);
  return state;
}

}  // namespace depthwarden::tui
