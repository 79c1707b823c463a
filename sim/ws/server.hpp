#pragma once
// The simulator's WebSocket server: the relay endpoint "/api/ws/l2" and the LULD endpoint
// "/api/ws/luld" on 127.0.0.1, plain or TLS.

#include "options.hpp"

namespace depthwarden::sim {

// Serves until SIGINT or SIGTERM. Prints "depthwarden-sim listening on 127.0.0.1:PORT" once ready.
// Returns the process exit status.
int run_server(const ServerOptions& options);

}  // namespace depthwarden::sim
