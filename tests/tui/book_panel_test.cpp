/*
 * Checks the text and colours of the order book panel against expected strings written out in
 * full. The usual path runs from fields set on a FrameFixture, through book_inputs(), to
 * book_panel_lines(), whose lines are compared as plain text and, where colour matters, span by
 * span. Other tests draw the panel into a small buffer to see how it is cut at the borders, or
 * format the replay line on its own. The header, rule and reminder strings are shared, so a change
 * of the ladder's layout shows up in several tests at once.
 */
#include "tui/book_panel.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "frame_fixture.hpp"
#include "tui/theme.hpp"

namespace depthwarden::tui {
namespace {

using testing::FrameFixture;
using testing::level;
using testing::text_of;
using testing::texts_of;
using Texts = std::vector<std::string>;
namespace th = theme;

// The left half takes 29 cells: a space, 8 for the size, a space, 10 for the bar, a space and 8
// for the price. One more space puts the │ in cell 31, and the ┼ of the rule below has to land in
// the same cell.
const std::string k_header = "     Size  Bar          Price │ Price          Bar  Size";
const std::string k_rule =
    " " + std::string("─────────────────────────────") + "┼" + std::string("──────────────────────────────");
const std::string k_reminder =
    " +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit │ m heatmap";
// Stands for the half of a ladder row that has no level; it keeps the │ in its column when only
// the asks have one.
const std::string k_blank29(29, ' ');

// The switch is at exactly 1: 1.0 still gets two decimals, while 0.5 gets four, so that sub-dollar
// prices keep their finer steps.
TEST(PriceText, TwoDecimalsFromOneFourBelow) {
  EXPECT_EQ(th::price_text(12.5), "12.50");
  EXPECT_EQ(th::price_text(1.0), "1.00");
  EXPECT_EQ(th::price_text(0.5), "0.5000");
  EXPECT_EQ(th::price_text(0.01), "0.0100");
  EXPECT_EQ(th::signed_text(0.0, 2), "+0.00");
  // Negative zero must read the same as zero; plain printf formatting with a forced sign would
  // give "-0.00" here.
  EXPECT_EQ(th::signed_text(-0.0, 2), "+0.00");
  EXPECT_EQ(th::signed_text(-3.24, 1), "-3.2");
  EXPECT_EQ(th::signed_text(1.234, 2), "+1.23");
}

// An empty book gives six lines: status, empty, header, rule, empty, reminder. The metrics line is
// missing altogether rather than filled with zeros.
TEST(BookPanel, EmptyConnectedBookShowsWaitingAndNoMetrics) {
  FrameFixture f;
  EXPECT_EQ(texts_of(book_panel_lines(f.book_inputs())),
            (Texts{" AAPL L2 | Waiting for data...", "", k_header, k_rule, "", k_reminder}));
  const auto lines = book_panel_lines(f.book_inputs());
  EXPECT_EQ(lines[0].spans[0].style, th::k_white_bold);
  EXPECT_EQ(lines[5].spans[0].style, th::k_gray);
}

// A lost connection wins over the book's content: the first case has both sides filled and still
// shows only DISCONNECTED. A spread needs both sides, so bids alone give "--".
TEST(BookPanel, StatusLine) {
  struct Case {
    const char* name;
    bool connected;
    bool bids, asks;
    const char* expected;
  };
  const Case cases[] = {
      {"disconnected hides the book state", false, true, true, " AAPL L2 | DISCONNECTED"},
      {"bids only have no spread", true, true, false, " AAPL L2 | Depth: 10 | Spread: -- | Updates: 1"},
      {"spread below 1 gets four decimals", true, true, true,
       " AAPL L2 | Depth: 10 | Spread: $0.0100 | Updates: 2"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps the update count predictable: one added row gives
    // "Updates: 1", two give "Updates: 2".
    FrameFixture f;
    f.connected = c.connected;
    if (c.bids) f.add_row(book::Side::Bid, 10.00, 100);
    if (c.asks) f.add_row(book::Side::Ask, 10.01, 100);
    EXPECT_EQ(text_of(book_panel_lines(f.book_inputs())[0]), c.expected) << c.name;
  }
  // 11.5 - 10.0 = 1.5 is not below 1, so the spread gets two decimals, unlike the 0.01 of the last
  // case above.
  FrameFixture wide;
  wide.add_row(book::Side::Bid, 10.0, 1);
  wide.add_row(book::Side::Ask, 11.5, 1);
  EXPECT_EQ(text_of(book_panel_lines(wide.book_inputs())[0]),
            " AAPL L2 | Depth: 10 | Spread: $1.50 | Updates: 2");
}

// With all these fields set the order is status, depth warning, company, volume, LULD, and then
// the ladder. The lower band of 0.5 is printed with four decimals beside an upper band with two,
// since each price picks its own format.
TEST(BookPanel, WarningCompanyVolumeAndLuldLinesInOrder) {
  FrameFixture f;
  f.status = "market depth not subscribed";
  f.company = feed::CompanyInfo{"Apple Inc", "Technology", "Computers"};
  f.volume = 1'530'000;
  f.vwap = 187.3;
  f.luld_enabled = true;
  f.luld_connected = true;
  f.luld_upper = 190.5;
  f.luld_lower = 0.5;
  const auto lines = book_panel_lines(f.book_inputs());
  EXPECT_EQ(texts_of(lines), (Texts{" AAPL L2 | Waiting for data...", " ⚠ Depth: market depth not subscribed",
                                    " Apple Inc | Technology / Computers", " Vol: 1.5M  VWAP: 187.30",
                                    " LULD: ▲190.50 / ▼0.5000", "", k_header, k_rule, "", k_reminder}));
  // Labels and values are separate spans, so the colours are checked by index: on the volume line
  // spans 1 and 3 are the two figures, and on the LULD line spans 1 and 2 are the upper and the
  // lower band.
  EXPECT_EQ(lines[1].spans[0].style, th::k_yellow);
  EXPECT_EQ(lines[2].spans[0].style, th::k_yellow);
  EXPECT_EQ(lines[2].spans[1].style, th::k_gray);
  EXPECT_EQ(lines[3].spans[1].style, th::k_cyan);
  EXPECT_EQ(lines[3].spans[3].style, th::k_cyan);
  EXPECT_EQ(lines[4].spans[1].style, th::k_magenta);
  EXPECT_EQ(lines[4].spans[2].style, th::k_gray);
}

// The settings warning is set on the inputs after the fixture has built them. The test fixes its
// place before the depth warning, and shows that both appear without a connection.
TEST(BookPanel, ASkippedSettingsFileIsShownRightUnderTheStatusLine) {
  FrameFixture f;
  f.connected = false;
  f.status = "delayed";
  BookInputs inputs = f.book_inputs();
  inputs.settings_warning = "Settings file /h/s.json ignored: the file is empty";
  const auto lines = book_panel_lines(inputs);
  // Stops the test here if lines are missing, because begin() + 3 below would otherwise run past
  // the end.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(texts_of({lines.begin(), lines.begin() + 3}),
            (Texts{" AAPL L2 | DISCONNECTED", " ⚠ Settings file /h/s.json ignored: the file is empty",
                   " ⚠ Depth: delayed"}));
  EXPECT_EQ(lines[1].spans[0].style, th::k_yellow);
}

// The volume line appears as soon as either figure is known, with the other printed as zero. The
// LULD line appears whenever LULD is enabled, but shows bands only when its feed is connected and
// both are set: 10 and 0 still reads "connecting...". An empty industry and category drop the
// separator along with the text.
TEST(BookPanel, OptionalLinesTextVariants) {
  struct Case {
    const char* name;
    double volume, vwap;
    bool luld_enabled, luld_connected;
    double upper, lower;
    std::optional<feed::CompanyInfo> company;
    Texts middle;  // lines between the status line and the empty line
  };
  const Case cases[] = {
      {"nothing known", 0, 0, false, false, 0, 0, std::nullopt, {}},
      {"volume 0 with a VWAP", 0, 187.3, false, false, 0, 0, std::nullopt, {" Vol: 0  VWAP: 187.30"}},
      {"thousands", 12'345, 1, false, false, 0, 0, std::nullopt, {" Vol: 12K  VWAP: 1.00"}},
      {"units", 999, 0, false, false, 0, 0, std::nullopt, {" Vol: 999  VWAP: 0.0000"}},
      {"LULD band still 0", 0, 0, true, true, 10, 0, std::nullopt, {" LULD: connecting..."}},
      {"LULD feed not connected", 0, 0, true, false, 10, 9, std::nullopt, {" LULD: connecting..."}},
      {"company without industry and category",
       0,
       0,
       false,
       false,
       0,
       0,
       feed::CompanyInfo{"Apple", "", ""},
       {" Apple"}},
  };
  for (const Case& c : cases) {
    FrameFixture f;
    f.volume = c.volume;
    f.vwap = c.vwap;
    f.luld_enabled = c.luld_enabled;
    f.luld_connected = c.luld_connected;
    f.luld_upper = c.upper;
    f.luld_lower = c.lower;
    f.company = c.company;
    Texts expected{" AAPL L2 | Waiting for data..."};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    // These five lines close the panel in every case, so a case lists only what comes between them
    // and the status line.
    for (const auto& tail : {std::string(), k_header, k_rule, std::string(), k_reminder})
      expected.push_back(tail);
    EXPECT_EQ(texts_of(book_panel_lines(f.book_inputs())), expected) << c.name;
  }
}

// The reasons under the status line and on the LULD line: a relay retries, the direct feed does not.
TEST(BookPanel, FeedAndLuldReasons) {
  struct Case {
    const char* name;
    bool connected;
    std::string feed_failure;
    bool retries;
    bool luld_connected;
    std::string luld_failure;
    Texts middle;  // lines between the status line and the empty line
  };
  // A failure text may outlast the failure. The feed's reason is shown only while disconnected,
  // and the LULD reason only while LULD is not connected, so a text left over from an earlier
  // attempt must not appear in the "connected again" and "LULD subscribed" cases.
  const Case cases[] = {
      {"relay refused",
       false,
       "Connection refused",
       true,
       false,
       "",
       {" ⚠ Feed: Connection refused (retrying)", " LULD: connecting..."}},
      {"direct feed ended",
       false,
       "TWS error 354: Requested market data is not subscribed.",
       false,
       false,
       "",
       {" ⚠ Feed: TWS error 354: Requested market data is not subscribed.", " LULD: connecting..."}},
      {"connected again", true, "Connection refused", true, false, "", {" LULD: connecting..."}},
      {"LULD refused",
       true,
       "",
       true,
       false,
       "Connection refused",
       {" LULD: connecting... (Connection refused)"}},
      {"LULD subscribed, bands not yet known",
       true,
       "",
       true,
       true,
       "Connection refused",
       {" LULD: connecting..."}},
  };
  for (const Case& c : cases) {
    FrameFixture f;
    f.connected = c.connected;
    f.feed_failure = c.feed_failure;
    f.feed_retries = c.retries;
    f.luld_enabled = true;
    f.luld_connected = c.luld_connected;
    f.luld_failure = c.luld_failure;
    const auto lines = book_panel_lines(f.book_inputs());
    Texts middle = texts_of(lines);
    // Drops the status line, then keeps as many lines as the case expects. If the panel had fewer,
    // resize() would pad with empty strings and the comparison would fail.
    middle.erase(middle.begin());
    middle.resize(c.middle.size());
    EXPECT_EQ(middle, c.middle) << c.name;
    // The resize above would hide a surplus line, so the total is checked too: the 6 are the
    // status line, the empty line, header, rule, the second empty line and the reminder.
    EXPECT_EQ(texts_of(lines).size(), c.middle.size() + 6) << c.name;
  }
}

// The snapshot starts with Z, then pressure, although the line prints pressure first. Z is
// coloured only beyond 0.5 either way: 0.5 stays white, 0.51 is green and -0.51 red. Pressure is
// neutral at 1.0, and the cumulative figures at 0.
TEST(BookPanel, MetricsLineTextsAndColours) {
  struct Case {
    metrics::MetricsSnapshot snapshot;
    const char* expected;
    term::Style pressure, z, cum_100, cum_20, cum_5;
  };
  const Case cases[] = {
      {{0.0, 1.0, 0, 0, 0, 0, 0},
       " Pressure: 1.00  Z: +0.00  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 0/0",
       th::k_white,
       th::k_white,
       th::k_white,
       th::k_white,
       th::k_white},
      {{std::nullopt, 1.5, 12.04, -3.24, 0.5, 7, 3},
       " Pressure: 1.50  Z: --  Cum100/20/5: +12.0/-3.2/+0.5  Ticks: 7/3",
       th::k_green,
       th::k_white,
       th::k_green,
       th::k_red,
       th::k_green},
      {{-0.51, 0.25, 0, 0, 0, 0, 0},
       " Pressure: 0.25  Z: -0.51  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 0/0",
       th::k_red,
       th::k_red,
       th::k_white,
       th::k_white,
       th::k_white},
      {{0.51, 1.0, 0, 0, 0, 0, 0},
       " Pressure: 1.00  Z: +0.51  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 0/0",
       th::k_white,
       th::k_green,
       th::k_white,
       th::k_white,
       th::k_white},
      {{0.5, 1.0, 0, 0, 0, 0, 0},
       " Pressure: 1.00  Z: +0.50  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 0/0",
       th::k_white,
       th::k_white,
       th::k_white,
       th::k_white,
       th::k_white},
  };
  for (const Case& c : cases) {
    FrameFixture f;
    // One row is enough to bring up the metrics line, which an empty book does not have.
    f.add_row(book::Side::Ask, 10, 1);
    f.metrics = c.snapshot;
    f.connected = false;  // the metrics line depends on the book's content only
    const auto lines = book_panel_lines(f.book_inputs());
    ASSERT_GE(lines.size(), 2u);
    const auto& spans = lines[1].spans;
    // Seven labels or separators alternate with seven values, labels at even indexes. The
    // assertion also guards the fixed indexes below.
    ASSERT_EQ(spans.size(), 14u);
    EXPECT_EQ(text_of(lines[1]), c.expected);
    EXPECT_EQ(spans[1].style, c.pressure) << c.expected;
    EXPECT_EQ(spans[3].style, c.z) << c.expected;
    EXPECT_EQ(spans[5].style, c.cum_100) << c.expected;
    EXPECT_EQ(spans[7].style, c.cum_20) << c.expected;
    EXPECT_EQ(spans[9].style, c.cum_5) << c.expected;
    // The two tick counts keep their colours whatever their values, even at 0/0.
    EXPECT_EQ(spans[11].style, th::k_green);
    EXPECT_EQ(spans[13].style, th::k_red);
    for (int gray : {0, 2, 4, 6, 8, 10, 12}) EXPECT_EQ(spans[gray].style, th::k_gray) << gray;
  }
}

// The ladder rows of a panel: the lines after the rule up to the empty line before the reminder.
Texts ladder_rows(const FrameFixture& f) {
  const Texts all = texts_of(book_panel_lines(f.book_inputs()));
  Texts rows;
  bool in_ladder = false;
  // Leaves out the last two lines, the empty one and the reminder. Written as i + 2 < size because
  // size - 2 would wrap around for a panel of fewer than two lines.
  for (std::size_t i = 0; i + 2 < all.size(); ++i) {
    // The flag is tested before it is set, so the rule itself does not become a row.
    if (in_ladder) rows.push_back(all[i]);
    if (all[i] == k_rule) in_ladder = true;
  }
  return rows;
}

// Both sides share one scale, the largest size on either: 1000 fills the 10 cells, and 500 on the
// ask side gets 5. Fractions round up, so 101 gets 2 cells where 100 gets 1, and only a size of 0
// has no bar.
TEST(BookPanel, LadderRowsWithBarsScaledToTheLargestLevel) {
  FrameFixture f;
  // Puts something in the book. The ladder is drawn from the levels assigned below, so this row's
  // size of 1 is not among the expected rows.
  f.add_row(book::Side::Bid, 10, 1);
  f.bids = {level(10.00, 1000), level(9.99, 100), level(9.98, 0)};
  f.asks = {level(10.01, 101), level(0.5, 500)};
  EXPECT_EQ(ladder_rows(f), (Texts{
                                "     1000 ██████████    10.00 │ 10.01    ██         101     ",
                                "      100          █     9.99 │ 0.5000   █████      500     ",
                                "        0                9.98 │ " + k_blank29,
                            }));
  const auto lines = book_panel_lines(f.book_inputs());
  // Counted from the end, since the lines above the ladder vary: three ladder rows plus the empty
  // line and the reminder make 5.
  const auto& row = lines[lines.size() - 5].spans;  // first ladder row
  ASSERT_EQ(row.size(), 7u);
  EXPECT_EQ(row[0].style, th::k_green);
  EXPECT_EQ(row[1].style, th::k_green);
  EXPECT_EQ(row[2].style, th::k_white);
  EXPECT_EQ(row[3].style, th::k_gray);
  EXPECT_EQ(row[4].style, th::k_white);
  EXPECT_EQ(row[5].style, th::k_red);
  EXPECT_EQ(row[6].style, th::k_red);
}

TEST(BookPanel, AsksOnlyAndNonPositiveSizes) {
  FrameFixture f;
  f.add_row(book::Side::Ask, 10, 1);
  f.asks = {level(10.00, -5), level(10.01, 0)};  // largest below 1: scale 1, no bars
  // A negative size is printed as it is, and neither row gets a bar.
  EXPECT_EQ(ladder_rows(f), (Texts{k_blank29 + " │ 10.00               -5      ",
                                   k_blank29 + " │ 10.01               0       "}));
}

// A level gets contributor rows only with two or more contributors, so the single IEX at 10.02 has
// none. Both sides of a level share these rows: three bids beside two asks take three rows, the
// last with an empty right half, before the next level starts. A nameless contributor is shown as
// L1. Names are padded to 4 cells but not cut, so NSDQBX pushes the │ two cells to the right.
TEST(BookPanel, ContributorRowsForCrowdedLevels) {
  FrameFixture f;
  f.add_row(book::Side::Bid, 10, 1);
  f.bids = {level(10.00, 60, {{"ARCA", 10}, {"", 20}, {"NSDQBX", 30}}), level(9.99, 5)};
  f.asks = {level(10.01, 30, {{"EDGX", 10}, {"BATS", 20}}), level(10.02, 5, {{"IEX", 5}})};
  EXPECT_EQ(ladder_rows(f), (Texts{
                                "       60 ██████████    10.00 │ 10.01    █████      30      ",
                                "       10 [ARCA]              │               [EDGX] 10",
                                "       20 [L1  ]              │               [BATS] 20",
                                "       30 [NSDQBX]              │ ",
                                "        5          █     9.99 │ 10.02    █          5       ",
                            }));
  const auto lines = book_panel_lines(f.book_inputs());
  // Five ladder rows and the two closing lines put the first contributor row sixth from the end.
  for (const auto& span : lines[lines.size() - 6].spans) EXPECT_EQ(span.style, th::k_gray);
}

// The widest size, 1200, needs 4 cells and the widest price 8. Size and price each occur on both
// sides, and the rest of a row takes 29 cells, so the line is 2 × 4 + 2 × 8 + 29 = 53 wide.
TEST(BookPanel, CompactLadderColumnsAreAsWideAsTheirNumbers) {
  FrameFixture f;
  f.add_row(book::Side::Bid, 12345.67, 1);
  f.bids = {level(12345.67, 300), level(12345.66, 1200, {{"ARCA", 700}, {"NSDQ", 500}})};
  f.asks = {level(12345.70, 100)};
  const LadderColumns columns = compact_ladder_columns(f.book_inputs());
  EXPECT_EQ(columns.size, 4u);
  EXPECT_EQ(columns.price, 8u);
  EXPECT_EQ(columns.line_width(), 53u);
  const Texts all = texts_of(book_panel_lines(f.book_inputs(), 53, columns));
  // The last eight lines without the closing two: header, rule, two levels and the two
  // contributors of the second level.
  const Texts ladder(all.end() - 8, all.end() - 2);
  const auto dashes = [](int n) {
    std::string text;
    // The dash takes several bytes in UTF-8, so the string constructor that repeats a single char
    // cannot build this.
    for (int i = 0; i < n; ++i) text += "─";
    return text;
  };
  EXPECT_EQ(ladder, (Texts{
                        " Size  Bar          Price │ Price          Bar  Size",
                        " " + dashes(25) + "┼" + dashes(26),
                        "  300        ███ 12345.67 │ 12345.70 █          100 ",
                        " 1200 ██████████ 12345.66 │ " + std::string(25, ' '),
                        "  700 [ARCA]              │ ",
                        "  500 [NSDQ]              │ ",
                    }));
  for (const auto& line : ladder) EXPECT_LE(term::display_width(line), columns.line_width()) << line;

  // With nothing to show the columns are as wide as the header's words.
  const LadderColumns empty = compact_ladder_columns(FrameFixture{}.book_inputs());
  EXPECT_EQ(empty.size, 4u);
  EXPECT_EQ(empty.price, 5u);

  // A wider panel gives the sizes, then the prices, their columns back, up to the ladder's own layout.
  struct Case {
    std::size_t width;
    std::size_t size, price;
  };
  // The smallest layout is 2 × 4 + 2 × 5 + 29 = 47 wide, and a panel of 40 still gets it. Each
  // extra cell in a column costs two, one per side: 52 allows sizes of 6 (51 wide) with one cell
  // left over, 58 allows 8 and 6 (57 wide), and from 61 on both stay at 8.
  for (const Case c :
       {Case{40, 4, 5}, Case{47, 4, 5}, Case{52, 6, 5}, Case{58, 8, 6}, Case{61, 8, 8}, Case{99, 8, 8}}) {
    const LadderColumns within = ladder_columns_within(FrameFixture{}.book_inputs(), c.width);
    EXPECT_EQ(within.size, c.size) << c.width;
    EXPECT_EQ(within.price, c.price) << c.width;
  }
}

TEST(BookPanel, AWarningTooWideForThePanelLosesItsMiddleAndKeepsItsEnd) {
  const std::string reason = "cannot reach wss://relay.example.com:443/api/ws/l2: Connection refused";
  struct Case {
    const char* name;
    void (*set)(BookInputs&, std::string_view);
    std::string head;
    std::string tail;
  };
  const Case cases[] = {
      {"feed", [](BookInputs& in, std::string_view r) { in.feed_failure = r; }, " ⚠ Feed: ", " (retrying)"},
      {"depth status", [](BookInputs& in, std::string_view r) { in.status = r; }, " ⚠ Depth: ", ""},
      {"recording", [](BookInputs& in, std::string_view r) { in.recording_error = r; },
       " ⚠ Recording stopped: ", ""},
      {"LULD",
       [](BookInputs& in, std::string_view r) {
         in.luld_failure = r;
         // Without this there would be no LULD line to carry the reason.
         in.luld_enabled = true;
       },
       " LULD: connecting... (", ")"},
      {"replay",
       [](BookInputs& in, std::string_view r) {
         // The inputs hold only a pointer to the replay view, so it has to outlive this lambda; a
         // local would be gone by the time the panel is built.
         static ReplayView stopped;
         stopped.finished = true;
         stopped.stop_reason = r;
         in.replay = &stopped;
       },
       " ■ Replay stopped: ", ""},
  };
  FrameFixture f;
  // The feed's reason is shown only while disconnected.
  f.connected = false;
  for (const Case& c : cases) {
    BookInputs in = f.book_inputs();
    c.set(in, reason);
    // Finds the warning by its head. If there is none the result is empty, which fails the checks
    // below instead of passing unnoticed.
    const auto warning = [&](std::size_t width) {
      for (const auto& text : texts_of(book_panel_lines(in, width)))
        if (text.rfind(c.head, 0) == 0) return text;
      return std::string();
    };
    EXPECT_EQ(warning(200), c.head + reason + c.tail) << c.name << ": fits, as it is";
    const std::string cut = warning(50);
    // The cut line uses the full width. The head, the start of the reason, its last word and the
    // tail all survive, and the ellipsis replaces what was between them.
    EXPECT_EQ(term::display_width(cut), 50u) << c.name << ": " << cut;
    EXPECT_EQ(cut.rfind(c.head + "cannot reach", 0), 0u) << c.name << ": " << cut;
    EXPECT_TRUE(cut.ends_with("refused" + c.tail)) << c.name << ": " << cut;
    EXPECT_NE(cut.find("…"), std::string::npos) << c.name << ": " << cut;
  }

  // In a box: the end of the feed's warning is at the right border.
  BookInputs in = f.book_inputs();
  in.feed_failure = reason;
  term::Buffer buffer(term::Rect{0, 0, 40, 6});
  render_book_panel(in, buffer.area(), buffer);
  // Row 0 is the border and row 1 the status line, so the warning is in row 2. The box leaves it
  // 38 cells inside the borders.
  EXPECT_TRUE(buffer.line_text(2).ends_with("ed (retrying)│")) << buffer.line_text(2);
}

// The rule is cut at the right border; the header's ask titles, which do not fit whole, are left out.
TEST(BookPanel, RenderedInABoxCutAtTheBottomAndTheRight) {
  FrameFixture f;
  term::Buffer buffer(term::Rect{0, 0, 40, 6});
  render_book_panel(f.book_inputs(), buffer.area(), buffer);
  // Six rows less two borders leave room for four of the six lines, so the empty line and the
  // reminder at the bottom are not drawn.
  EXPECT_EQ(buffer.lines(), (Texts{
                                "┌ AAPL L2 Book ────────────────────────┐",
                                "│ AAPL L2 | Waiting for data...        │",
                                "│                                      │",
                                "│     Size  Bar          Price │       │",
                                "│ ─────────────────────────────┼───────│",
                                "└──────────────────────────────────────┘",
                            }));
  // at() takes the column first: this is the title in the top border, the next the corner, and the
  // last the first cell of the status line.
  EXPECT_EQ(buffer.at(1, 0).style(), th::k_white_bold);
  EXPECT_EQ(buffer.at(0, 0).style(), th::k_gray);
  EXPECT_EQ(buffer.at(1, 1).style(), th::k_white_bold);
}

// The replay line carries the outage it is in, then the jump over it, and a mark's label, each for 10 s
// of recorded time after it passed; a narrow panel leaves them out before the position.
TEST(BookPanel, TheReplayLineShowsAnOutageTheJumpOverItAndAMark) {
  // Times are in microseconds, so an offset of -2'000'000 in the cases below means 09:33:18.
  constexpr std::int64_t k_at = 1'797'500'000'000'000;  // 2026-12-17T09:33:20 UTC
  const std::string head = " ⏵ Replay 1× | 09:33:20.000 UTC | 40 %";
  struct Case {
    const char* name;
    std::int64_t position;  // since k_at
    std::int64_t from, to, mark;
    std::string label;
    std::string tail;
  };
  // An outage with a start but no end is still going on; once it has an end, the line gives the
  // jump's length, as in -500'000 - (-21'500'000) = 21.0 s. The limit of 10 s is inclusive: a mark
  // exactly 10'000'000 back is shown, and one microsecond more hides it, as it does for the jump.
  const Case cases[] = {
      {"nothing yet", 0, 0, 0, 0, "", ""},
      {"in the outage", 0, -2'000'000, 0, 0, "", " | outage since 09:33:18.000"},
      {"just after it", 0, -21'500'000, -500'000, 0, "",
       " | jumped 21.0 s: outage 09:32:58.500-09:33:19.500"},
      {"long after it", 0, -40'000'000, -10'000'001, 0, "", ""},
      {"a mark", 0, 0, 0, -10'000'000, "open \"bell\"", " | ⚑ 09:33:10.000 open \"bell\""},
      {"an old mark", 0, 0, 0, -10'000'001, "x", ""},
      {"a mark without a label, after a jump", 0, -3'000'000, -1'000'000, -250'000, "",
       " | jumped 2.0 s: outage 09:33:17.000-09:33:19.000 | ⚑ 09:33:19.750"},
  };
  for (const Case& c : cases) {
    ReplayView replay;
    replay.percent = 40;
    replay.position_us = k_at + c.position;
    // An offset of 0 means "not set" in the cases, so the field keeps its default instead of
    // becoming k_at.
    if (c.from != 0) replay.outage_from_us = k_at + c.from;
    if (c.to != 0) replay.outage_to_us = k_at + c.to;
    if (c.mark != 0) replay.mark_us = k_at + c.mark;
    replay.mark_label = c.label;
    EXPECT_EQ(text_of(replay_line(replay)), head + c.tail) << c.name;
  }
  ReplayView replay;
  replay.percent = 40;
  replay.position_us = k_at;
  replay.outage_from_us = k_at - 1;
  replay.mark_us = k_at;
  replay.mark_label = "gone first";
  const term::Line line = replay_line(replay);
  EXPECT_EQ(line.spans.size(), 5u);
  // The first three spans make up the head; the outage and the mark are one span each. Ten spare
  // cells are too few for the outage text, so it is left out whole, and the mark after it as well.
  EXPECT_EQ(term::spans_shown(line, term::display_width(head) + 10), 3u) << "whole spans, the figures first";
}

}  // namespace
}  // namespace depthwarden::tui
