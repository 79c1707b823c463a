#pragma once
// Frees the QUIC library's state of a stream the peer opened for sending only, once its end has been
// read. ngtcp2 0.12 never closes such a stream: its close test waits for our own sending side to be
// acknowledged, and the stream has none. Each of the relay's one-document streams would keep about
// 200 bytes of library state until the connection ends (hundreds of MB over a trading day). Later
// releases close it by themselves, and there this does nothing.

#include <ngtcp2/ngtcp2.h>

#include <cstdint>

namespace depthwarden::quic_client {

// 0, or the library's error. Never from inside a library callback: the library still uses the stream.
int close_ended_relay_stream(ngtcp2_conn* conn, std::int64_t stream_id);

}  // namespace depthwarden::quic_client
