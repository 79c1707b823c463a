// The man page's KEYS section and the key help overlay name the same keys, live and in a replay.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "frame_fixture.hpp"
#include "tui/overlays.hpp"
#include "tui/theme.hpp"

namespace depthwarden::tui {
namespace {

using KeySet = std::set<std::string>;

void add_words(const std::string& text, KeySet& keys) {
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    if (word != "or") keys.insert(word);
  }
}

// The keys in the overlay's key column: the cyan text inside the box, one row per binding.
KeySet overlay_keys(bool replaying) {
  term::Buffer buffer(term::Rect{0, 0, 36, 17});
  render_overlay(HelpMode{}, buffer.area(), buffer, replaying);
  KeySet keys;
  for (int y = 1; y < 16; ++y) {
    std::string row;
    for (int x = 1; x < 35; ++x) {
      row += buffer.at(x, y).style() == theme::k_cyan ? std::string(buffer.at(x, y).text()) : " ";
    }
    add_words(row, keys);
  }
  return keys;
}

// The tags of the KEYS section of the man page's include file, roff markup taken off: the line after
// each .TP, as in `.BR + " or " =`.
KeySet man_page_keys() {
  std::ifstream in(std::filesystem::path(DEPTHWARDEN_SOURCE_DIR) / "man" / "depthwarden-tui.h2m");
  KeySet keys;
  bool in_keys = false;
  bool tag_next = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.front() == '[') in_keys = line == "[KEYS]";
    if (!in_keys) continue;
    if (tag_next) {
      std::string text;
      for (std::size_t i = line.find(' '); i != std::string::npos && i < line.size(); ++i) {
        if (line[i] == '\\') continue;  // roff escapes: \- is a minus sign
        text += line[i] == '"' ? ' ' : line[i];
      }
      add_words(text, keys);
    }
    tag_next = line == ".TP";
  }
  return keys;
}

TEST(ManPage, KeysSectionListsTheKeysOfTheHelpOverlay) {
  const KeySet documented = man_page_keys();
  ASSERT_TRUE(documented.contains("q")) << "no KEYS section read";
  KeySet shown = overlay_keys(false);
  const KeySet replay = overlay_keys(true);
  ASSERT_TRUE(replay.contains("space"));
  shown.insert(replay.begin(), replay.end());
  for (const auto& key : shown) EXPECT_TRUE(documented.contains(key)) << key << " is not in the man page";
  // Ctrl+c quits like q; the overlay names only q.
  for (const auto& key : documented) {
    EXPECT_TRUE(shown.contains(key) || key == "Ctrl+c") << key << " is in the man page, not in the key help";
  }
}

}  // namespace
}  // namespace depthwarden::tui
