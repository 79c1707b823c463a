// libFuzzer target: the saved settings file's text through the strict reader. A text it takes must
// write back as a record that reads as the same record (what the settings form relies on when it
// checks a save by reading the file back); a text it refuses must say why.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz-settings_file
//   build/fuzz/bin/fuzz-settings_file -max_total_time=600

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/saved_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using depthwarden::config::SavedSettings;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto settings = SavedSettings::from_json(text, &why);
  if (!settings) {
    if (why.empty()) __builtin_trap();
    return 0;
  }
  const auto again = SavedSettings::from_json(settings->to_json());
  if (!again || !(*again == *settings)) __builtin_trap();
  return 0;
}
