#pragma once
// Steps of depthwarden-sim's script files (see sim/script.hpp), for the end-to-end tests.

#include <nlohmann/json.hpp>

namespace depthwarden::testing {

// A step that sends `document` as it is.
inline nlohmann::json send_step(nlohmann::json document) {
  return nlohmann::json{{"send", std::move(document)}};
}

// One row of a "snapshot" document's bids or asks.
inline nlohmann::json snapshot_row(int position, const char* side, double price, int size,
                                   const char* exchange) {
  return {{"position", position}, {"side", side}, {"price", price}, {"size", size}, {"exchange", exchange}};
}

}  // namespace depthwarden::testing
