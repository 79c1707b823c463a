/*
 * Picks how a connection is to be ended on purpose and announces the choice twice, as a plain
 * stdout line and through the hub's event lines; carrying it out is left to the caller.
 */
#include "faults.hpp"

#include <iostream>

namespace depthwarden::sim {

std::string_view fault_name(Fault fault) {
  switch (fault) {
    case Fault::Close:
      return "close";
    case Fault::Reset:
      return "reset";
    case Fault::Stall:
      return "stall";
    case Fault::Garbage:
      return "garbage";
    case Fault::StreamError:
      return "stream-error";
    case Fault::Hangup:
      return "hangup";
  }
  return "unknown";
}

Fault next_fault(Hub& hub, std::string_view endpoint, int id, std::span<const Fault> ways) {
  // With four ways, indices 0 to 5 of an endpoint give ways 0, 1, 2, 3, 0, 1. `ways` must not be
  // empty, since its size is the divisor.
  const Fault fault = ways[hub.next_fault_index(endpoint) % ways.size()];
  std::cout << "depthwarden-sim fault: " << endpoint << " #" << id << ' ' << fault_name(fault) << std::endl;
  hub.event({{"event", "fault"}, {"endpoint", endpoint}, {"conn", id}, {"fault", fault_name(fault)}});
  return fault;
}

}  // namespace depthwarden::sim
