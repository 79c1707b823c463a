#pragma once
// The one editing model of the UI's text fields, the symbol box and every settings field: a line of
// UTF-8 text of at most a number of bytes, with a cursor, edited as in a shell. The field's data stays
// in its input mode (its text, and its cursor counted in bytes from the end, so that 0 is the end and a
// text set from outside has its cursor there); a TextField edits them in place.
//
// Keys: characters are inserted at the cursor; ←/→ move over one character, Home/End and Ctrl+a/Ctrl+e
// to the ends; Backspace and Delete remove the character before and at the cursor; Ctrl+u removes
// everything before the cursor (all of it with the cursor at the end), Ctrl+w the word before it. No
// other Ctrl or Alt key, and no key without a character, is ever text: those do nothing.

#include <cstddef>
#include <string>
#include <string_view>

#include "term/event.hpp"

namespace depthwarden::tui {

class TextField {
 public:
  // What a typed or pasted character becomes in the field (the symbol box upper-cases it); null: itself.
  using Transform = std::string (*)(char32_t);

  TextField(std::string& text, std::size_t& from_end, std::size_t limit, Transform transform = nullptr);

  // One key, as the comment above says.
  void edit(const term::KeyEvent& key);
  // Inserts a character at the cursor when all of it fits the limit.
  void type(char32_t c);
  // Inserts pasted text as typed characters, without line breaks and other control characters (C0, DEL,
  // C1) and without bytes that are not UTF-8.
  void paste(std::string_view text);

  // The cursor as a byte offset from the start, at a character boundary.
  std::size_t cursor() const;
  // The same for a field's data: a cursor past the start, or inside a character, goes to the start of
  // that character.
  static std::size_t cursor_of(std::string_view text, std::size_t from_end);

 private:
  void place(std::size_t at);
  void erase(std::size_t from, std::size_t to);
  std::size_t previous(std::size_t at) const;
  std::size_t next(std::size_t at) const;
  std::size_t word_start(std::size_t at) const;

  std::string& text_;
  std::size_t& from_end_;
  std::size_t limit_;
  Transform transform_;
};

// How a field is drawn in `columns` columns: what comes before the cursor, the character at it (empty
// at the end of the text, where a mark stands for the cursor and takes a column) and what comes after,
// cut so that the cursor is always in view. `shown` is the text as the field shows it (the API key
// masked) and `characters_after` the number of its characters after the cursor.
struct FieldView {
  std::string before, at, after;
};
FieldView field_view(std::string_view shown, std::size_t characters_after, std::size_t columns);

// The number of UTF-8 characters in text (one per lead byte).
std::size_t character_count(std::string_view text);
// The number of characters after the cursor of a field's data, as its TextField places the cursor.
std::size_t characters_after_cursor(std::string_view text, std::size_t from_end);

}  // namespace depthwarden::tui
