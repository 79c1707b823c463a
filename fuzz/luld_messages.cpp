// libFuzzer target: one text message of the LULD endpoint through the band feed's reader. Whatever it
// is, the reader must classify it without throwing; bands it takes are plain numbers.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz-luld_messages
//   build/fuzz/bin/fuzz-luld_messages -max_total_time=600

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "feeds/luld/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using depthwarden::luld::ServerMessage;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ServerMessage message = depthwarden::luld::read_server_message(text);
  if (message.kind == ServerMessage::Kind::Bands &&
      (!std::isfinite(message.bands.limit_up) || !std::isfinite(message.bands.limit_down))) {
    __builtin_trap();
  }
  return 0;
}
