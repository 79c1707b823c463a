#pragma once
// The LULD endpoint's text messages: the JSON the band feed reads, apart from its connection task.

#include <string_view>

#include "core/feed.hpp"

namespace depthwarden::luld {

// One server text message as the feed reads it.
struct ServerMessage {
  enum class Kind { Ignored, Ping, Bands };
  Kind kind = Kind::Ignored;
  feed::LuldUpdate bands;  // for Kind::Bands
};
ServerMessage read_server_message(std::string_view text);

}  // namespace depthwarden::luld
