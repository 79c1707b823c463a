/*
 * Drives the terminal UI's key and paste handling without a terminal and checks what each input
 * leaves behind. An input can show itself in several places: the mode, changed in place; the
 * shared cells of the run state, such as depth, chart and replay target; a callback; or a returned
 * action. Most tests build a mode, send events through the fixture's press and compare these
 * results, with a saver that records instead of writing. Tests of real saving call the handler
 * without that saver and point HOME at a temporary folder. Others draw the overlay into a buffer
 * to compare what is shown with what Enter does.
 */
#include "tui/keys.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/run_state.hpp"
#include "core/time_zone.hpp"
#include "key_events.hpp"
#include "term/buffer.hpp"
#include "tui/overlays.hpp"

namespace depthwarden::tui {
namespace {

using term::KeyCode;
using term::KeyEvent;

using testing::ch;
using testing::key;

// GoogleTest builds a new fixture for each test, so changes to the state do not leak between
// tests. Cases looped over inside one test do share it, which is why the loops reset the cells
// they look at.
struct Keys : ::testing::Test {
  // The run starts at depth 5 with 10 rows available, which leaves room to move both ways. The
  // settings texts are what the form is expected to show when it opens.
  TuiState state = [] {
    TuiState s;
    s.settings = {"ws", "wss://relay.example/api/ws/l2", "", "127.0.0.1", "7497", "k"};
    s.depth_rows = 10;
    s.cells = feed::make_run_state("AAPL", 5, {});
    return s;
  }();
  // Successful saves in order; a test that loops over cases clears it so that a size of 1 means
  // this case saved once.
  std::vector<config::SavedSettings> saved;
  std::optional<std::string> save_failure;  // what the saver reports
  // nullopt means success and a string is the reason for a failure. It captures the fixture, not
  // the state, so a test may replace the whole state and still use it.
  SettingsSaver saver = [this](const config::SavedSettings& s) -> std::optional<std::string> {
    if (save_failure) return save_failure;
    saved.push_back(s);
    return std::nullopt;
  };

  // The mode is changed in place, while the returned action is for the caller to carry out;
  // nullopt means the key was dealt with, or ignored, inside the UI.
  std::optional<TuiAction> press(Mode& mode, const KeyEvent& k) { return handle_key(mode, state, k, saver); }
};

// Runs one key at a time from Normal mode and checks every outcome for each row, so a key that
// does the right thing and something else besides fails too.
TEST_F(Keys, NormalModeTable) {
  // Stay and Quit both leave the mode at Normal; they differ in whether an action comes back.
  enum Expect { Stay, Quit, Symbol, Help, Settings };
  struct Case {
    const char* name;
    KeyEvent key;
    std::size_t depth_before;
    std::size_t depth_after;
    bool chart_after;
    bool luld_after;
    Expect expect;
  };
  // The modifier rows fix which combinations count: Alt changes nothing for c and q, Ctrl turns c
  // into quit but disables q, and Ctrl with Alt makes c do nothing. Letter case matters, so Q and
  // C are not q and c.
  const Case cases[] = {
      {"+ raises depth", ch(U'+'), 5, 6, false, false, Stay},
      {"= raises depth", ch(U'='), 5, 6, false, false, Stay},
      {"+ stops at ibkr_rows", ch(U'+'), 10, 10, false, false, Stay},
      {"- lowers depth", ch(U'-'), 5, 4, false, false, Stay},
      {"- never below 1", ch(U'-'), 1, 1, false, false, Stay},
      {"/ opens the symbol box", ch(U'/'), 5, 5, false, false, Symbol},
      {"s opens the symbol box", ch(U's'), 5, 5, false, false, Symbol},
      {"? opens help", ch(U'?'), 5, 5, false, false, Help},
      {"h opens help", ch(U'h'), 5, 5, false, false, Help},
      {"o opens settings", ch(U'o'), 5, 5, false, false, Settings},
      {"c toggles the chart", ch(U'c'), 5, 5, true, false, Stay},
      {"Alt+c toggles the chart", ch(U'c', term::k_alt), 5, 5, true, false, Stay},
      {"Ctrl+c quits", ch(U'c', term::k_ctrl), 5, 5, false, false, Quit},
      {"Ctrl+Alt+c is ignored", ch(U'c', term::k_ctrl | term::k_alt), 5, 5, false, false, Stay},
      {"l toggles LULD", ch(U'l'), 5, 5, false, true, Stay},
      {"Ctrl+l toggles LULD", ch(U'l', term::k_ctrl), 5, 5, false, true, Stay},
      {"q quits", ch(U'q'), 5, 5, false, false, Quit},
      {"Alt+q quits", ch(U'q', term::k_alt), 5, 5, false, false, Quit},
      {"Ctrl+q is ignored", ch(U'q', term::k_ctrl), 5, 5, false, false, Stay},
      {"Q is ignored", ch(U'Q'), 5, 5, false, false, Stay},
      {"C is ignored", ch(U'C'), 5, 5, false, false, Stay},
      {"Esc is ignored", key(KeyCode::Esc), 5, 5, false, false, Stay},
      {"Enter is ignored", key(KeyCode::Enter), 5, 5, false, false, Stay},
  };
  for (const Case& c : cases) {
    // The cells outlive a case, so they are set again each time; otherwise a chart switched on by
    // one row would still be on in the next.
    state.cells.depth->store(c.depth_before);
    state.cells.chart_enabled->store(false);
    state.cells.luld_enabled->store(false);
    Mode mode = NormalMode{};
    const auto outcome = press(mode, c.key);
    EXPECT_EQ(state.cells.depth->load(), c.depth_after) << c.name;
    EXPECT_EQ(state.cells.chart_enabled->load(), c.chart_after) << c.name;
    EXPECT_EQ(state.cells.luld_enabled->load(), c.luld_after) << c.name;
    EXPECT_EQ(outcome == TuiAction::quit(), c.expect == Quit) << c.name;
    // Quit is the one action this table allows: a row that expects anything else must return no
    // action at all.
    EXPECT_EQ(outcome.has_value(), c.expect == Quit) << c.name;
    // The numbers are positions in the Mode variant: 0 Normal, 1 symbol box, 2 help, 3 settings.
    // Reordering its alternatives breaks this check.
    EXPECT_EQ(mode.index(), c.expect == Symbol     ? 1u
                            : c.expect == Help     ? 2u
                            : c.expect == Settings ? 3u
                                                   : 0u)
        << c.name;
  }
  // A toggle inverts: pressing twice restores.
  Mode mode = NormalMode{};
  // The last table row left the chart off, so two presses go from off to on and back to off.
  press(mode, ch(U'c'));
  press(mode, ch(U'c'));
  EXPECT_FALSE(state.cells.chart_enabled->load());
}

// The upper bound for + is the larger of the available rows and the depth the run began with:
// max(10, 15) is 15, so 14 goes up to 15 and the second press changes nothing. With the rows alone
// as the bound, a user who lowered the depth from 15 could not return to it.
TEST_F(Keys, PlusCanAlwaysGetBackToTheStartingDepth) {
  state.depth_rows = 10;
  state.starting_depth = 15;
  state.cells.depth->store(14);
  Mode mode = NormalMode{};
  press(mode, ch(U'+'));
  EXPECT_EQ(state.cells.depth->load(), 15u);
  press(mode, ch(U'+'));
  EXPECT_EQ(state.cells.depth->load(), 15u);  // the larger of the two bounds
}

// The final 0 is the focus: the form opens on its first field.
TEST_F(Keys, SettingsOpenPrefilledFromTheState) {
  Mode mode = NormalMode{};
  press(mode, ch(U'o'));
  EXPECT_EQ(mode,
            Mode(SettingsMode{{"ws", "wss://relay.example/api/ws/l2", "", "127.0.0.1", "7497", "k"}, 0}));
}

// Opens the form for a run started from arguments and presses Enter without an edit: what is saved
// has to be what was shown.
TEST_F(Keys, TheFormShowsTheRunProtocolAndEnterKeepsIt) {
  struct Case {
    bool direct;
    const char* protocol;
    const char* shown;
  };
  // The direct flag outranks the protocol text: direct with "quic" still shows "direct".
  const Case cases[] = {{true, "ws", "direct"}, {true, "quic", "direct"}, {false, "quic", "quic"}};
  // A protocol that names no transport ("QUIC") is shown too, but Enter refuses it (settings_form_test).
  for (const Case& c : cases) {
    config::Args args = config::Args::defaults();
    args.direct = c.direct;
    args.protocol = c.protocol;
    // Replaces the fixture's whole state, as a run started with these arguments would have it.
    state = TuiState::from_args(args, feed::make_run_state("AAPL", 5, {}));
    saved.clear();
    Mode mode = NormalMode{};
    press(mode, ch(U'o'));
    ASSERT_TRUE(std::holds_alternative<SettingsMode>(mode));
    EXPECT_EQ(std::get<SettingsMode>(mode).fields[config::setting_index(config::SettingField::Protocol)],
              c.shown)
        << c.protocol;
    EXPECT_EQ(press(mode, key(KeyCode::Enter)), TuiAction::reload_settings()) << c.protocol;
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].protocol, c.shown) << c.protocol;
  }
}

// A paste reaches the mode as one text, not as key presses, so the carriage return in "aapl\rq" is
// dropped like other control characters instead of acting as Enter.
TEST_F(Keys, PasteIsTextInTheFieldsAndIgnoredElsewhere) {
  struct Case {
    const char* name;
    Mode before;
    const char* pasted;
    Mode after;
  };
  // Sixty bytes leave room for four more under the 64-byte limit: from "b\tcdefgh" the tab is
  // dropped, "bcde" fits and "fgh" is cut off.
  const std::string sixty(60, 'a');
  // Control characters are dropped one by one, not as escape sequences: of "\x1b[A" the Esc goes
  // and "[A" stays as text. The symbol box upper-cases a paste, while a form field keeps its case,
  // as "Relay" shows.
  const Case cases[] = {
      {"the keys of a paste run nothing", SymbolInputMode{}, "aapl\rq", SymbolInputMode{"AAPLQ"}},
      {"line breaks, Esc, DEL and C1 controls dropped", SymbolInputMode{"A"}, "\nb\x1b[A\x7f\xc2\x85\r\n",
       SymbolInputMode{"AB[A"}},
      {"a byte that is not UTF-8 dropped", SymbolInputMode{}, "x\xffy", SymbolInputMode{"XY"}},
      {"the symbol box keeps 10 bytes", SymbolInputMode{"AB"}, "cdefghijklmn", SymbolInputMode{"ABCDEFGHIJ"}},
      {"into the focused form field as typed",
       SettingsMode{{"ws", "", "", "", "7497", ""}, config::setting_index(config::SettingField::Remote)},
       "ws://Relay:9000/api/ws/l2\r\n",
       SettingsMode{{"ws", "ws://Relay:9000/api/ws/l2", "", "", "7497", ""}, 1}},
      {"a field keeps 64 bytes", SettingsMode{{sixty, "", "", "", "", ""}, 0}, "b\tcdefgh",
       SettingsMode{{sixty + "bcde", "", "", "", "", ""}, 0}},
      {"unicode kept",
       SettingsMode{{"", "", "", "", "", ""}, config::setting_index(config::SettingField::ApiKey)}, "clé\n",
       SettingsMode{{"", "", "", "", "", "clé"}, config::setting_index(config::SettingField::ApiKey)}},
      {"ignored in Normal", NormalMode{}, "q", NormalMode{}},
      {"ignored in Help", HelpMode{}, "/aapl\r", HelpMode{}},
  };
  for (const Case& c : cases) {
    // Set to a known value so that the check below would notice a paste that changed the depth.
    state.cells.depth->store(5);
    Mode mode = c.before;
    handle_paste(mode, c.pasted);
    EXPECT_EQ(mode, c.after) << c.name;
    EXPECT_EQ(state.cells.depth->load(), 5u) << c.name;
  }
}

// The key that closes help is used up by closing it: q returns to Normal and does not quit as
// well.
TEST_F(Keys, HelpClosesOnAnyKey) {
  for (const KeyEvent& k : {ch(U'x'), ch(U'q'), key(KeyCode::Esc), key(KeyCode::Tab)}) {
    Mode mode = HelpMode{};
    EXPECT_FALSE(press(mode, k).has_value()) << k.describe();
    EXPECT_EQ(mode, Mode(NormalMode{})) << k.describe();
  }
}

// Ctrl+c quits and Ctrl+z suspends from every mode: in a text field neither is a letter.
TEST_F(Keys, CtrlCQuitsAndCtrlZSuspendsInEveryMode) {
  // Counts calls of the suspend callback, since suspending returns no action and would otherwise
  // leave no trace to check.
  int suspended = 0;
  state.suspend = [&] { ++suspended; };
  // The two modes with text fields matter most here: a chord mistaken for a letter would change
  // their text and fail the comparison with the mode before.
  const Mode modes[] = {NormalMode{}, SymbolInputMode{"AB"}, HelpMode{},
                        SettingsMode{{"ws", "", "", "", "1", ""}, 0}};
  for (const Mode& before : modes) {
    Mode mode = before;
    EXPECT_EQ(press(mode, ch(U'c', term::k_ctrl)), TuiAction::quit()) << before.index();
    EXPECT_EQ(mode, before) << before.index();
    // Remembers the count so that the check asks for exactly one more suspend per press.
    const int count = suspended;
    EXPECT_EQ(press(mode, ch(U'z', term::k_ctrl)), std::nullopt) << before.index();
    EXPECT_EQ(suspended, count + 1) << before.index();
    EXPECT_EQ(mode, before) << before.index();  // the same screen comes back after fg
  }
  // With Alt as well it is neither, and in a text field no letter either.
  Mode mode = SymbolInputMode{"AB"};
  // With Alt added, the chord must be swallowed completely: no action, no suspend and no letter in
  // the box.
  EXPECT_EQ(press(mode, ch(U'c', term::k_ctrl | term::k_alt)), std::nullopt);
  EXPECT_EQ(press(mode, ch(U'z', term::k_ctrl | term::k_alt)), std::nullopt);
  EXPECT_EQ(mode, Mode(SymbolInputMode{"AB"}));
  // One suspend for each of the four modes above; Ctrl+Alt+z added none.
  EXPECT_EQ(suspended, 4);
}

// Ctrl+a moves the cursor to the start and Ctrl+e back to the end, so 1 lands after A. Had Ctrl+e
// not worked, the text would begin with 1. Alt+x types nothing.
TEST_F(Keys, SymbolInputTyping) {
  Mode mode = SymbolInputMode{};
  for (const KeyEvent& k : {ch(U'a'), ch(U'a', term::k_ctrl), ch(U'e', term::k_ctrl), ch(U'x', term::k_alt),
                            ch(U'1'), ch(U'é'), ch(U'.')})
    press(mode, k);
  EXPECT_EQ(mode, Mode(SymbolInputMode{"A1É."}));  // upper-cased as typed; Ctrl+a and Ctrl+e only moved
  // The first Backspace removes the full stop, the second É, which is two bytes in UTF-8; removing
  // a single byte would leave broken text behind.
  press(mode, key(KeyCode::Backspace));
  press(mode, key(KeyCode::Backspace));
  EXPECT_EQ(mode, Mode(SymbolInputMode{"A1"}));  // É went as one character
  press(mode, key(KeyCode::Tab));
  EXPECT_EQ(mode, Mode(SymbolInputMode{"A1"}));

  // Ten bytes is the limit of the box, so a further letter is refused and the text stays as it
  // was.
  Mode full = SymbolInputMode{"ABCDEFGHIJ"};
  press(full, ch(U'k'));
  EXPECT_EQ(full, Mode(SymbolInputMode{"ABCDEFGHIJ"}));  // the eleventh character is ignored
  Mode empty = SymbolInputMode{};
  // Backspace in an empty box is harmless and does not close it.
  press(empty, key(KeyCode::Backspace));
  EXPECT_EQ(empty, Mode(SymbolInputMode{}));
  press(empty, ch(U'x'));
  press(empty, key(KeyCode::Esc));
  EXPECT_EQ(empty, Mode(NormalMode{}));
}

// The text is put straight into the mode, not typed, so the cases show that Enter itself trims and
// upper-cases.
TEST_F(Keys, SymbolInputEnter) {
  struct Case {
    const char* typed;
    std::optional<std::string> symbol;  // nullopt: the box closes without an outcome
  };
  // Trimming takes Unicode spaces too: the bytes E2 80 83 are U+2003. That literal is split in two
  // because a hex escape takes in every hex digit after it, and the b of "brk" is one.
  const Case cases[] = {
      {"  abc ", "ABC"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xE2\x80\x83"
       "brk.b\t",
       "BRK.B"},
      {"straße", "STRASSE"},  // full Unicode rules
  };
  for (const Case& c : cases) {
    Mode mode = SymbolInputMode{c.typed};
    const auto outcome = press(mode, key(KeyCode::Enter));
    if (c.symbol) {
      EXPECT_EQ(outcome, TuiAction::switch_symbol(*c.symbol)) << c.typed;
    } else {
      EXPECT_FALSE(outcome.has_value()) << c.typed;
      EXPECT_EQ(mode, Mode(NormalMode{})) << c.typed;
    }
  }
}

// Follows the cursor and the focus through one form: each step starts from what the step before
// left, so the order of the presses matters.
TEST_F(Keys, SettingsEditingAndFocus) {
  Mode mode = SettingsMode{{"ws", "", "", "", "", ""}, 0};
  press(mode, ch(U'x'));
  press(mode, ch(U'x', term::k_alt));  // no Alt key is text
  press(mode, ch(U'Q'));
  EXPECT_EQ(std::get<SettingsMode>(mode).fields[0], "wsxQ");
  // Left puts the cursor between x and Q, so Backspace takes the x out of "wsxQ" and leaves "wsQ".
  press(mode, key(KeyCode::Left));
  press(mode, key(KeyCode::Backspace));
  EXPECT_EQ(std::get<SettingsMode>(mode).fields[0], "wsQ");
  // Tab puts the cursor at the end of the next field, which it edits.
  press(mode, key(KeyCode::Tab));
  press(mode, ch(U'h'));
  // Coming back with Shift+Tab also puts the cursor at the end, not where it was left. The x
  // therefore gives "wsQx"; at the old place it would have given "wsxQ".
  press(mode, key(KeyCode::BackTab));
  press(mode, ch(U'x'));
  EXPECT_EQ(std::get<SettingsMode>(mode).fields[0], "wsQx");
  EXPECT_EQ(std::get<SettingsMode>(mode).fields[1], "h");

  // The focus goes round: back from the first field is TimeZone, and two Tabs from there pass the
  // first field and reach Remote, the second.
  press(mode, key(KeyCode::BackTab));
  EXPECT_EQ(std::get<SettingsMode>(mode).focus, config::setting_index(config::SettingField::TimeZone));
  press(mode, key(KeyCode::Tab));
  press(mode, key(KeyCode::Tab));
  EXPECT_EQ(std::get<SettingsMode>(mode).focus, config::setting_index(config::SettingField::Remote));

  // Swaps the text under an open form. The cursor is expected at the end of the new text, not at
  // the place it had in the old one-letter text.
  std::get<SettingsMode>(mode).fields[1] = std::string(63, 'a');
  // 63 bytes plus b makes 64, so b fits and c is refused.
  press(mode, ch(U'b'));
  press(mode, ch(U'c'));
  EXPECT_EQ(std::get<SettingsMode>(mode).fields[1], std::string(63, 'a') + "b");  // 64 bytes at most
  // Backspace frees one byte, which d then takes; a full field can still be edited.
  press(mode, key(KeyCode::Backspace));
  press(mode, ch(U'd'));
  EXPECT_EQ(std::get<SettingsMode>(mode).fields[1], std::string(63, 'a') + "d");

  // Esc leaves without calling the saver, so the edits are gone.
  press(mode, key(KeyCode::Esc));
  EXPECT_EQ(mode, Mode(NormalMode{}));
  EXPECT_TRUE(saved.empty());
}

// What the box shows while it is typed (the row inside its frame) is what Enter asks for, trimmed.
TEST_F(Keys, TheSymbolBoxShowsWhatEnterAsksFor) {
  // The typed text is UTF-32 so that each element is one key press, whatever its length in UTF-8.
  struct Case {
    std::u32string typed;
    const char* shown;
    const char* asked;
  };
  // One typed character can become two: ß is shown as SS and the ligature ﬁ as FI. Only outer
  // spaces are trimmed by Enter, so " A B$%" asks for "A B$%". The underscore in the shown text is
  // the box's cursor.
  const Case cases[] = {
      {U"straße", " Symbol: STRASSE_", "STRASSE"},  // full Unicode rules: ß is SS
      {U" a b$%", " Symbol:  A B$%_", "A B$%"},
      {U"brk.b", " Symbol: BRK.B_", "BRK.B"},
      {U"ﬁǆ", " Symbol: FIǄ_", "FIǄ"},
  };
  for (const Case& c : cases) {
    Mode mode = SymbolInputMode{};
    for (const char32_t typed : c.typed) press(mode, ch(typed));
    // Three rows are just enough for the frame's top, the text and the frame's bottom, so the text
    // is on row 1.
    term::Buffer buffer(term::Rect{0, 0, 34, 3});
    render_overlay(mode, buffer.area(), buffer);
    std::string row = buffer.line_text(1);
    // Cuts by bytes: the frame character takes three of them in UTF-8, so its size is asked for
    // instead of written as 1. The last one in the row is the right edge.
    row = row.substr(std::string("│").size(), row.rfind("│") - std::string("│").size());
    // Drops the padding after the cursor; the leading space belongs to the expected text.
    row.erase(row.find_last_not_of(' ') + 1);
    EXPECT_EQ(row, c.shown);
    EXPECT_EQ(press(mode, key(KeyCode::Enter)), TuiAction::switch_symbol(c.asked)) << c.shown;
  }
}

// ↑ walks back through this session's symbols, newest first; ↓ comes forward to the text typed before.
TEST_F(Keys, SymbolBoxWalksTheSessionsSymbols) {
  // Newest first: the first ↑ shows MSFT, the second AAPL.
  state.symbol_history = {"MSFT", "AAPL"};
  Mode mode = SymbolInputMode{};
  // This unfinished text has to survive the walk: ↓ past the newest symbol brings it back, and a
  // further ↓ leaves it there.
  press(mode, ch(U'i'));
  // Reads the mode afresh at every call, since each press changes it.
  const auto text = [&] { return std::get<SymbolInputMode>(mode).text; };
  press(mode, key(KeyCode::Up));
  EXPECT_EQ(text(), "MSFT");
  press(mode, key(KeyCode::Up));
  EXPECT_EQ(text(), "AAPL");
  press(mode, key(KeyCode::Up));  // the oldest stays
  EXPECT_EQ(text(), "AAPL");
  press(mode, key(KeyCode::Down));
  EXPECT_EQ(text(), "MSFT");
  press(mode, key(KeyCode::Down));
  EXPECT_EQ(text(), "I");
  press(mode, key(KeyCode::Down));
  EXPECT_EQ(text(), "I");
  // ↑ fetches MSFT again; Backspace makes it MSF and o, upper-cased, makes MSFO.
  press(mode, key(KeyCode::Up));
  press(mode, key(KeyCode::Backspace));  // a symbol from the history is edited like typed text
  press(mode, ch(U'o'));
  EXPECT_EQ(press(mode, key(KeyCode::Enter)), TuiAction::switch_symbol("MSFO"));
}

// Enter checks the port before it saves, so a refused port must leave no save behind.
TEST_F(Keys, SettingsEnterValidatesThePortAndSaves) {
  struct Case {
    const char* port;
    std::optional<std::uint16_t> saved_port;  // nullopt: Enter does nothing
  };
  // The whole text has to be a number in 16 bits, with at most one plus sign; 0 is accepted.
  // Unlike the protocol, the port is not trimmed, so " 80" is refused. The longest case is beyond
  // 64 bits as well, so overflow while reading must be refused, not wrapped.
  const Case cases[] = {{"+80", 80},
                        {"7497", 7497},
                        {"65535", 65535},
                        {"0", 0},
                        {"65536", std::nullopt},
                        {" 80", std::nullopt},
                        {"80 ", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"++80", std::nullopt},
                        {"-1", std::nullopt},
                        {"8a", std::nullopt},
                        {"99999999999999999999", std::nullopt}};
  for (const Case& c : cases) {
    saved.clear();
    // The spaces around "quic" and the blank third field test the trimming: the first is saved as
    // "quic", the second like an empty field.
    const SettingsMode form{{" quic ", "", "  ", "gw.local", c.port, "secret"},
                            config::setting_index(config::SettingField::Port)};
    Mode mode = form;
    const auto outcome = press(mode, key(KeyCode::Enter));
    if (!c.saved_port) {
      // The form stays open with the user's texts and says why.
      EXPECT_FALSE(outcome.has_value()) << c.port;
      // Compares the complete mode, so the texts and the focus have to be unchanged and the error
      // the only difference.
      SettingsMode with_error = form;
      with_error.error = "Port must be a number from 0 to 65535";
      EXPECT_EQ(mode, Mode(with_error)) << c.port;
      EXPECT_TRUE(saved.empty()) << c.port;
      continue;
    }
    EXPECT_EQ(outcome, TuiAction::reload_settings()) << c.port;
    ASSERT_EQ(saved.size(), 1u) << c.port;
    // Starts from the defaults and sets four members; empty and blank fields must therefore be
    // saved as the defaults.
    config::SavedSettings expected;
    expected.protocol = "quic";
    expected.host = "gw.local";
    expected.port = *c.saved_port;
    expected.api_key = "secret";
    EXPECT_EQ(saved[0], expected) << c.port;
  }
}

// Goes through the real saver, which finds its file through HOME. HOME belongs to the whole
// process, so the test keeps the old value and puts it back at the end.
TEST_F(Keys, SettingsSaveWritesTheFile) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path home = fs::temp_directory_path() / ("depthwarden-tui-keys-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  const char* old_home = std::getenv("HOME");
  // Copied because the pointer from getenv may no longer hold the old value once HOME is set
  // again.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  Mode mode = SettingsMode{{"direct", "", "", "127.0.0.1", "4002", ""}, 0};
  // Without a saver argument the handler uses its own, which writes to the disk.
  EXPECT_EQ(handle_key(mode, state, key(KeyCode::Enter)), TuiAction::reload_settings());
  const auto path = config::SavedSettings::config_path();
  ASSERT_TRUE(path.has_value());
  std::ifstream in(*path);
  std::stringstream text;
  text << in.rdbuf();
  // Parses the written file instead of comparing its text, so the layout of the JSON may change.
  const auto read_back = config::SavedSettings::from_json(text.str());
  ASSERT_TRUE(read_back.has_value()) << text.str();
  EXPECT_EQ(read_back->protocol, "direct");
  EXPECT_EQ(read_back->port, 4002);
  // An empty key is saved as absent, not as an empty text.
  EXPECT_FALSE(read_back->api_key.has_value());

  // A file that cannot be written keeps the form open with the edits and the reason.
  fs::remove_all(home);
  {
    std::ofstream blocker(home);  // HOME is now a file, so no folder can be made under it
  }
  const SettingsMode edits{{"ws", "", "", "", "1", ""}, 0};
  Mode again = edits;
  EXPECT_EQ(handle_key(again, state, key(KeyCode::Enter)), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SettingsMode>(again));
  const auto& kept = std::get<SettingsMode>(again);
  EXPECT_EQ(kept.fields, edits.fields);
  // rfind with position 0 asks whether the text starts with the prefix. The reason after it
  // depends on the system, so the next check asks just that there is one.
  EXPECT_EQ(kept.error.rfind("Could not save settings: ", 0), 0u) << kept.error;
  EXPECT_GT(kept.error.size(), std::string("Could not save settings: ").size());

  ::unsetenv("HOME");
  // With no HOME there is no path to try, and the form gives a message of its own for that.
  Mode homeless = edits;
  EXPECT_EQ(handle_key(homeless, state, key(KeyCode::Enter)), std::nullopt);
  EXPECT_EQ(std::get<SettingsMode>(homeless).error, "Settings cannot be saved: HOME is not set");
  // Esc still cancels.
  EXPECT_EQ(handle_key(homeless, state, key(KeyCode::Esc)), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<NormalMode>(homeless));
  fs::remove_all(home);
  // If HOME was not set before, it stays unset, as the unsetenv above left it.
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

// Runs `body` as a user without privileges (root reads every file) in a child process; returns what
// it returned.
std::string as_unprivileged_user(const std::function<std::string()>& body) {
  // The child sends its result through this pipe, because after the fork its memory is no longer
  // shared with the parent.
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // Sent when the switch of user fails, so the caller's comparison fails with a readable reason.
    std::string result = "cannot drop privileges";
    // The group has to be changed first: once the user is no longer root, the process may not
    // change its group. A run that is not root needs no switch and calls the body as it is.
    if (::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0)) result = body();
    // The child then leaves by _exit, which skips exit handlers and does not flush output buffers
    // copied from the parent.
    [[maybe_unused]] const auto written = ::write(out[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent has closed its own writing end by now; while that is open, read would wait forever
  // instead of reporting the end.
  std::string result;
  char chunk[512];
  // Reads until the end of the pipe and waits for the child afterwards. Waiting first could hang,
  // as a child with more output than the pipe holds cannot exit before someone reads.
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
    result.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return result;
}

// A settings file its user may write but not read: the save goes through, but the next start could
// not use it, so the form stays open and says so.
TEST_F(Keys, ASaveThatCannotBeReadBackKeepsTheFormOpen) {
  namespace fs = std::filesystem;
  const fs::path home =
      fs::temp_directory_path() / ("depthwarden-tui-unreadable-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  fs::permissions(home, fs::perms::all);  // the child may not be its owner
  // Everything in here happens in the child, so changing HOME needs no undoing. A failed
  // expectation would be lost with the child, so the outcome is returned as text and checked in
  // the parent.
  const std::string outcome = as_unprivileged_user([&] {
    ::setenv("HOME", home.c_str(), 1);
    const auto path = *config::SavedSettings::config_path();
    fs::create_directories(path.parent_path());
    // The file has to exist beforehand, so that the save finds one whose permissions it keeps.
    std::ofstream(path) << "{}";
    fs::permissions(path, fs::perms::owner_write);  // write-only, and a save keeps the mode
    Mode mode = SettingsMode{{"quic", "", "", "gw", "4002", ""}, 0};
    const auto action = handle_key(mode, state, key(KeyCode::Enter));
    // An action would mean that the form closed, so the error is read from the mode just when
    // there was none.
    if (action) return std::string("ended the run");
    return std::get<SettingsMode>(mode).error;
  });
  EXPECT_EQ(outcome, "Could not save settings: the saved file cannot be read back: Permission denied");
  fs::remove_all(home);
}

// The seek keys of a replay: each asks for a target the replay then goes to; keys pressed before it got
// there add up; targets stay inside the section; the marks are found around the position; n counts steps
// only while paused.
TEST_F(Keys, ReplaySeekKeysAskForTheirTargets) {
  // Times here are microseconds since the epoch, so a 10 s step is 10 * sec.
  constexpr std::int64_t s0 = 1'797'000'000'000'000;  // the section's start
  constexpr std::int64_t sec = 1'000'000;
  // A replay control in the cells is what puts the keys into replay; no replay runs here, so the
  // position stays where the test puts it.
  state.cells.replay = std::make_shared<feed::ReplayControl>();
  auto& replay = *state.cells.replay;
  replay.start_us.store(s0);
  replay.end_us.store(s0 + 3600 * sec);
  // Three marks, at 100, 200 and 300 s, inside a section of one hour.
  replay.marks.set({s0 + 100 * sec, s0 + 200 * sec, s0 + 300 * sec});
  const auto shift = [](KeyCode code) { return KeyEvent::key(code, term::k_shift); };
  struct Case {
    const char* name;
    std::vector<KeyEvent> keys;
    std::int64_t position;
    std::int64_t target;  // 0: none asked
  };
  // A second press counts from the target already asked for: from 50 s, ← twice gives 40 and then
  // 30, although the position is still 50. Steps past an edge stop there: 3595 + 10 becomes 3600.
  // A mark exactly at the position does not count as the next or the previous one, and 5 ms after
  // the mark at 200 s still counts as being on it, so { goes to 100.
  const Case cases[] = {
      {"→ 10 s", {key(KeyCode::Right)}, s0 + 50 * sec, s0 + 60 * sec},
      {"← 10 s", {key(KeyCode::Left)}, s0 + 50 * sec, s0 + 40 * sec},
      {"← twice adds up", {key(KeyCode::Left), key(KeyCode::Left)}, s0 + 50 * sec, s0 + 30 * sec},
      {"Shift+→ a minute", {shift(KeyCode::Right)}, s0 + 50 * sec, s0 + 110 * sec},
      {"Shift+← stops at the start", {shift(KeyCode::Left)}, s0 + 50 * sec, s0},
      {". a minute", {ch(U'.')}, s0 + 50 * sec, s0 + 110 * sec},
      {", a minute back", {ch(U',')}, s0 + 150 * sec, s0 + 90 * sec},
      {"→ stops at the end", {key(KeyCode::Right)}, s0 + 3595 * sec, s0 + 3600 * sec},
      {"Home", {key(KeyCode::Home)}, s0 + 50 * sec, s0},
      {"End", {key(KeyCode::End)}, s0 + 50 * sec, s0 + 3600 * sec},
      {"} the next mark", {ch(U'}')}, s0 + 100 * sec, s0 + 200 * sec},
      {"} } the one after", {ch(U'}'), ch(U'}')}, s0 + 50 * sec, s0 + 200 * sec},
      {"{ the one before", {ch(U'{')}, s0 + 200 * sec, s0 + 100 * sec},
      {"{ just after a mark: the one before it", {ch(U'{')}, s0 + 200 * sec + 5'000, s0 + 100 * sec},
      {"} after the last mark: none", {ch(U'}')}, s0 + 300 * sec, 0},
      {"{ before the first: none", {ch(U'{')}, s0 + 100 * sec, 0},
      {"Ctrl+← is no seek", {KeyEvent::key(KeyCode::Left, term::k_ctrl)}, s0 + 50 * sec, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A target still pending from the case before would be the starting point of this one, so it
    // is cleared first.
    replay.seek_to_us.store(0);
    replay.position_us.store(c.position);
    Mode mode = NormalMode{};
    for (const auto& k : c.keys) EXPECT_EQ(press(mode, k), std::nullopt);
    EXPECT_EQ(replay.seek_to_us.load(), c.target);
    EXPECT_TRUE(std::holds_alternative<NormalMode>(mode));
  }
  // The first n comes before the pause and is not kept for later: the count is 2 at the end, not
  // 3.
  Mode mode = NormalMode{};
  press(mode, ch(U'n'));
  EXPECT_EQ(replay.steps.load(), 0u) << "n steps only while paused";
  replay.paused.store(true);
  press(mode, ch(U'n'));
  press(mode, ch(U'n'));
  EXPECT_EQ(replay.steps.load(), 2u);
}

// g opens the time box, edited as every text field; Enter goes to the time of day on the position's day
// (or the next day, for a section over midnight), or says why not and stays open; Esc closes it.
TEST_F(Keys, ReplayTimeBoxGoesToTheTimeOfTheReplayLine) {
  constexpr std::int64_t day = 1'797'033'600'000'000;  // a UTC midnight
  constexpr std::int64_t sec = 1'000'000;
  state.cells.replay = std::make_shared<feed::ReplayControl>();
  auto& replay = *state.cells.replay;
  replay.start_us.store(day + 23 * 3600 * sec);  // 23:00 to 01:00 the next day
  replay.end_us.store(day + 25 * 3600 * sec);
  // 23:01 on the first day, so the position's day is the one before midnight.
  replay.position_us.store(day + 23 * 3600 * sec + 60 * sec);
  // One key press per byte, which is enough because the times are plain ASCII.
  const auto type = [&](Mode& mode, std::string_view text) {
    for (const char c : text) press(mode, ch(static_cast<char32_t>(c)));
  };
  struct Case {
    std::string_view text;
    std::int64_t target;  // 0: refused
    std::string error;
  };
  // 00:15 on the position's day is before the section, so the next day is tried and fits. 12:00
  // fits on neither day and is refused. A fraction needs exactly three digits: .250 is 250,000 µs,
  // while .25 is a format error.
  const Case cases[] = {
      {"23:30:00", day + (23 * 3600 + 1800) * sec, ""},
      {"23:30:00.250", day + (23 * 3600 + 1800) * sec + 250'000, ""},
      {"00:15:00", day + (24 * 3600 + 900) * sec, ""},
      {"12:00:00", 0, "Not in this recording"},
      {"23:3", 0, "A time is HH:MM:SS or HH:MM:SS.mmm"},
      {"24:00:00", 0, "A time is HH:MM:SS or HH:MM:SS.mmm"},
      {"23:30:00.25", 0, "A time is HH:MM:SS or HH:MM:SS.mmm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    replay.seek_to_us.store(0);
    Mode mode = NormalMode{};
    press(mode, ch(U'g'));
    ASSERT_TRUE(std::holds_alternative<TimeInputMode>(mode));
    type(mode, c.text);
    press(mode, key(KeyCode::Enter));
    EXPECT_EQ(replay.seek_to_us.load(), c.target);
    if (c.target != 0) {
      EXPECT_TRUE(std::holds_alternative<NormalMode>(mode));
    } else {
      ASSERT_TRUE(std::holds_alternative<TimeInputMode>(mode));
      EXPECT_EQ(std::get<TimeInputMode>(mode).error, c.error);
    }
  }
  // In a named zone the box means the zone's clock, on the zone's day of the position.
  const tz::TimeZone* new_york = tz::TimeZone::find("America/New_York");
  // Stops the test here, as the pointer is dereferenced below.
  ASSERT_NE(new_york, nullptr);
  struct Zoned {
    std::int64_t position_us;
    const char* text;
    std::int64_t target;
  };
  const std::int64_t summer = 1'782'912'660'000'000;  // 2026-07-01 13:31:00 UTC, 09:31 EDT
  const std::int64_t winter = 1'767'628'260'000'000;  // 2026-01-05 15:51:00 UTC, 10:51 EST
  // Offsets by hand: 09:31 to 09:47 is 16 minutes forward, and 10:51 to 09:30 is 81 minutes back.
  // In the last row the position is 20:31 EDT, so 21:00 is 29 minutes later, which is 12 h 31 min
  // before the summer time.
  const Zoned zoned[] = {
      {summer, "09:47:00", summer + 16 * 60'000'000LL},
      {summer, "09:31:00.250", summer + 250'000},
      {winter, "09:30:00", winter - 81 * 60'000'000LL},
      // 21:00 EDT on June 30 is 01:00 UTC on July 1: the zone's day, not UTC's.
      {summer - 13 * 3'600'000'000LL, "21:00:00", summer - 12 * 3'600'000'000LL - 31 * 60'000'000LL},
  };
  for (const auto& z : zoned) {
    SCOPED_TRACE(z.text);
    // Calls the conversion directly, with a section that begins a day before the position. The end
    // of 0 does not limit the target: the expected ones are later and are still accepted.
    const auto target = replay_time_of(z.text, z.position_us, z.position_us - 86'400'000'000LL, 0, *new_york);
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(target));
    EXPECT_EQ(std::get<std::int64_t>(target), z.target);
  }
  Mode mode = TimeInputMode{"23:30:00", 0, ""};
  press(mode, key(KeyCode::Backspace));
  EXPECT_EQ(std::get<TimeInputMode>(mode).text, "23:30:0") << "edited as a text field";
  press(mode, key(KeyCode::Esc));
  EXPECT_TRUE(std::holds_alternative<NormalMode>(mode));
  // The last typed case was refused and left 0, and Esc must not ask for a target either.
  EXPECT_EQ(replay.seek_to_us.load(), 0);
}

}  // namespace
}  // namespace depthwarden::tui

namespace depthwarden::tui {
namespace {

// `b` marks the moment only while recording: the box takes the label (typed and pasted), Enter hands the
// mark over with the time `b` was pressed and the label trimmed, Esc drops it.
TEST_F(Keys, BMarksTheMomentWhileRecording) {
  Mode mode = NormalMode{};
  EXPECT_FALSE(press(mode, testing::ch(U'b')));
  EXPECT_TRUE(std::holds_alternative<NormalMode>(mode)) << "no recording, no box";

  std::vector<std::pair<std::int64_t, std::string>> marks;
  // Setting this callback is what makes b available: the handler passes the finished mark to it.
  state.cells.mark = [&](std::int64_t time_us, std::string label) { marks.emplace_back(time_us, label); };
  // Read from the clock just before and after b, so the mark's time must lie between them. A time
  // taken at Enter, after the typing, would fall later.
  const std::int64_t before = feed::receive_time_us();
  press(mode, testing::ch(U'b'));
  const std::int64_t after = feed::receive_time_us();
  ASSERT_TRUE(std::holds_alternative<MarkInputMode>(mode));
  for (char32_t c : std::u32string(U" open")) press(mode, testing::ch(c));
  // The line break is dropped but the spaces stay while editing: " open" and " bell " join to "
  // open bell ", and Enter does the trimming.
  handle_paste(mode, " bell\n ");
  EXPECT_EQ(std::get<MarkInputMode>(mode).text, " open bell ");
  EXPECT_TRUE(marks.empty()) << "nothing is written before Enter";
  // Enter returns no action; the mark leaves through the callback alone.
  EXPECT_FALSE(press(mode, testing::key(KeyCode::Enter)));
  EXPECT_TRUE(std::holds_alternative<NormalMode>(mode));
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_GE(marks[0].first, before);
  EXPECT_LE(marks[0].first, after);
  EXPECT_EQ(marks[0].second, "open bell");

  press(mode, testing::ch(U'b'));
  press(mode, testing::ch(U'x'));
  press(mode, testing::key(KeyCode::Esc));
  EXPECT_TRUE(std::holds_alternative<NormalMode>(mode));
  EXPECT_EQ(marks.size(), 1u) << "Esc drops the mark";
  // In a replay b is off.
  state.cells.replay = std::make_shared<feed::ReplayControl>();
  // The mark callback is still set from above, so it is the replay that has to turn b off.
  press(mode, testing::ch(U'b'));
  EXPECT_TRUE(std::holds_alternative<NormalMode>(mode));
}

// `/` in a replay lists the sections found so far, the one playing chosen; Enter plays another, Esc or
// Enter on the one playing closes the list.
TEST_F(Keys, SlashInAReplayPicksASection) {
  auto control = std::make_shared<feed::ReplayControl>();
  // Sections are numbered from 1, while the list's choice is a row counted from 0: section 2 opens
  // the list on row 1.
  control->section_number = 2;
  control->sections = std::make_shared<feed::Locked<feed::RecordingSections>>();
  // Two sections share the symbol ABAT, so a section can be told apart by its number but not by
  // its symbol.
  control->sections->set({{{1, "ABAT", "ws", 1, 2}, {2, "MSFT", "ws", 3, 4}, {3, "ABAT", "ws", 5, 6}}, true});
  state.cells.replay = control;
  Mode mode = NormalMode{};
  press(mode, testing::ch(U'/'));
  ASSERT_EQ(mode, Mode(SectionPickMode{1}));
  press(mode, testing::key(KeyCode::Down));
  press(mode, testing::key(KeyCode::Down));  // stays on the last
  EXPECT_EQ(mode, Mode(SectionPickMode{2}));
  // Row 2 is section 3: the action carries the section's number, not the row.
  EXPECT_EQ(press(mode, testing::key(KeyCode::Enter)), TuiAction::switch_section(3));

  mode = NormalMode{};
  press(mode, testing::ch(U'/'));
  // One ↑ more than needed: from row 1 the first reaches row 0 and the others stay there instead
  // of going round.
  press(mode, testing::key(KeyCode::Up));
  press(mode, testing::key(KeyCode::Up));
  press(mode, testing::key(KeyCode::Up));
  EXPECT_EQ(mode, Mode(SectionPickMode{0}));
  press(mode, testing::key(KeyCode::Esc));
  EXPECT_EQ(mode, Mode(NormalMode{}));
  press(mode, testing::ch(U'/'));
  // Enter on the section already playing returns no action, so the replay is not started again.
  EXPECT_EQ(press(mode, testing::key(KeyCode::Enter)), std::nullopt) << "the section playing";
  EXPECT_EQ(mode, Mode(NormalMode{}));

  // The list as drawn: the one playing marked, the chosen one in reverse video.
  press(mode, testing::ch(U'/'));
  press(mode, testing::key(KeyCode::Down));
  term::Buffer buffer(term::Rect{0, 0, 80, 12});
  render_overlay(mode, buffer.area(), buffer, true, control.get());
  const auto lines = buffer.lines();
  // The rows are found by their text, not by position; a row that is not drawn leaves its string
  // empty and fails the checks at the end.
  std::string playing, chosen;
  for (int y = 0; y < 12; ++y) {
    const std::string text = buffer.line_text(y);
    if (text.find("MSFT") != std::string::npos) playing = text;
    // Includes the number because section 1 has the same symbol.
    if (text.find("  3  ABAT") != std::string::npos) {
      chosen = text;
      EXPECT_TRUE(buffer.at(10, y).style().reverse()) << text;
    }
  }
  // The mark stays with section 2 although the choice has moved down to 3.
  EXPECT_NE(playing.find("▶   2  MSFT"), std::string::npos) << playing;
  // Section 3 runs from 5 to 6 µs after the epoch, so its start is shown as midnight and its
  // length, in milliseconds, as zero.
  EXPECT_NE(chosen.find("00:00:00 UTC  0:00:00.000"), std::string::npos) << chosen;
}

}  // namespace
}  // namespace depthwarden::tui
