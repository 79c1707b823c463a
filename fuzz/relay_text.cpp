// libFuzzer target: the relay's text side. Arbitrary text goes through the reader of the relay's text
// messages (it must classify anything without throwing), and, taken as a symbol, into the subscription
// message, which must stay one compact JSON object of exactly "action" and "symbol" whatever the text.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz-relay_text
//   build/fuzz/bin/fuzz-relay_text -max_total_time=600

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "feeds/relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace depthwarden;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  volatile auto kind = relay::read_text_message(text);
  (void)kind;

  const auto message = nlohmann::json::parse(relay::subscribe_message(text), nullptr, false);
  if (message.is_discarded() || !message.is_object() || message.size() != 2 ||
      message.value("action", "") != "subscribe" || !message.contains("symbol") ||
      !message["symbol"].is_string()) {
    __builtin_trap();
  }
  return 0;
}
