/*
 * Edits one line of UTF-8 text in place and cuts it to the part that fits on the screen. The
 * cursor is stored as a byte distance from the end, so an edit first turns it into an offset from
 * the start, changes the text, then stores the new distance through place(). Keys arrive by edit()
 * and pasted text by paste(); both insert through type(), which applies the transform and the
 * limit.
 */
#include "tui/text_field.hpp"

#include <unistr.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "term/buffer.hpp"

namespace depthwarden::tui {

namespace {

// Bytes of the form 10xxxxxx continue a character: in "é" (C3 A9) this is false for C3 and true
// for A9.
bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

bool is_blank(char byte) {
  return byte == ' ' || byte == '\t';
}

}  // namespace

std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

TextField::TextField(std::string& text, std::size_t& from_end, std::size_t limit, Transform transform)
    : text_(text), from_end_(from_end), limit_(limit), transform_(transform) {
  place(cursor());  // a cursor past the start, or inside a character, is put right
}

std::size_t TextField::cursor_of(std::string_view text, std::size_t from_end) {
  // The clamp keeps the subtraction from wrapping when from_end exceeds the size. For "é" with
  // from_end 1 the offset is 1, inside the character, so the loop steps back to 0.
  std::size_t at = text.size() - std::min(from_end, text.size());
  while (at > 0 && at < text.size() && is_continuation(text[at])) --at;
  return at;
}

std::size_t TextField::cursor() const {
  return cursor_of(text_, from_end_);
}

// from_end counts bytes but field_view needs characters, which still match when the text is shown
// masked: "aé" with from_end 2 has one character after the cursor.
std::size_t characters_after_cursor(std::string_view text, std::size_t from_end) {
  return character_count(text.substr(TextField::cursor_of(text, from_end)));
}

void TextField::place(std::size_t at) {
  from_end_ = text_.size() - at;
}

std::size_t TextField::previous(std::size_t at) const {
  if (at == 0) return 0;
  do --at;
  while (at > 0 && is_continuation(text_[at]));
  return at;
}

std::size_t TextField::next(std::size_t at) const {
  if (at >= text_.size()) return text_.size();
  do ++at;
  while (at < text_.size() && is_continuation(text_[at]));
  return at;
}

// The start of the word before `at`, as a shell's Ctrl+w finds it: blanks, then what is not blank.
std::size_t TextField::word_start(std::size_t at) const {
  while (at > 0 && is_blank(text_[at - 1])) --at;
  while (at > 0 && !is_blank(text_[at - 1])) --at;
  return at;
}

// place() must follow the erasure, since it measures from the new size. An empty range changes
// nothing, as for Backspace at the start.
void TextField::erase(std::size_t from, std::size_t to) {
  text_.erase(from, to - from);
  place(from);
}

void TextField::type(char32_t c) {
  const std::string piece = transform_ != nullptr ? transform_(c) : term::KeyEvent::character(c).utf8();
  // The limit counts the bytes of the transformed piece, which goes in whole or not at all: with a
  // limit of 4, "abc" refuses the two bytes of "é".
  if (piece.empty() || text_.size() + piece.size() > limit_) return;
  const std::size_t at = cursor();
  text_.insert(at, piece);
  place(at + piece.size());
}

void TextField::paste(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    ucs4_t c = 0;
    const int length = u8_mbtoucr(&c, bytes + at, text.size() - at);
    if (length < 0) {  // not UTF-8: drop the byte
      ++at;
      continue;
    }
    at += static_cast<std::size_t>(length);
    // Tested on the decoded character, not on bytes, because 0x80 to 0x9F also occur as
    // continuation bytes of ordinary text.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    type(static_cast<char32_t>(c));
  }
}

void TextField::edit(const term::KeyEvent& key) {
  using term::KeyCode;
  const std::size_t at = cursor();
  switch (key.code) {
    case KeyCode::Char:
      if (key.modifiers == term::k_no_modifier || key.modifiers == term::k_shift) {
        type(key.ch);
      } else if (key.modifiers == term::k_ctrl) {
        if (key.ch == U'a') place(0);
        if (key.ch == U'e') place(text_.size());
        if (key.ch == U'u') erase(0, at);
        if (key.ch == U'w') erase(word_start(at), at);
      }
      break;  // Alt+key, and every other Ctrl+key, is no text
    case KeyCode::Backspace:
      erase(previous(at), at);
      break;
    case KeyCode::Delete:
      erase(at, next(at));
      break;
    case KeyCode::Left:
      place(previous(at));
      break;
    case KeyCode::Right:
      place(next(at));
      break;
    case KeyCode::Home:
      place(0);
      break;
    case KeyCode::End:
      place(text_.size());
      break;
    default:
      break;
  }
}

// Room goes first to the cursor, then to the text before it, then to what follows. "abcdef" in 4
// columns shows "def" and the mark with the cursor at the end, and "abcd" with it at the start.
FieldView field_view(std::string_view shown, std::size_t characters_after, std::size_t columns) {
  struct Character {
    std::string_view bytes;
    std::size_t width;
  };
  std::vector<Character> characters;
  for (std::size_t at = 0; at < shown.size();) {
    std::size_t end = at + 1;
    while (end < shown.size() && is_continuation(shown[end])) ++end;
    const std::string_view bytes = shown.substr(at, end - at);
    characters.push_back({bytes, term::display_width(bytes)});
    at = end;
  }
  const std::size_t cursor = characters.size() - std::min(characters_after, characters.size());
  const std::size_t cursor_width = cursor < characters.size() ? characters[cursor].width : 1;
  // From the cursor back as far as fits, then on after it.
  std::size_t first = cursor, used = cursor_width;
  while (first > 0 && used + characters[first - 1].width <= columns) used += characters[--first].width;
  // With the cursor at the end this is one past the size, hence the min() in the last loop.
  std::size_t last = cursor + 1;
  while (last < characters.size() && used + characters[last].width <= columns)
    used += characters[last++].width;
  FieldView view;
  for (std::size_t i = first; i < cursor; ++i) view.before += characters[i].bytes;
  if (cursor < characters.size()) view.at = characters[cursor].bytes;
  for (std::size_t i = cursor + 1; i < std::min(last, characters.size()); ++i)
    view.after += characters[i].bytes;
  return view;
}

}  // namespace depthwarden::tui
