#include "feeds/quic/ngtcp2_stream_close_shim.hpp"

// With 0.12 the library's own close routine is called. Both functions are internal to the library (not
// exported by its shared object), which is why the program links ngtcp2's static archives where this
// file is compiled in (CMakeLists.txt): the build pins the exact code they come from.
#if NGTCP2_VERSION_NUM < 0x000d00
extern "C" {
struct ngtcp2_strm;
ngtcp2_strm* ngtcp2_conn_find_stream(ngtcp2_conn* conn, int64_t stream_id);
int ngtcp2_conn_close_stream(ngtcp2_conn* conn, ngtcp2_strm* strm);
}
#endif

namespace depthwarden::quic_client {

int close_ended_relay_stream([[maybe_unused]] ngtcp2_conn* conn, [[maybe_unused]] std::int64_t stream_id) {
#if NGTCP2_VERSION_NUM < 0x000d00
  if (ngtcp2_strm* strm = ngtcp2_conn_find_stream(conn, stream_id))
    return ngtcp2_conn_close_stream(conn, strm);
#endif
  return 0;
}

}  // namespace depthwarden::quic_client
