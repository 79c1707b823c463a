/*
 * Checks how many leading bytes of a text are valid UTF-8, and that the whole text counts as valid
 * exactly when that number equals its length.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace depthwarden::utf8 {
namespace {

// Where the first bad sequence starts, also behind and inside the eight-byte ASCII steps.
TEST(Utf8, ValidPrefixEndsWhereTheFirstBadSequenceStarts) {
  // Nineteen bytes make two steps of eight and a remainder of three.
  const std::string ascii(19, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::size_t valid;
  };
  // A sequence cut short counts from its first byte, so two stray bytes after 19 letters still
  // give 19.
  const Case cases[] = {
      {"empty", "", 0},
      {"ASCII", ascii, 19},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 9},
      {"highest code point", "\xf4\x8f\xbf\xbf", 4},
      {"after ASCII steps", ascii + "\xff" + ascii, 19},
      {"inside an ASCII step", "abc\x80" + ascii, 3},
      {"after a sequence inside a step", "ab\u00e9cd\xfe" + ascii, 6},
      {"cut short at the end", ascii + "\xe2\x82", 19},
      {"bad continuation", "a\xe2\x28\xa1", 1},
      {"overlong", "\xc0\xaf", 0},
      {"overlong three bytes", "x\xe0\x80\xaf", 1},
      {"surrogate", "a\xed\xa0\x80", 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_prefix(c.text), c.valid) << c.name;
    EXPECT_EQ(is_valid(c.text), c.valid == c.text.size()) << c.name;
  }
}

}  // namespace
}  // namespace depthwarden::utf8
