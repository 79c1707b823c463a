// The text fields' one editing model (the symbol box and every settings field), as a table of keys
// pressed and what the field then holds; a "|" in a case's text marks the cursor.
#include "tui/text_field.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_events.hpp"

namespace depthwarden::tui {
namespace {

using term::KeyCode;
using term::KeyEvent;

using testing::ch;
using testing::ctrl;
using testing::key;

// "ab|c" -> the text "abc" and its cursor counted from the end (1).
struct Field {
  std::string text;
  // Counted in bytes, not characters: with é before the mark or after it, each é counts as two. An
  // insertion at the cursor leaves this number as it was.
  std::size_t from_end = 0;
};
// The text must hold a "|": without one, find returns npos and erase throws std::out_of_range. The
// first "|" is taken as the mark.
Field parse(const std::string& marked) {
  const auto bar = marked.find('|');
  std::string text = marked;
  text.erase(bar, 1);
  // The mark is already erased here, so the size less its old position is what followed it: "aé|b"
  // has the mark at byte 3 and 4 bytes of text, which gives 1.
  return {text, text.size() - bar};
}
// The inverse of parse. The mark goes where cursor_of puts the cursor, so one string comparison
// checks both text and cursor.
std::string marked(const Field& field) {
  std::string text = field.text;
  text.insert(TextField::cursor_of(field.text, field.from_end), "|");
  return text;
}

TEST(TextField, KeysEditAsInAShell) {
  struct Case {
    const char* name;
    const char* before;
    std::vector<KeyEvent> keys;
    const char* after;
  };
  const Case cases[] = {
      {"typing inserts at the cursor", "ac|", {key(KeyCode::Left), ch(U'b')}, "ab|c"},
      {"left and right stop at the ends",
       "ab|",
       {key(KeyCode::Right), key(KeyCode::Left), key(KeyCode::Left), key(KeyCode::Left)},
       "|ab"},
      {"left and right step over a whole character",
       "é|ü",
       {key(KeyCode::Left), key(KeyCode::Right), key(KeyCode::Right)},
       "éü|"},
      {"Home and End", "ab|c", {key(KeyCode::Home), ch(U'x'), key(KeyCode::End), ch(U'y')}, "xabcy|"},
      {"Ctrl+a and Ctrl+e", "ab|c", {ctrl(U'a'), ch(U'x'), ctrl(U'e'), ch(U'y')}, "xabcy|"},
      {"Backspace removes the character before the cursor", "aé|b", {key(KeyCode::Backspace)}, "a|b"},
      {"Backspace at the start does nothing", "|ab", {key(KeyCode::Backspace)}, "|ab"},
      {"Delete removes the character at the cursor", "a|éb", {key(KeyCode::Delete)}, "a|b"},
      {"Delete at the end does nothing", "ab|", {key(KeyCode::Delete)}, "ab|"},
      {"Ctrl+u clears the text before the cursor", "abc|", {ctrl(U'u')}, "|"},
      {"Ctrl+u keeps what is after the cursor", "ab|cd", {ctrl(U'u')}, "|cd"},
      {"Ctrl+w removes the word before the cursor", "ws://a b  |c", {ctrl(U'w')}, "ws://a |c"},
      {"Ctrl+w twice", "one two|", {ctrl(U'w'), ctrl(U'w')}, "|"},
      {"Ctrl+w at the start does nothing", "|ab", {ctrl(U'w')}, "|ab"},
      {"no other Ctrl key is text", "a|", {ctrl(U'c'), ctrl(U'x'), ctrl(U' '), ctrl(U'[')}, "a|"},
      {"no Alt key is text", "a|", {ch(U'x', term::k_alt), ch(U'x', term::k_alt | term::k_ctrl)}, "a|"},
      {"keys without a character are no text",
       "a|",
       {key(KeyCode::Insert), key(KeyCode::PageUp), key(KeyCode::Other), KeyEvent{KeyCode::Function, 5, 0}},
       "a|"},
      {"the limit holds in the middle too", "123456789|0", {ch(U'x')}, "123456789|0"},
      {"a character that does not fit whole is left out", "123456789|", {ch(U'é'), ch(U'x')}, "123456789x|"},
  };
  for (const Case& c : cases) {
    Field field = parse(c.before);
    // A new TextField is made for each key, so what carries over from one key to the next is the
    // text and from_end in field.
    for (const KeyEvent& k : c.keys) TextField(field.text, field.from_end, 10).edit(k);
    EXPECT_EQ(marked(field), c.after) << c.name;
  }
}

TEST(TextField, PasteTypesItsCharactersAndTheTransformApplies) {
  Field field = parse("a|z");
  // The line break, ESC, DEL, U+0085 (c2 85) and the invalid byte ff are dropped one by one. The
  // "[A" after ESC is printable and stays.
  TextField(field.text, field.from_end, 10).paste("b\r\nc\x1b[A\x7f\xc2\x85\xff");
  EXPECT_EQ(marked(field), "abc[A|z");
  const auto upper = [](char32_t c) { return c == U'ß' ? std::string("SS") : KeyEvent::character(c).utf8(); };
  Field symbol;
  // The unary plus turns the captureless lambda into a plain function pointer. Each ß becomes the
  // two bytes "SS", so two of them fill the limit of 4.
  TextField(symbol.text, symbol.from_end, 4, +upper).paste("ßßx");
  EXPECT_EQ(marked(symbol), "SSSS|");  // x no longer fits
}

TEST(TextField, ACursorOutsideTheTextOrInsideACharacterIsPutRight) {
  std::string text = "aé";
  // "aé" has 3 bytes, so this points at byte 2, the second half of é; cursor_of moves back to byte
  // 1, where é begins.
  std::size_t from_end = 1;  // inside é
  EXPECT_EQ(TextField::cursor_of(text, from_end), 1u);
  EXPECT_EQ(characters_after_cursor(text, from_end), 1u);
  // More than the text holds counts as the start, so x lands before a, and the corrected 3 is
  // written back to from_end.
  from_end = 99;
  TextField(text, from_end, 10).edit(ch(U'x'));
  EXPECT_EQ(text, "xaé");
  EXPECT_EQ(from_end, 3u);
}

TEST(TextField, ViewKeepsTheCursorInSight) {
  struct Case {
    const char* shown;
    std::size_t after;  // characters after the cursor
    std::size_t columns;
    const char* before;
    const char* at;
    const char* rest;
  };
  const Case cases[] = {
      {"abc", 0, 10, "abc", "", ""},  // the mark after the text takes a column
      {"abc", 1, 10, "ab", "c", ""},    {"abc", 3, 10, "", "a", "bc"},
      {"abcdef", 0, 4, "def", "", ""},                                  // the end in view with the mark
      {"abcdef", 6, 4, "", "a", "bcd"},                                 // from the start, cut at the right
      {"abcdef", 2, 4, "bcd", "e", ""}, {"a世b", 1, 3, "世", "b", ""},  // a wide character takes two columns
      {"", 0, 5, "", "", ""},
  };
  for (const Case& c : cases) {
    // c.after is a count of characters, while view.after is the text shown behind the cursor's
    // character, hence its comparison with c.rest.
    const FieldView view = field_view(c.shown, c.after, c.columns);
    EXPECT_EQ(view.before, c.before) << c.shown << " " << c.after;
    EXPECT_EQ(view.at, c.at) << c.shown << " " << c.after;
    EXPECT_EQ(view.after, c.rest) << c.shown << " " << c.after;
  }
}

}  // namespace
}  // namespace depthwarden::tui
