// The documentation names the keys of the key table: the man page's KEYS section (which also names the
// same keys as the key help overlay, live and in a replay) and the README's key sentences.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "frame_fixture.hpp"
#include "tui/key_table.hpp"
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
  // Tall and wide enough for every row; the box's own size is what it needs.
  term::Buffer buffer(term::Rect{0, 0, 100, 40});
  render_overlay(HelpMode{}, buffer.area(), buffer, replaying);
  KeySet keys;
  for (int y = 0; y < 40; ++y) {
    std::string row;
    for (int x = 0; x < 100; ++x) {
      const std::string text(buffer.at(x, y).text());
      // The box's border (box-drawing characters, U+2500 to U+257F) is cyan too.
      const bool border = text.size() == 3 && text[0] == '\xe2' && (text[1] == '\x94' || text[1] == '\x95');
      row += buffer.at(x, y).style() == theme::k_cyan && !border ? text : " ";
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

// The names of the table's keys ("q", "Ctrl+c", "space") in the rows that work in `runs`.
KeySet table_keys(std::initializer_list<KeyBinding::Runs> runs) {
  KeySet keys;
  for (const KeyBinding& binding : key_bindings()) {
    if (std::find(runs.begin(), runs.end(), binding.runs) == runs.end()) continue;
    for (const KeyChord& chord : binding.chords) {
      if (chord.present()) keys.insert(chord.name());
    }
  }
  return keys;
}

using Runs = KeyBinding::Runs;

TEST(KeyTable, ManPageKeysSectionNamesEveryKeyOfTheTable) {
  EXPECT_EQ(man_page_keys(), table_keys({Runs::Both, Runs::Live, Runs::Replay}));
}

// The README's sentences that start "Keys:", each up to its first full stop outside backquotes (`.` is
// a key), on one line.
std::vector<std::string> readme_key_sentences() {
  std::ifstream in(std::filesystem::path(DEPTHWARDEN_SOURCE_DIR) / "README.md");
  std::stringstream text;
  text << in.rdbuf();
  std::string flat = text.str();
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  std::vector<std::string> sentences;
  for (auto at = flat.find("Keys: "); at != std::string::npos; at = flat.find("Keys: ", at + 1)) {
    std::size_t end = at;
    for (bool quoted = false; end < flat.size() && (quoted || flat[end] != '.'); ++end) {
      if (flat[end] == '`') quoted = !quoted;
    }
    sentences.push_back(flat.substr(at, end - at));
  }
  return sentences;
}

// The keys a README sentence names: in backquotes, and the table's longer names as bare words
// ("Ctrl+c", "space"), which the sentences do not quote.
KeySet readme_keys(const std::string& sentence) {
  KeySet keys;
  const std::regex quoted("`([^`]+)`");
  for (std::sregex_iterator it(sentence.begin(), sentence.end(), quoted), end; it != end; ++it) {
    keys.insert((*it)[1]);
  }
  const std::regex bare_ctrl("Ctrl\\+\\S");
  for (std::sregex_iterator it(sentence.begin(), sentence.end(), bare_ctrl), end; it != end; ++it) {
    keys.insert(it->str());
  }
  const auto is_word_end = [&](std::size_t at) {
    return at >= sentence.size() || std::string_view(" ,;)").find(sentence[at]) != std::string_view::npos;
  };
  for (const auto& name : table_keys({Runs::Both, Runs::Live, Runs::Replay})) {
    if (name.size() < 2) continue;
    for (auto at = sentence.find(name); at != std::string::npos; at = sentence.find(name, at + 1)) {
      if ((at == 0 || sentence[at - 1] == ' ') && is_word_end(at + name.size())) keys.insert(name);
    }
  }
  return keys;
}

TEST(KeyTable, ReadmeNamesTheKeysOfALiveRunAndOfAReplay) {
  const auto sentences = readme_key_sentences();
  ASSERT_EQ(sentences.size(), 2u) << "the live keys, then the replay keys";
  // The live run's sentence names exactly its keys.
  EXPECT_EQ(readme_keys(sentences[0]), table_keys({Runs::Both, Runs::Live})) << sentences[0];
  // The replay's names every key that only a replay has (and the keys that are off there): keys all.
  const KeySet replay = readme_keys(sentences[1]);
  for (const auto& key : table_keys({Runs::Replay})) {
    EXPECT_TRUE(replay.contains(key)) << key << " is not in: " << sentences[1];
  }
  const KeySet all = table_keys({Runs::Both, Runs::Live, Runs::Replay});
  for (const auto& key : replay) EXPECT_TRUE(all.contains(key)) << key << " is not a key";
}

}  // namespace
}  // namespace depthwarden::tui
