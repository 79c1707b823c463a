/*
 * Pins down how text lands in a grid of terminal cells, and how an area is split into rectangles.
 * Most buffer tests draw with set_string into a small Buffer, then compare line_text, a cell's
 * style or the returned end column with literal values. The diff tests fill two buffers and read
 * the CellChange list that a redraw would need. Width rules link the parts: display_width, the
 * shortening helpers and set_string have to agree on how many columns a character takes, or
 * layouts computed from text would not match what is drawn.
 */
#include "term/buffer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace depthwarden::term {
namespace {

// max_x is an exclusive column, and the result is the column after the last one drawn, so calls
// can be chained. With "a世" and limit 2, a takes column 0 and 世 would need columns 1 and 2, so
// drawing stops and returns 1. A start beyond the edge draws nothing and comes back unchanged, as
// 9 does here.
TEST(Buffer, SetStringClipsAtTheLimitAndTheEdge) {
  struct Case {
    const char* name;
    int x;
    const char* text;
    int max_x;
    const char* expected_line;
    int expected_end;
  };
  const Case cases[] = {
      {"fits", 1, "abc", 8, " abc    ", 4},
      {"cut at limit", 0, "abcdef", 3, "abc     ", 3},
      {"cut at edge", 5, "abcdef", 100, "     abc", 8},
      {"wide fits", 0, "世界", 8, "世界    ", 4},
      {"wide char never split", 0, "a世", 2, "a       ", 1},
      {"control and invalid bytes", 0, "a\x1b[31m\xff", 8, "a\xEF\xBF\xBD[31m\xEF\xBF\xBD ", 7},
      {"combining mark joins its base", 0, "e\xCC\x81x", 8, "e\xCC\x81x      ", 2},
      // Bidirectional controls (RLO, LRI, RLM, ALM) cannot reorder the screen.
      {"bidi controls", 0,
       "\xE2\x80\xAE"
       "a\xE2\x81\xA6\xE2\x80\x8F\xD8\x9C",
       8,
       "\xEF\xBF\xBD"
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD   ",
       5},
      {"outside the buffer", 9, "abc", 20, "        ", 9},
  };
  for (const Case& c : cases) {
    // Eight columns in one row, so a limit of 100 is cut by the buffer's own edge. The ESC byte
    // and the invalid byte each become one U+FFFD, which is why that case ends at 1 + 1 + 4 + 1 =
    // 7.
    Buffer buffer(Rect{0, 0, 8, 1});
    EXPECT_EQ(buffer.set_string(c.x, 0, c.text, Style{}, c.max_x), c.expected_end) << c.name;
    EXPECT_EQ(buffer.line_text(0), c.expected_line) << c.name;
  }
}

TEST(Buffer, AsciiModeDrawsStandInsThatKeepTheLayout) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected_line;
    int expected_end;
  };
  const Case cases[] = {
      {"borders", "┌─┐│└┘┼═║", "+-+|+++-|  ", 9},
      {"size bars", "██▌ok", "###ok      ", 5},
      {"braille: upper, lower, both, none", "⠁⣀⣿⠀⠛", "'.: '      ", 5},
      {"signs", "⚠▲1▼2■⏵⏸4×…", "!^1v2#>=4x~", 11},
      {"order flow's signs: the point of control, the delta", "15K◆ Δ +2", "15K* D +2  ", 9},
      {"letters outside ASCII", "Société", "Soci?t?    ", 7},
      {"a wide character keeps its two columns", "a世b", "a??b       ", 4},
      {"combining marks are left out", "e\xCC\x81x", "ex         ", 2},
      {"control characters and invalid bytes", "a\x1b\xff", "a??        ", 3},
      {"ASCII as it is", "Pressure: 1.00", "Pressure: 1", 11},
  };
  for (const Case& c : cases) {
    Buffer buffer(Rect{0, 0, 11, 1});
    buffer.set_ascii(true);
    // No limit is passed, so the buffer's width is the limit: the 14 characters of "Pressure:
    // 1.00" stop at column 11.
    EXPECT_EQ(buffer.set_string(0, 0, c.text, Style{}), c.expected_end) << c.name;
    EXPECT_EQ(buffer.line_text(0), c.expected_line) << c.name;
  }

  Buffer buffer(Rect{0, 0, 3, 1});
  buffer.set_ascii(true);
  buffer.resize(Rect{0, 0, 4, 1});
  buffer.reset();
  buffer.set_symbol(0, 0, "⡇", Style{});
  buffer.set_symbol(1, 0, "│", Style{});
  EXPECT_EQ(buffer.line_text(0), ":|  ") << "resize and reset keep the mode; symbols have stand-ins too";
  EXPECT_TRUE(buffer.ascii());
}

// One column goes to the ellipsis and the rest is shared, the beginning getting the odd one. Width
// 10 leaves 9: five columns in front, four behind. Width 2 leaves one, which goes to the front.
TEST(ShortenMiddle, KeepsTheBeginningAndTheEnd) {
  struct Case {
    const char* text;
    std::size_t width;
    const char* expected;
  };
  const Case cases[] = {
      {"Connection refused", 18, "Connection refused"},
      {"Connection refused", 10, "Conne…used"},
      {"Connection refused", 11, "Conne…fused"},
      {"Connection refused", 2, "C…"},
      {"Connection refused", 1, "…"},
      {"Connection refused", 0, ""},
      {"株式会社テスト", 6, "株…ト"},                 // wide characters are never split
      {"e\xCC\x81tude finale", 6, "e\xCC\x81tu…le"},  // a mark stays with its letter
  };
  for (const Case& c : cases) {
    const std::string shortened = shorten_middle(c.text, c.width);
    EXPECT_EQ(shortened, c.expected) << c.text << " in " << c.width;
    // At most, not exactly: for the wide text in 6 columns the front share is 3, but 株 fills two
    // and the next character does not fit, so the result is 2 + 1 + 2 = 5 columns wide.
    EXPECT_LE(display_width(shortened), c.width) << c.text << " in " << c.width;
  }
}

// Unlike shorten_middle, no ellipsis marks the cut. Four wide characters in 5 columns keep two,
// since a third would need column 6; a combining mark adds no width and stays with its letter even
// at width 1.
TEST(CutToWidth, KeepsTheBeginningInWholeCharacters) {
  struct Case {
    const char* text;
    std::size_t width;
    const char* expected;
  };
  const Case cases[] = {
      {"09:30:01.250", 8, "09:30:01"}, {"09:30", 8, "09:30"},           {"", 3, ""},
      {"株式会社", 5, "株式"},         {"e\xCC\x81te", 1, "e\xCC\x81"}, {"abc", 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cut_to_width(c.text, c.width), c.expected) << c.text << " in " << c.width;
}

TEST(Buffer, OverwritingHalfOfAWideCharacterBlanksTheOtherHalf) {
  Buffer buffer(Rect{0, 0, 6, 1});
  buffer.set_string(0, 0, "世界", fg(Color::Red));
  // 世 holds columns 0 and 1. Writing x into column 1 leaves half a character in column 0, which
  // must turn into a space because a terminal cannot show half a glyph.
  buffer.set_string(1, 0, "x", Style{});  // right half of 世
  EXPECT_EQ(buffer.line_text(0), " x界  ");
  buffer.set_string(2, 0, "ab", Style{});  // left half of 界
  EXPECT_EQ(buffer.line_text(0), " xab  ");
  // line_text gives no text for a continuation cell, so a flag left over from 界 would hide the b
  // written here.
  EXPECT_FALSE(buffer.at(3, 0).is_continuation());
}

TEST(Buffer, WidthOfText) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("世界"), 4u);
  EXPECT_EQ(display_width("⚠▲█─"), 4u);
  EXPECT_EQ(display_width("e\xCC\x81"), 1u);
  // A control character and an invalid byte count one column each, matching the single replacement
  // character that set_string draws for them.
  EXPECT_EQ(display_width("\x01\xff"), 2u);
}

TEST(Buffer, DiffListsOnlyChangedCells) {
  Buffer previous(Rect{0, 0, 10, 3});
  Buffer next(Rect{0, 0, 10, 3});
  previous.set_string(0, 0, "same text", Style{});
  next.set_string(0, 0, "same text", Style{});
  std::vector<CellChange> changes;
  diff(previous, next, changes);
  EXPECT_TRUE(changes.empty());

  next.set_string(5, 0, "T", Style{});           // text
  next.set_string(0, 1, " ", fg(Color::Green));  // style only
  next.set_string(0, 2, "世", Style{});          // wide: its continuation is not listed
  diff(previous, next, changes);
  // The changes come in row order, and each carries the new cell. The wide character fills two
  // cells of row 2 but gives one entry, because printing it covers both columns.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].x, 5);
  EXPECT_EQ(changes[0].cell->text(), "T");
  EXPECT_EQ(changes[1].y, 1);
  EXPECT_EQ(changes[1].cell->style(), fg(Color::Green));
  EXPECT_EQ(changes[2].cell->text(), "世");

  changes.clear();
  diff(Buffer(Rect{0, 0, 9, 3}), next, changes);  // a resize repaints every cell
  // All 30 cells of the 10 x 3 buffer count as changed when the sizes differ, less the
  // continuation of 世, which is left out here too.
  EXPECT_EQ(changes.size(), 29u);
}

// Each colour is the terminal's own until set, so palette entry 0 (black) is a colour of its own; a
// change of background alone is a change of the cell.
TEST(Style, ColoursStandApartFromTheDefaultAndFromEachOther) {
  EXPECT_NE(fg(Color::Black), Style{});
  EXPECT_NE(bg(Color::Black), Style{});
  EXPECT_NE(fg(Color::Red), bg(Color::Red));
  EXPECT_EQ(Style{}.fg(), std::nullopt);
  EXPECT_EQ(Style{}.bg(), std::nullopt);
  const Style ramp = fg(palette(196)).with_bg(palette(236)).with_bold();
  EXPECT_EQ(ramp.fg(), palette(196));
  EXPECT_EQ(ramp.bg(), palette(236));
  EXPECT_TRUE(ramp.bold());
  // Bold is set, not toggled, so asking for it twice gives an equal style.
  EXPECT_EQ(fg(Color::Red).with_bold(), fg(Color::Red).with_bold().with_bold());

  Buffer previous(Rect{0, 0, 3, 1}), next(Rect{0, 0, 3, 1});
  previous.set_string(0, 0, "abc", fg(Color::Green));
  next.set_string(0, 0, "abc", fg(Color::Green));
  // Redraws b with the same letter and foreground, so the background is the only difference diff
  // can find.
  next.set_string(1, 0, "b", fg(Color::Green).with_bg(palette(17)));
  std::vector<CellChange> changes;
  diff(previous, next, changes);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].cell->style().bg(), palette(17));
}

// A cell's text may fill all of its bytes: a letter and six two-byte marks; a seventh has no room.
TEST(Buffer, ACellHoldsThirteenBytesOfText) {
  const std::string six_marks = "e\xCC\x81\xCC\x82\xCC\x83\xCC\x84\xCC\x85\xCC\x86";
  Buffer buffer(Rect{0, 0, 2, 1});
  buffer.set_string(0, 0, six_marks + "\xCC\x87x", Style{});
  EXPECT_EQ(buffer.at(0, 0).text(), six_marks);
  // The mark that does not fit is dropped without taking a column of its own, so x still lands in
  // column 1.
  EXPECT_EQ(buffer.at(1, 0).text(), "x");
}

// The first part's width is rounded to the nearest column and the second takes what is left, so no
// column is lost: 65 % of 81 is 52.65, giving 53 and 28. A width of 1 goes wholly to the first
// part.
TEST(Layout, PercentageSplitsCoverTheWholeArea) {
  struct Case {
    std::uint16_t width;
    std::uint16_t left;
  };
  for (const Case c : {Case{200, 130}, Case{81, 53}, Case{1, 1}, Case{0, 0}, Case{3, 2}}) {
    const auto parts = split_columns(Rect{2, 1, c.width, 5}, {65, 35});
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], (Rect{2, 1, c.left, 5})) << c.width;
    EXPECT_EQ(parts[1], (Rect{static_cast<std::uint16_t>(2 + c.left), 1,
                              static_cast<std::uint16_t>(c.width - c.left), 5}))
        << c.width;
  }
  const auto halves = split_rows(Rect{0, 3, 10, 23}, {50, 50});
  // Half of 23 rows is 11.5, rounded up to 12; the second half starts at row 3 + 12 = 15 with the
  // remaining 11.
  EXPECT_EQ(halves[0], (Rect{0, 3, 10, 12}));
  EXPECT_EQ(halves[1], (Rect{0, 15, 10, 11}));
}

// The panel list's split: heights in proportion to the weights of the panels that are on.
TEST(Layout, WeightSplitsMatchThePercentagesAndGiveOnePartTheWhole) {
  const Rect area{0, 3, 10, 23};
  const std::vector<unsigned> halves{50, 50}, alone{50}, thirds{1, 2}, none{};
  EXPECT_EQ(split_rows_by_weight(area, halves), split_rows(area, {50, 50}));
  EXPECT_EQ(split_rows_by_weight(area, alone), std::vector<Rect>{area});
  // Weights count against their own sum, not 100: a third of 23 is 7.67, rounded to 8, and the
  // other 15 rows start at 3 + 8 = 11.
  EXPECT_EQ(split_rows_by_weight(area, thirds), (std::vector<Rect>{{0, 3, 10, 8}, {0, 11, 10, 15}}));
  EXPECT_TRUE(split_rows_by_weight(area, none).empty());
}

TEST(Layout, IntersectionAndShrink) {
  EXPECT_EQ((Rect{0, 0, 10, 10}.intersection(Rect{5, 5, 10, 10})), (Rect{5, 5, 5, 5}));
  EXPECT_TRUE((Rect{0, 0, 3, 3}.intersection(Rect{5, 5, 2, 2})).empty());
  EXPECT_EQ((Rect{1, 1, 4, 3}.shrink(1)), (Rect{2, 2, 2, 1}));
  // Taking one column off both sides of a width of 2 leaves nothing, and the result has to be
  // empty rather than wrap below zero.
  EXPECT_TRUE((Rect{1, 1, 2, 5}.shrink(1)).empty());
}

}  // namespace
}  // namespace depthwarden::term
