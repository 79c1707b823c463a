#pragma once
// Connections ended on purpose (--faults SECONDS), for soak runs: every period a served connection is
// ended in the next way of its endpoint's cycle, so that a long run meets every way a connection can
// end. The relay endpoints cycle through a clean close, a reset, a stall past the client's idle
// time-out and garbage bytes; the TWS endpoint through an error that ends the depth stream and a
// closed socket. Each fault prints "depthwarden-sim fault: ENDPOINT #ID NAME" on stdout.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <span>
#include <string_view>

#include "hub.hpp"

namespace depthwarden::sim {

enum class Fault {
  Close,        // the protocol's own clean close
  Reset,        // the transport's abort: a TCP RST, a QUIC stateless reset
  Stall,        // silence past the client's idle time-out, then the connection goes
  Garbage,      // bytes that are no part of the protocol
  StreamError,  // TWS: an error that ends the depth request
  Hangup,       // TWS: the socket closed
};

inline constexpr std::array k_relay_faults{Fault::Close, Fault::Reset, Fault::Stall, Fault::Garbage};
inline constexpr std::array k_tws_faults{Fault::StreamError, Fault::Hangup};

std::string_view fault_name(Fault fault);

// The next way of the endpoint's cycle (the hub counts per endpoint), printed with the connection's id.
Fault next_fault(Hub& hub, std::string_view endpoint, int id, std::span<const Fault> ways);

// While the connection lives: sleeps one period (`sleep` ends early when the connection ends), then
// applies the next fault of its endpoint's cycle. Returns at once when faults are off.
template <class Sleep, class Ended, class Apply>
asio::awaitable<void> cycle_faults(Hub& hub, std::string_view endpoint, int id, std::span<const Fault> ways,
                                   Sleep sleep, Ended ended, Apply apply) {
  const auto period = hub.options().fault_period;
  if (period.count() <= 0) co_return;
  while (!ended()) {
    co_await sleep(period);
    if (ended()) co_return;
    co_await apply(next_fault(hub, endpoint, id, ways));
  }
}

}  // namespace depthwarden::sim
