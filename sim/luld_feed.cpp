/*
 * Sends one connection the price limits of its market, first at once and then whenever a look,
 * taken each second, finds them changed.
 */
#include <chrono>
#include <optional>

#include "parts.hpp"

namespace depthwarden::sim {

using namespace std::chrono_literals;

asio::awaitable<void> watch_bands(std::shared_ptr<Connection> connection) {
  Connection& c = *connection;
  std::optional<LuldBands> last;
  while (!c.closed()) {
    const LuldBands bands = c.market()->market.luld_bands();
    // An empty optional differs from any value, so the first pass sends.
    if (bands != last) {
      last = bands;
      c.send_text(
          Json{{"type", "Luld"}, {"data", {{"limit_up", bands.upper}, {"limit_down", bands.lower}}}}.dump());
    }
    co_await c.sleep(1s);
  }
}

}  // namespace depthwarden::sim
