/*
 * Draws overlays into in-memory cell buffers and checks the text and style of the resulting cells.
 * A test builds a mode value for the help, settings, symbol or time box, hands it to
 * render_overlay with the buffer's area, then reads cells back by column and row. The key help's
 * box is found by searching for its corner characters, so its tests do not depend on an exact
 * size. The other boxes are read at fixed coordinates, which hold because their buffers are small
 * enough for the box to start at column 0, row 0.
 */
#include "tui/overlays.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame_fixture.hpp"
#include "tui/key_table.hpp"
#include "tui/theme.hpp"

namespace depthwarden::tui {
namespace {

using testing::cells_text;
namespace th = theme;

TEST(Overlay, PlacementCentredAndCutToTheScreen) {
  struct Case {
    term::Rect screen;
    std::uint16_t w, h;
    term::Rect expected;
  };
  // Spare space is halved and rounded down: 36x17 on 100x40 gives x = (100 - 36) / 2 = 32 and y =
  // (40 - 17) / 2 = 11. A side larger than the screen is cut to it and starts at 0, as with width
  // 36 on 30 columns, and an empty screen gives an empty box.
  const Case cases[] = {
      {{0, 0, 100, 40}, 36, 17, {32, 11, 36, 17}}, {{0, 0, 30, 40}, 36, 17, {0, 11, 30, 17}},
      {{0, 0, 80, 10}, 64, 17, {8, 0, 64, 10}},    {{0, 0, 35, 4}, 34, 3, {0, 0, 34, 3}},
      {{0, 0, 0, 0}, 34, 3, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(centered_box(c.screen, c.w, c.h), c.expected);
}

// Where the key help's box is on the buffer: its top-left corner and its size.
term::Rect help_box(const term::Buffer& buffer) {
  const term::Rect area = buffer.area();
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      // The scan runs row by row and takes the first top-left corner it meets, so the buffer must
      // hold no other box above or to the left of the help.
      if (buffer.at(x, y).text() != "┌") continue;
      // Both searches stop at the buffer's edge if the corner is not there, and the size then
      // reaches one cell past it. On 24 rows a missing bottom border gives y + height = 25, which
      // is what the `<= 24` check in HelpLines catches.
      int right = x + 1, bottom = y + 1;
      while (right < area.width && buffer.at(right, y).text() != "┐") ++right;
      while (bottom < area.height && buffer.at(x, bottom).text() != "└") ++bottom;
      return term::Rect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                        static_cast<std::uint16_t>(right - x + 1),
                        static_cast<std::uint16_t>(bottom - y + 1)};
    }
  }
  // With no box drawn the size is 0x0; help_rows then returns no rows, and the ASSERTs on height
  // or row count end the test before anything is indexed.
  return {};
}

// The text inside the box's borders, row by row.
std::vector<std::string> help_rows(const term::Buffer& buffer, term::Rect box) {
  std::vector<std::string> rows;
  // Starting at box.y + 1 and stopping before the last row leaves out both borders, so a box 17
  // high yields 15 rows.
  for (int y = box.y + 1; y + 1 < box.y + box.height; ++y)
    rows.push_back(cells_text(buffer, box.x + 1, y, box.width - 2));
  return rows;
}

TEST(Overlay, NormalDrawsNothingAndBoxesClearWhatIsBelow) {
  term::Buffer buffer(term::Rect{0, 0, 100, 40});
  // A full screen of red x makes any cell the box fails to clear show up in the comparisons below.
  for (int y = 0; y < 40; ++y) buffer.set_string(0, y, std::string(100, 'x'), th::k_red);
  const term::Buffer before = buffer;
  render_overlay(NormalMode{}, buffer.area(), buffer);
  EXPECT_EQ(buffer.lines(), before.lines());

  render_overlay(HelpMode{}, buffer.area(), buffer);
  const term::Rect box = help_box(buffer);
  ASSERT_GT(box.height, 3);
  EXPECT_GE(box.width, 36);
  EXPECT_EQ(box.x, (100 - box.width) / 2) << "centred";
  // Reading from one column left of the box shows that the x beside the border survives; the
  // bottom border is checked the same way on its right.
  EXPECT_EQ(cells_text(buffer, box.x - 1, box.y, 2), "x┌");
  EXPECT_EQ(cells_text(buffer, box.x, box.y, 14), "┌ Keybindings ");
  EXPECT_EQ(buffer.at(box.x, box.y).style(), th::k_cyan);
  EXPECT_EQ(buffer.at(box.x + 1, box.y).style(), th::k_cyan.with_bold());
  // Cleared, not showing the panels.
  const int inner = box.width - 2;
  EXPECT_EQ(cells_text(buffer, box.x + 1, box.y + 1, inner), std::string(inner, ' '));
  EXPECT_EQ(buffer.at(box.x + 8, box.y + 1).style(), th::k_plain);
  std::string rule;
  // The rule character takes several bytes in UTF-8, so it is appended once per column instead of
  // using the string constructor that repeats a single char.
  for (int i = 0; i < inner; ++i) rule += "─";
  EXPECT_EQ(cells_text(buffer, box.x, box.y + box.height - 1, inner + 3), "└" + rule + "┘x");
}

// Every row that works in the run, in the table's order, keys in cyan and words in white; the closing
// lines; on a screen too low for one column, two side by side within 80 columns and the screen's height.
TEST(Overlay, HelpLines) {
  for (const bool replaying : {false, true}) {
    std::vector<std::string> expected;
    // The expected rows come from the key table itself, so a new binding is covered without an
    // edit here; the literal rows checked further down are not derived from it.
    for (const KeyBinding& binding : key_bindings()) {
      if (binding.works(replaying)) expected.push_back(std::string(binding.help));
    }
    // Matches the expected texts as a subsequence: rows with other content are skipped, and one
    // row can advance the match by one binding at most. That suits the single-column layout, not
    // the split one.
    const auto in_order = [&](const std::vector<std::string>& rows) {
      std::size_t next = 0;
      for (const std::string& row : rows) {
        if (next < expected.size() && row.find(expected[next]) != std::string::npos) ++next;
      }
      return next == expected.size();
    };
    SCOPED_TRACE(replaying ? "replay" : "live");
    term::Buffer tall(term::Rect{0, 0, 60, 60});
    render_overlay(HelpMode{}, tall.area(), tall, replaying);
    const term::Rect box = help_box(tall);
    const auto rows = help_rows(tall, box);
    // The count must be strictly greater because the box also holds a blank first row and the
    // closing lines.
    ASSERT_GT(rows.size(), expected.size());
    const std::size_t inner = box.width - 2u;
    EXPECT_EQ(rows.front(), std::string(inner, ' '));
    // Pads by display width, not bytes, since an arrow is several bytes but one column. The text
    // must not be wider than the box, as the subtraction is unsigned and would wrap.
    const auto padded = [&](std::string text) {
      return text + std::string(inner - term::display_width(text), ' ');
    };
    EXPECT_EQ(rows[1], padded(replaying ? "  space   Pause / resume" : "  /  s    Change symbol"));
    EXPECT_TRUE(in_order(rows));
    // rows[1] lies at box.y + 2. Column box.x + 3 is the first key character after two blanks, and
    // box.x + 12 falls inside the words, which start at box.x + 11.
    EXPECT_EQ(tall.at(box.x + 3, box.y + 2).style(), th::k_cyan);
    EXPECT_EQ(tall.at(box.x + 12, box.y + 2).style(), th::k_white);
    // A row of a Ctrl key alone names it.
    EXPECT_NE(std::find(rows.begin(), rows.end(), padded("  Ctrl+z  Suspend (fg resumes)")), rows.end());
    EXPECT_EQ(rows[rows.size() - 2], padded("    Press any key to close"));
    if (replaying) {
      // An arrow takes one column; the replay's own `/` (its sections) is not among the keys that are off.
      EXPECT_NE(std::find(rows.begin(), rows.end(), padded("  ←  →    Back / forward 10 s")), rows.end());
      EXPECT_NE(std::find(rows.begin(), rows.end(), padded("  Shift+←  Shift+→ Back / forward 1 minute")),
                rows.end());
      EXPECT_EQ(rows[rows.size() - 3], padded("    s, o, r and b are off in a replay"));
    }

    term::Buffer low(term::Rect{0, 0, 80, 24});
    render_overlay(HelpMode{}, low.area(), low, replaying);
    const term::Rect split = help_box(low);
    const auto split_rows = help_rows(low, split);
    EXPECT_LE(split.width, 80);
    EXPECT_EQ(split.y + split.height <= 24, true) << "the closing border is on the screen";
    EXPECT_EQ(split_rows[split_rows.size() - 2].substr(0, 30), "    Press any key to close    ");
    // Two bindings can share a row here, so each text is looked for in any row and the order is
    // not checked.
    for (const std::string& help : expected) {
      const bool found = std::any_of(split_rows.begin(), split_rows.end(), [&](const std::string& row) {
        return row.find(help) != std::string::npos;
      });
      EXPECT_TRUE(found) << help;
    }
  }
}

// The value part (after the 13-column label) of a settings line, and its colour.
struct FieldView {
  std::string text;
  term::Style style;
};

// Draws the form afresh and reads one line of it. Line n is buffer row n + 1 because of the top
// border, and values start at column 14, after the border and the 13 label columns.
FieldView field_view(const SettingsMode& form, int line) {
  term::Buffer buffer(term::Rect{0, 0, 64, 17});
  render_overlay(form, buffer.area(), buffer);
  std::string text = cells_text(buffer, 14, line + 1, 40);
  // For a blank value find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole text is
  // erased and the result is empty.
  text.erase(text.find_last_not_of(' ') + 1);
  return {text, buffer.at(14, line + 1).style()};
}

TEST(Overlay, SettingsFormFocusMarkAndMaskedKey) {
  SettingsMode form{{"ws", "wss://relay.example/api/ws/l2", "", "127.0.0.1", "7497", "secret12"},
                    config::setting_index(config::SettingField::Host)};
  // Lines of the form (0-based inside the box): 1 Protocol, 2 Remote, 3 QUIC, 5 Host, 6 Port, 8 Key.
  EXPECT_EQ(field_view(form, 5).text, "127.0.0.1_");
  EXPECT_EQ(field_view(form, 5).style, th::k_yellow);
  EXPECT_EQ(field_view(form, 6).text, "7497");
  EXPECT_EQ(field_view(form, 6).style, th::k_white);
  EXPECT_EQ(field_view(form, 8).text, "********");
  EXPECT_EQ(field_view(form, 1).text, "ws  (ws/quic/direct)");
  EXPECT_EQ(field_view(form, 3).text, "");  // empty and unfocused: nothing after the label

  form.focus = config::setting_index(config::SettingField::Port);
  EXPECT_EQ(field_view(form, 5).text, "127.0.0.1");
  EXPECT_EQ(field_view(form, 6).text, "7497_");
  EXPECT_EQ(field_view(form, 6).style, th::k_yellow);

  form.focus = config::setting_index(config::SettingField::QuicUrl);
  EXPECT_EQ(field_view(form, 3).text, "_");
  EXPECT_EQ(field_view(form, 3).style, th::k_yellow);

  form.focus = config::setting_index(config::SettingField::ApiKey);
  // The é is two bytes but one character: the mask must show three stars, not four.
  form.fields[config::setting_index(config::SettingField::ApiKey)] = "kéy";
  EXPECT_EQ(field_view(form, 8).text, "***_");
}

TEST(Overlay, SettingsFormShowsTheEndOfALongFocusedFieldAndWhyItDidNotSave) {
  SettingsMode form{{"ws", "", "", "", "70000", ""}, config::setting_index(config::SettingField::Remote)};
  // 61 characters do not fit in the 49 columns after the label: the last 48 and the cursor stay in view.
  const std::string url = "wss://relay.example/" + std::string(36, 'x') + "/tail";
  form.fields[config::setting_index(config::SettingField::Remote)] = url;
  term::Buffer buffer(term::Rect{0, 0, 64, 19});
  render_overlay(form, buffer.area(), buffer);
  // The 48 kept characters and the cursor fill columns 14 to 62, up to the right border at 63.
  EXPECT_EQ(cells_text(buffer, 14, 3, 49), url.substr(url.size() - 48) + "_");

  form.error = "Port must be a number from 0 to 65535";
  buffer.reset();
  // Row 13 is where the form without an error shows its key hints, as SettingsFormLabelsAndFrame
  // checks.
  render_overlay(form, buffer.area(), buffer);
  // Below the last field (the time zone's), in red.
  EXPECT_EQ(cells_text(buffer, 1, 13, 39), "  Port must be a number from 0 to 65535");
  EXPECT_EQ(buffer.at(3, 13).style(), th::k_red);
}

TEST(Overlay, SettingsFormLabelsAndFrame) {
  term::Buffer buffer(term::Rect{0, 0, 64, 19});
  render_overlay(SettingsMode{}, buffer.area(), buffer);
  EXPECT_EQ(cells_text(buffer, 0, 0, 12), "┌ Settings ─");
  EXPECT_EQ(buffer.at(0, 0).style(), th::k_yellow);
  EXPECT_EQ(buffer.at(1, 0).style(), th::k_yellow.with_bold());
  const char* labels[] = {"  Protocol   ",
                          "  Remote URL ",
                          "  QUIC URL   ",
                          "",
                          "  IBKR Host  ",
                          "  IBKR Port  ",
                          "",
                          "  API Key    ",
                          "",
                          "  Time zone  "};
  for (int i = 0; i < 10; ++i) {
    if (*labels[i] == '\0') continue;
    EXPECT_EQ(cells_text(buffer, 1, i + 2, 13), labels[i]);
    EXPECT_EQ(buffer.at(3, i + 2).style(), th::k_gray);
  }
  EXPECT_EQ(cells_text(buffer, 1, 13, 45), "  Tab: next field   Enter: save   Esc: cancel");
  EXPECT_EQ(buffer.at(3, 13).style(), th::k_dark_gray);
  EXPECT_EQ(cells_text(buffer, 14, 2, 21), "_  (ws/quic/direct)  ");
  // Column 16 is a blank between the cursor and the bracket, so the hint's colour covers its
  // leading space too.
  EXPECT_EQ(buffer.at(16, 2).style(), th::k_dark_gray);
}

TEST(Overlay, SymbolBox) {
  term::Buffer buffer(term::Rect{0, 0, 34, 3});
  render_overlay(SymbolInputMode{}, buffer.area(), buffer);
  EXPECT_EQ(buffer.lines(), (std::vector<std::string>{"┌ Change Symbol ─────────────────┐",
                                                      "│ Symbol: _                      │",
                                                      "└────────────────────────────────┘"}));
  EXPECT_EQ(buffer.at(2, 1).style(), th::k_white);
  render_overlay(SymbolInputMode{"MSFT"}, buffer.area(), buffer);
  EXPECT_EQ(buffer.line_text(1), "│ Symbol: MSFT_                  │");
  // A cursor inside the text is the character at it in reverse video, with no mark after the text.
  render_overlay(SymbolInputMode{"MSFT", 2}, buffer.area(), buffer);
  EXPECT_EQ(buffer.line_text(1), "│ Symbol: MSFT                   │");
  EXPECT_EQ(buffer.at(11, 1).style(), th::k_white);
  // The text starts at column 10, so F is at 12; checking 11 and 13 as well shows that the reverse
  // video covers one cell.
  EXPECT_EQ(buffer.at(12, 1).style(), th::k_white.with_reverse());  // F
  EXPECT_EQ(buffer.at(13, 1).style(), th::k_white);
}

// The replay's time box: the field and the form it takes; the reason Enter took none on a line under it.
TEST(Overlay, TimeBox) {
  term::Buffer buffer(term::Rect{0, 0, 46, 4});
  // A cursor value of 0 puts the mark after the last character. Without a reason the box is three
  // rows high and leaves the buffer's fourth row free; the reason below makes it grow to four.
  render_overlay(TimeInputMode{"09:47", 0, ""}, buffer.area(), buffer, true);
  EXPECT_EQ(buffer.line_text(0), "┌ Go to ─────────────────────────────────────┐");
  EXPECT_EQ(buffer.line_text(1), "│ Time: 09:47_ UTC, HH:MM:SS[.mmm]           │");
  EXPECT_EQ(buffer.line_text(2), "└────────────────────────────────────────────┘");
  render_overlay(TimeInputMode{"25:00", 0, "A time is HH:MM:SS or HH:MM:SS.mmm"}, buffer.area(), buffer,
                 true);
  EXPECT_EQ(buffer.line_text(2), "│ A time is HH:MM:SS or HH:MM:SS.mmm         │");
  EXPECT_EQ(buffer.at(3, 2).style(), th::k_red);
  EXPECT_EQ(buffer.line_text(3), "└────────────────────────────────────────────┘");
}

TEST(Overlay, SettingsFieldCursorInTheMiddle) {
  SettingsMode form{{"ws", "", "", "127.0.0.1", "7497", "secret12"},
                    config::setting_index(config::SettingField::Host)};
  // The address has 9 characters, so the cursor is on index 9 - 4 = 5, which is column 14 + 5 =
  // 19.
  form.cursor_from_end = 4;  // before ".0.1"
  term::Buffer buffer(term::Rect{0, 0, 64, 17});
  render_overlay(form, buffer.area(), buffer);
  EXPECT_EQ(cells_text(buffer, 14, 6, 10), "127.0.0.1 ");
  EXPECT_EQ(buffer.at(18, 6).style(), th::k_yellow);
  EXPECT_EQ(buffer.at(19, 6).style(), th::k_yellow.with_reverse());  // the second dot
  EXPECT_EQ(buffer.at(20, 6).style(), th::k_yellow);
  // The masked key keeps its cursor on the same character.
  form.focus = config::setting_index(config::SettingField::ApiKey);
  // 8 is the key's full length, which puts the cursor on the first star, at column 14; the blank
  // after the stars shows that no underscore is added.
  form.cursor_from_end = 8;
  buffer.reset();
  render_overlay(form, buffer.area(), buffer);
  EXPECT_EQ(cells_text(buffer, 14, 9, 9), "******** ");
  EXPECT_EQ(buffer.at(14, 9).style(), th::k_yellow.with_reverse());
}

}  // namespace
}  // namespace depthwarden::tui
