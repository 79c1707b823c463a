#include "tui/overlays.hpp"

#include <gtest/gtest.h>

#include "frame_fixture.hpp"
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
  const Case cases[] = {
      {{0, 0, 100, 40}, 36, 17, {32, 11, 36, 17}}, {{0, 0, 30, 40}, 36, 17, {0, 11, 30, 17}},
      {{0, 0, 80, 10}, 64, 17, {8, 0, 64, 10}},    {{0, 0, 35, 4}, 34, 3, {0, 0, 34, 3}},
      {{0, 0, 0, 0}, 34, 3, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(centered_box(c.screen, c.w, c.h), c.expected);
}

TEST(Overlay, NormalDrawsNothingAndBoxesClearWhatIsBelow) {
  term::Buffer buffer(term::Rect{0, 0, 100, 40});
  for (int y = 0; y < 40; ++y) buffer.set_string(0, y, std::string(100, 'x'), th::k_red);
  const term::Buffer before = buffer;
  render_overlay(NormalMode{}, buffer.area(), buffer);
  EXPECT_EQ(buffer.lines(), before.lines());

  render_overlay(HelpMode{}, buffer.area(), buffer);
  EXPECT_EQ(cells_text(buffer, 31, 11, 2), "x┌");
  EXPECT_EQ(cells_text(buffer, 32, 11, 14), "┌ Keybindings ");
  EXPECT_EQ(buffer.at(32, 11).style(), th::k_cyan);
  EXPECT_EQ(buffer.at(33, 11).style(), th::k_cyan.with_bold());
  EXPECT_EQ(cells_text(buffer, 33, 12, 34), std::string(34, ' '));  // cleared, not showing the panels
  EXPECT_EQ(buffer.at(40, 12).style(), th::k_plain);
  EXPECT_EQ(
      cells_text(buffer, 32, 28, 37), "└" + std::string() + [] {
        std::string rule;
        for (int i = 0; i < 34; ++i) rule += "─";
        return rule;
      }() + "┘x");
}

TEST(Overlay, HelpLines) {
  term::Buffer buffer(term::Rect{0, 0, 36, 19});
  render_overlay(HelpMode{}, buffer.area(), buffer);
  const auto lines = buffer.lines();
  const auto inner = [&](int row) { return cells_text(buffer, 1, row, 34); };
  EXPECT_EQ(inner(1), std::string(34, ' '));
  EXPECT_EQ(inner(2), "  /  s    Change symbol           ");
  EXPECT_EQ(inner(5), "  l       Toggle LULD bands       ");
  EXPECT_EQ(inner(7), "  m       Heatmap / price chart   ");
  EXPECT_EQ(inner(8), "  [  ]    Heatmap time per column ");
  EXPECT_EQ(inner(11), "  q       Quit                    ");
  // A row of a Ctrl key alone names it.
  EXPECT_EQ(inner(12), "  Ctrl+z  Suspend (fg resumes)    ");
  EXPECT_EQ(inner(13), "  b       Mark (while recording)  ");
  EXPECT_EQ(inner(15), "    Press any key to close        ");
  EXPECT_EQ(buffer.at(3, 2).style(), th::k_cyan);
  EXPECT_EQ(buffer.at(12, 2).style(), th::k_white);
  EXPECT_EQ(buffer.at(6, 15).style(), th::k_gray);
  // A replay's help has the most rows (its seek keys make its box wider and taller): they all fit, an
  // arrow taking one column, its closing line included. Its own `/` (the sections) is not among the keys
  // that are off.
  term::Buffer replay(term::Rect{0, 0, 46, 26});
  render_overlay(HelpMode{}, replay.area(), replay, true);
  const auto replay_inner = [&](int row) { return cells_text(replay, 1, row, 44); };
  const auto padded = [](std::string text) {
    return text + std::string(44 - term::display_width(text), ' ');
  };
  EXPECT_EQ(replay_inner(4), padded("  ←  →    Back / forward 10 s"));
  EXPECT_EQ(replay_inner(5), padded("  Shift+←  Shift+→ Back / forward 1 minute"));
  EXPECT_EQ(replay_inner(20), padded("  /       Recording's sections"));
  EXPECT_EQ(replay_inner(22), padded("    s, o and b are off in a replay"));
  EXPECT_EQ(replay_inner(23), padded("    Press any key to close"));
}

// The value part (after the 13-column label) of a settings line, and its colour.
struct FieldView {
  std::string text;
  term::Style style;
};

FieldView field_view(const SettingsMode& form, int line) {
  term::Buffer buffer(term::Rect{0, 0, 64, 17});
  render_overlay(form, buffer.area(), buffer);
  std::string text = cells_text(buffer, 14, line + 1, 40);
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
  form.fields[config::setting_index(config::SettingField::ApiKey)] = "kéy";
  EXPECT_EQ(field_view(form, 8).text, "***_");
}

TEST(Overlay, SettingsFormShowsTheEndOfALongFocusedFieldAndWhyItDidNotSave) {
  SettingsMode form{{"ws", "", "", "", "70000", ""}, config::setting_index(config::SettingField::Remote)};
  // 61 characters do not fit in the 49 columns after the label: the last 48 and the cursor stay in view.
  const std::string url = "wss://relay.example/" + std::string(36, 'x') + "/tail";
  form.fields[config::setting_index(config::SettingField::Remote)] = url;
  term::Buffer buffer(term::Rect{0, 0, 64, 17});
  render_overlay(form, buffer.area(), buffer);
  EXPECT_EQ(cells_text(buffer, 14, 3, 49), url.substr(url.size() - 48) + "_");

  form.error = "Port must be a number from 0 to 65535";
  buffer.reset();
  render_overlay(form, buffer.area(), buffer);
  // Below the API key line, in red.
  EXPECT_EQ(cells_text(buffer, 1, 11, 39), "  Port must be a number from 0 to 65535");
  EXPECT_EQ(buffer.at(3, 11).style(), th::k_red);
}

TEST(Overlay, SettingsFormLabelsAndFrame) {
  term::Buffer buffer(term::Rect{0, 0, 64, 17});
  render_overlay(SettingsMode{}, buffer.area(), buffer);
  EXPECT_EQ(cells_text(buffer, 0, 0, 12), "┌ Settings ─");
  EXPECT_EQ(buffer.at(0, 0).style(), th::k_yellow);
  EXPECT_EQ(buffer.at(1, 0).style(), th::k_yellow.with_bold());
  const char* labels[] = {
      "  Protocol   ", "  Remote URL ", "  QUIC URL   ", "", "  IBKR Host  ", "  IBKR Port  ", "",
      "  API Key    "};
  for (int i = 0; i < 8; ++i) {
    if (*labels[i] == '\0') continue;
    EXPECT_EQ(cells_text(buffer, 1, i + 2, 13), labels[i]);
    EXPECT_EQ(buffer.at(3, i + 2).style(), th::k_gray);
  }
  EXPECT_EQ(cells_text(buffer, 1, 11, 45), "  Tab: next field   Enter: save   Esc: cancel");
  EXPECT_EQ(buffer.at(3, 11).style(), th::k_dark_gray);
  EXPECT_EQ(cells_text(buffer, 14, 2, 21), "_  (ws/quic/direct)  ");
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
  EXPECT_EQ(buffer.at(12, 1).style(), th::k_white.with_reverse());  // F
  EXPECT_EQ(buffer.at(13, 1).style(), th::k_white);
}

// The replay's time box: the field and the form it takes; the reason Enter took none on a line under it.
TEST(Overlay, TimeBox) {
  term::Buffer buffer(term::Rect{0, 0, 46, 4});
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
  form.cursor_from_end = 4;  // before ".0.1"
  term::Buffer buffer(term::Rect{0, 0, 64, 17});
  render_overlay(form, buffer.area(), buffer);
  EXPECT_EQ(cells_text(buffer, 14, 6, 10), "127.0.0.1 ");
  EXPECT_EQ(buffer.at(18, 6).style(), th::k_yellow);
  EXPECT_EQ(buffer.at(19, 6).style(), th::k_yellow.with_reverse());  // the second dot
  EXPECT_EQ(buffer.at(20, 6).style(), th::k_yellow);
  // The masked key keeps its cursor on the same character.
  form.focus = config::setting_index(config::SettingField::ApiKey);
  form.cursor_from_end = 8;
  buffer.reset();
  render_overlay(form, buffer.area(), buffer);
  EXPECT_EQ(cells_text(buffer, 14, 9, 9), "******** ");
  EXPECT_EQ(buffer.at(14, 9).style(), th::k_yellow.with_reverse());
}

}  // namespace
}  // namespace depthwarden::tui
