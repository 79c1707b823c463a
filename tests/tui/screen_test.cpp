#include "tui/screen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "frame_fixture.hpp"
#include "tui/theme.hpp"

namespace depthwarden::tui {
namespace {

using testing::cells_text;
using testing::FrameFixture;
using testing::level;
namespace th = theme;

ViewState view;  // what the views keep; these screens show no heatmap

// Only the price is required, so a test spells out the size or time just where it matters. The
// exchange is the same for all trades, which lets the expected rows end in a fixed NSDQ.
feed::TradeUpdate trade(double price, std::int64_t size = 100, std::string time = "09:30:00") {
  return feed::TradeUpdate{std::move(time), "NSDQ", price, size};
}

// The row of the buffer (y) at which the tape's title sits, searching column x downwards.
int title_row(const term::Buffer& buffer, int x, std::string_view title) {
  for (int y = 0; y < buffer.area().height; ++y) {
    // x is the panel's left border, so the title starts one column further in. The byte length
    // serves as the column count, which holds for ASCII titles.
    if (cells_text(buffer, x + 1, y, static_cast<int>(title.size())) == title) return y;
  }
  // No row has this number, so a missing title fails the caller's comparison.
  return -1;
}

TEST(Screen, LayoutWithAndWithoutTheChart) {
  FrameFixture f;
  term::Buffer buffer(term::Rect{0, 0, 100, 40});
  render_screen(f.inputs(), view, buffer.area(), buffer);
  // 65 % of 100 columns for the book, the tape over the whole right column.
  EXPECT_EQ(cells_text(buffer, 0, 0, 15), "┌ AAPL L2 Book ");
  EXPECT_EQ(buffer.at(64, 0).text(), "┐");
  EXPECT_EQ(title_row(buffer, 65, " T&S "), 0);
  EXPECT_EQ(buffer.at(65, 39).text(), "└");

  f.chart_enabled = true;
  buffer.reset();
  render_screen(f.inputs(), view, buffer.area(), buffer);
  EXPECT_EQ(title_row(buffer, 65, " Price "), 0);
  EXPECT_EQ(title_row(buffer, 65, " T&S "), 20);
  EXPECT_EQ(cells_text(buffer, 66, 1, 22), " Waiting for trades...");
  EXPECT_EQ(buffer.at(67, 1).style(), th::k_gray);
}

TEST(Screen, TheBookPanelKeepsAWholeLadderRowWhenTheTerminalIsWideEnough) {
  struct Case {
    std::uint16_t width;
    std::uint16_t book_width;
  };
  // 65 % of 80 is 52: the ladder's 61 columns and two borders win; from 97 columns 65 % is enough.
  const Case cases[] = {{80, 63}, {63, 63}, {62, 40}, {97, 63}, {100, 65}, {200, 130}};
  // From 63 columns on, the book gets the larger of 63 and 65 %, rounded down: 97 gives 63.05, so
  // 63, and 200 gives 130. Below that the minimum cannot fit and the plain share applies, so 62
  // gives 40. At exactly 63 nothing is left for the tape.
  for (const Case& c : cases) {
    const auto columns = screen_columns(term::Rect{0, 0, c.width, 24});
    EXPECT_EQ(columns[0].width, c.book_width) << c.width;
    EXPECT_EQ(columns[1].x, c.book_width) << c.width;
    // The widths must add up to the screen, so rounding may not leave an unused column at the
    // edge.
    EXPECT_EQ(columns[0].width + columns[1].width, c.width) << c.width;
  }
}

TEST(Screen, TheLayoutTreePutsTheHeatmapInTheChartsPlaceAndTheBookAloneWithoutTheTape) {
  FrameFixture f;
  f.chart_enabled = true;
  const term::Rect area{0, 0, 101, 31};
  const std::array<term::Extent, 2> columns{term::Extent::weight(65), term::Extent::weight(35)};
  const auto chart = term::lay_out(screen_layout(f.inputs(), columns, true), area);
  FrameInputs heatmap = f.inputs();
  heatmap.heatmap.shown = true;
  const auto with_heatmap = term::lay_out(screen_layout(heatmap, columns, true), area);
  const auto leaf = [](ScreenPanel panel) { return static_cast<int>(panel); };
  const std::vector<term::Placement> expected = {{leaf(ScreenPanel::Book), {0, 0, 66, 31}},
                                                 {leaf(ScreenPanel::Chart), {66, 0, 35, 16}},
                                                 {leaf(ScreenPanel::Tape), {66, 16, 35, 15}}};
  EXPECT_EQ(chart, expected);
  ASSERT_EQ(with_heatmap.size(), 3u);
  EXPECT_EQ(with_heatmap[1].leaf, leaf(ScreenPanel::Heatmap));
  EXPECT_EQ(with_heatmap[1].area, expected[1].area);
  const std::vector<term::Placement> alone = {{leaf(ScreenPanel::Book), area}};
  EXPECT_EQ(term::lay_out(screen_layout(f.inputs(), columns, false), area), alone);
}

TEST(Screen, AnAsciiBufferGetsAFrameOfAsciiOnly) {
  FrameFixture f;
  f.add_row(book::Side::Bid, 10.00, 500);
  f.bids = {level(10.00, 500, {{"NSDQ", 300}, {"ARCA", 200}})};
  f.asks = {level(10.01, 100)};
  f.trades = {trade(10.00), trade(10.01)};
  f.price_history = {10.00, 10.01, 9.99, 10.02};
  f.luld_enabled = f.luld_connected = f.chart_enabled = true;
  f.luld_upper = 11;
  f.luld_lower = 9;
  f.connected = false;
  FrameInputs in = f.inputs();
  in.book.feed_failure = "Connection refused";
  term::Buffer buffer(term::Rect{0, 0, 100, 30});
  buffer.set_ascii(true);
  render_screen(in, view, buffer.area(), buffer);
  const auto lines = buffer.lines();
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  })) << all;
  EXPECT_EQ(lines[0].substr(0, 16), "+ AAPL L2 Book -");
  EXPECT_EQ(lines[1][0], '|');
  EXPECT_NE(all.find(" ! Feed: Connection refused (retrying)"), std::string::npos) << all;
  EXPECT_NE(all.find(" LULD: ^11.00 / v9.00"), std::string::npos) << all;
  EXPECT_NE(all.find("--+--"), std::string::npos) << "the ladder's rule";
  EXPECT_NE(all.find("##########    10.00 | 10.01    ##"), std::string::npos) << all;
  // The chart's line: dots as ' . or : right of the axis.
  const int graph_left = 65 + 1 + 5 + 1;
  std::size_t marks = 0;
  for (int y = 1; y < 14; ++y)
    for (int x = graph_left; x < 99; ++x)
      marks += std::string_view("'.:").find(buffer.at(x, y).text()[0]) != std::string_view::npos;
  EXPECT_GT(marks, 10u) << all;
}

TEST(Tape, NewestRowsFirstLimitedByThePanelHeight) {
  struct Case {
    std::size_t trades;
    std::uint16_t height;
    std::size_t rows;
  };
  // Five lines of the height hold no trade: two borders, the header, its rule and one more. A
  // height of 20 therefore shows 15 of 200 trades, 6 shows one, and 5 or less shows none.
  for (const Case c : {Case{3, 20, 3}, Case{200, 20, 15}, Case{10, 5, 0}, Case{10, 6, 1}, Case{10, 2, 0}}) {
    std::deque<feed::TradeUpdate> trades;
    // The size doubles as a serial number, so the newest of 200 trades is the one of size 199.
    for (std::size_t i = 0; i < c.trades; ++i)
      trades.push_back(trade(10.0 + 0.01 * i, static_cast<std::int64_t>(i)));
    term::Buffer buffer(term::Rect{0, 0, 40, c.height});
    render_tape({trades}, buffer.area(), buffer);
    std::size_t rows = 0;
    // A trade row is recognised by a blank followed by the 0 that begins 09:30:00. Counting starts
    // at row 3, below the border, header and rule.
    for (int y = 3; y + 1 < c.height; ++y)
      rows += buffer.at(1, y).text() == " " && buffer.at(2, y).text() == "0";
    EXPECT_EQ(rows, c.rows) << c.trades << " trades, height " << c.height;
    if (c.rows > 0) {  // the newest on top
      EXPECT_EQ(buffer.line_text(3).find(std::to_string(c.trades - 1)) != std::string::npos, true);
    }
  }
}

TEST(Tape, HeaderRowsAndColours) {
  std::deque<feed::TradeUpdate> trades{trade(10.00, 5, "09:30:01"), trade(10.05, 700, "09:30:02"),
                                       trade(0.5, 1234567, "09:30:03")};
  term::Buffer buffer(term::Rect{0, 0, 40, 8});
  // The 0.5 comes last in the deque and so lands on row 3. It gets four decimals for being below
  // 1, while the other prices get two, and all of them stay aligned on the right.
  render_tape({trades}, buffer.area(), buffer);
  EXPECT_EQ(buffer.lines(), (std::vector<std::string>{
                                "┌ T&S ─────────────────────────────────┐",
                                "│ Time     Price     Size    Exch      │",
                                "│ ─────────────────────────────────    │",
                                "│ 09:30:03   0.5000 1234567  NSDQ      │",
                                "│ 09:30:02    10.05     700  NSDQ      │",
                                "│ 09:30:01    10.00       5  NSDQ      │",
                                "│                                      │",
                                "└──────────────────────────────────────┘",
                            }));
  EXPECT_EQ(buffer.at(1, 0).style(), th::k_white_bold);
  EXPECT_EQ(buffer.at(0, 0).style(), th::k_gray);
  EXPECT_EQ(buffer.at(2, 1).style(), th::k_gray);
  EXPECT_EQ(buffer.at(2, 3).style(), th::k_red);    // 0.5 after 10.05
  EXPECT_EQ(buffer.at(2, 4).style(), th::k_green);  // 10.05 after 10.00
  EXPECT_EQ(buffer.at(2, 5).style(), th::k_white);  // the oldest
  EXPECT_EQ(buffer.at(30, 5).style(), th::k_gray);  // exchange
}

// A time text longer than the time column ("09:30:01.250" from a relay) is cut to it, so no other column
// moves; a size wider than its column widens the column, and its title, for every row.
TEST(Tape, ALongTimeIsCutToItsColumnAndAWideSizeWidensItsColumnForEveryRow) {
  std::deque<feed::TradeUpdate> trades{trade(10.00, 5, "09:30:01.250"), trade(10.05, 12'345'678, "09:30:02"),
                                       trade(9.99, 700, "9:30")};
  term::Buffer buffer(term::Rect{0, 0, 40, 8});
  render_tape({trades}, buffer.area(), buffer);
  EXPECT_EQ(buffer.lines(), (std::vector<std::string>{
                                "┌ T&S ─────────────────────────────────┐",
                                "│ Time     Price      Size    Exch     │",
                                "│ ──────────────────────────────────   │",
                                "│ 9:30         9.99      700  NSDQ     │",
                                "│ 09:30:02    10.05 12345678  NSDQ     │",
                                "│ 09:30:01    10.00        5  NSDQ     │",
                                "│                                      │",
                                "└──────────────────────────────────────┘",
                            }));
  // The screen keeps a tape only where its figures fit their columns shrunk to them: the time's 8, the
  // prices' 5 (the title's), the sizes' 8 here and 4 (the title's) for a size of 100, a blank before each.
  EXPECT_EQ(tape_width({trades}), 26u);
  EXPECT_EQ(tape_width({{trade(10.00)}}), 22u);
}

TEST(Tape, ANarrowTapeLeavesOutTheExchangeShrinksItsColumnsAndNeverCutsANumber) {
  struct Case {
    std::uint16_t inner_width;
    const char* header;
    const char* row;
  };
  const Case cases[] = {
      {32, " Time     Price     Size    Exch", " 09:30:00 12345.67     100  NSDQ"},
      {31, " Time     Price     Size       ", " 09:30:00 12345.67     100     "},
      {26, " Time     Price     Size  ", " 09:30:00 12345.67     100"},
      {25, " Time     Price    Size  ", " 09:30:00 12345.67    100"},  // the size's column shrinks
      {23, " Time     Price    Size", " 09:30:00 12345.67  100"},      // to its widest size and title
      {22, " Time     Price       ", " 09:30:00 12345.67    "},
      {18, " Time     Price   ", " 09:30:00 12345.67"},
      {17, " Time            ", " 09:30:00        "},
      {5, "     ", "     "},  // no time cut either
  };
  const std::deque<feed::TradeUpdate> trades{trade(12345.67, 100)};
  for (const Case& c : cases) {
    term::Buffer buffer(term::Rect{0, 0, static_cast<std::uint16_t>(c.inner_width + 2), 6});
    render_tape({trades}, buffer.area(), buffer);
    EXPECT_EQ(cells_text(buffer, 1, 1, c.inner_width), c.header) << c.inner_width;
    EXPECT_EQ(cells_text(buffer, 1, 3, c.inner_width), c.row) << c.inner_width;
  }
}

// Every figure on screen, each as one text: a run of digits with its sign, points and colons, after no
// letter or digit (so "L2" is no figure). A cut number shows as a figure the frame does not hold.
std::vector<std::string> figures_on(const term::Buffer& buffer) {
  std::vector<std::string> figures;
  for (std::string line : buffer.lines()) {
    for (auto at = line.find("Cum100/20/5:"); at != std::string::npos; at = line.find("Cum100/20/5:"))
      line.replace(at, 12, std::string(12, ' '));
    const auto digit = [&](std::size_t i) {
      return i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
      const bool sign = (line[i] == '-' || line[i] == '+') && digit(i + 1);
      if (!sign && !digit(i)) continue;
      if (i > 0 && std::isalnum(static_cast<unsigned char>(line[i - 1]))) {
        while (i < line.size() && std::isalnum(static_cast<unsigned char>(line[i]))) ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < line.size() && (digit(end) || line[end] == '.' || line[end] == ':')) ++end;
      figures.push_back(line.substr(i, end - i));
      i = end;
    }
  }
  return figures;
}

// At the sizes a new user's terminal has, no figure is cut: a line that does not fit leaves out whole
// spans from its end, and a right-hand column too narrow for the tape's time, price and size is left
// out, so that the book panel takes the whole width.
TEST(Screen, AtEverySizeNoFigureIsCutAndATapeTooNarrowForItsFiguresIsLeftOut) {
  FrameFixture f;
  for (std::int32_t i = 0; i < 6; ++i) f.add_row(book::Side::Bid, 12345.67, 300, i);
  f.add_row(book::Side::Ask, 12345.70, 100);
  f.bids = {level(12345.67, 300), level(12345.66, 1200, {{"ARCA", 700}, {"NSDQ", 500}})};
  f.asks = {level(12345.70, 100), level(12345.71, 2500)};
  f.trades = {trade(12345.67, 300, "01:05:45"), trade(12345.70, 100, "01:05:46")};
  f.metrics = {0.35, 1.25, -0.5, 12.3, 1.0, 3, 9};
  f.volume = 1'530'000;
  f.vwap = 12345.68;
  f.luld_enabled = f.luld_connected = true;
  f.luld_upper = 13580;
  f.luld_lower = 11110;
  const std::set<std::string> held = {
      "12345.67", "12345.66", "12345.70", "12345.71", "300", "1200",     "100",      "2500",    "700",
      "500",      "01:05:45", "01:05:46", "10",       "7",   "0.0300",   "1.25",     "+0.35",   "-0.5",
      "+12.3",    "+1.0",     "3",        "9",        "1.5", "12345.68", "13580.00", "11110.00"};
  struct Case {
    std::uint16_t width;
    std::uint16_t height;
    const char* tape_row;  // the newest trade, up to the tape's right border; null: no tape
  };
  const Case cases[] = {{120, 30, " 01:05:46 12345.70     100  NSDQ"},
                        {100, 30, " 01:05:46 12345.70     100  NSDQ"},
                        {84, 24, " 01:05:46 12345.70     100"},
                        {80, 24, " 01:05:46 12345.70  100"},
                        {60, 24, nullptr},
                        {40, 10, nullptr}};
  for (const bool chart : {false, true}) {
    f.chart_enabled = chart;
    for (const Case& c : cases) {
      term::Buffer buffer(term::Rect{0, 0, c.width, c.height});
      render_screen(f.inputs(), view, buffer.area(), buffer);
      const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height) +
                                (chart ? " chart" : "") + "\n" + ::testing::PrintToString(buffer.lines());
      for (const auto& figure : figures_on(buffer))
        EXPECT_TRUE(held.contains(figure)) << figure << " at " << where;
      int book_right = 0;  // the book panel's right border
      while (buffer.at(book_right, 0).text() != "┐") ++book_right;
      if (c.tape_row == nullptr) {
        EXPECT_EQ(book_right, c.width - 1) << where;
        continue;
      }
      EXPECT_EQ(title_row(buffer, book_right + 1, chart ? " Price " : " T&S "), 0) << where;
      const int tape_top = chart ? c.height / 2 : 0;
      EXPECT_EQ(title_row(buffer, book_right + 1, " T&S "), tape_top) << where;
      std::string row = cells_text(buffer, book_right + 2, tape_top + 3, c.width - book_right - 3);
      EXPECT_EQ(row.substr(0, row.find_last_not_of(' ') + 1), c.tape_row) << where;
    }
  }
  // At 60 columns, with the tape left out, the book panel has the whole width; there and at 40 its
  // lines end after their last whole figure.
  const auto screen_of = [&](std::uint16_t width, std::uint16_t height) {
    term::Buffer buffer(term::Rect{0, 0, width, height});
    render_screen(f.inputs(), view, buffer.area(), buffer);
    return buffer.lines();
  };
  const auto wide = screen_of(60, 24);
  EXPECT_EQ(wide[1], "│ AAPL L2 | Depth: 10 | Spread: $0.0300 | Updates: 7       │");
  EXPECT_EQ(wide[2], "│ Pressure: 1.25  Z: +0.35  Cum100/20/5: -0.5/+12.3/+1.0   │");
  EXPECT_EQ(wide[8], "│    300         ██ 12345.67 │ 12345.70 █          100     │");
  EXPECT_EQ(wide[13], "│ +/- depth │ / symbol │ l luld │ c chart │ o settings     │");
  const auto narrow = screen_of(40, 10);
  EXPECT_EQ(narrow[1], "│ AAPL L2 | Depth: 10 | Spread: $0.0300│");
  EXPECT_EQ(narrow[2], "│ Pressure: 1.25  Z: +0.35             │");
  EXPECT_EQ(narrow[8], "│  300         ██ 12345.67 │ 12345.70  │");
}

TEST(Tape, TickColoursAgainstThePreviousTradeStillInTheTape) {
  std::deque<feed::TradeUpdate> trades{trade(10.000001), trade(10.000005), trade(10.1),
                                       trade(10.1),      trade(10.09998),  trade(10.09998)};
  // There is one colour per trade, oldest first, and the first is white for lack of a predecessor.
  // Tiny differences count as unchanged: a step of 0.000004 stays white, while a fall of 0.00002
  // is red.
  const auto colours = tick_colours(trades);
  EXPECT_EQ(colours, (std::vector<term::Style>{th::k_white, th::k_white, th::k_green, th::k_white, th::k_red,
                                               th::k_white}));
  trades.pop_front();
  trades.pop_front();
  EXPECT_EQ(tick_colours(trades).front(), th::k_white);  // was an uptick; its predecessor left the tape
}

TEST(PriceChart, RangesAndLabels) {
  struct Case {
    const char* name;
    std::deque<double> history;
    const char* top;
    const char* bottom;
  };
  // The labels are the highest and lowest price themselves, without the margin around the line.
  // The lowest price sets the decimals for both, so 0.95 makes 1.06 read 1.0600, and the shorter
  // label is padded on the left, as in " 99.50".
  const Case cases[] = {
      {"one price", {100.0}, "100.00", "100.00"},
      {"between 99.5 and 100.5", {100.0, 99.5, 100.5, 100.2}, "100.50", " 99.50"},
      {"below 1", {0.41, 0.42}, "0.4200", "0.4100"},
      {"either side of 1: one number of decimals", {0.95, 1.06}, "1.0600", "0.9500"},
      {"not-a-number ignored", {std::nan(""), 5.0, 6.0}, "6.00", "5.00"},
  };
  for (const Case& c : cases) {
    term::Buffer buffer(term::Rect{0, 0, 30, 10});
    render_price_chart({c.history}, buffer.area(), buffer);
    // Both labels share this width, and the axis is expected in the column right after it.
    const auto label_width = static_cast<int>(std::string(c.top).size());
    EXPECT_EQ(cells_text(buffer, 0, 0, 9), "┌ Price ─") << c.name;
    EXPECT_EQ(cells_text(buffer, 1, 1, label_width), c.top) << c.name;
    EXPECT_EQ(cells_text(buffer, 1, 8, label_width), c.bottom) << c.name;
    EXPECT_EQ(buffer.at(1 + label_width, 1).text(), "│") << c.name;
    EXPECT_EQ(buffer.at(1, 1).style(), th::k_gray) << c.name;
  }
}

TEST(PriceChart, SeriesSpansTheRangeInCyanBraille) {
  // Rising prices: the first point is the bottom-left dot, the last the top-right dot.
  const std::deque<double> history{99.5, 100.0, 100.5};
  term::Buffer buffer(term::Rect{0, 0, 20, 6});
  render_price_chart({history}, buffer.area(), buffer);
  const int graph_left = 1 + 6 + 1, graph_right = 18;  // inside the box, right of "100.50│"
  // Braille patterns run from U+2800 to U+28FF, which in UTF-8 are the bytes E2 followed by A0 to
  // A3 and one more byte. Calling rfind with position 0 tests for a prefix.
  const auto is_braille = [&](int x, int y) {
    return buffer.at(x, y).text().rfind("\xE2\xA0", 0) == 0 ||
           buffer.at(x, y).text().rfind("\xE2\xA1", 0) == 0 ||
           buffer.at(x, y).text().rfind("\xE2\xA2", 0) == 0 ||
           buffer.at(x, y).text().rfind("\xE2\xA3", 0) == 0;
  };
  EXPECT_TRUE(is_braille(graph_left, 4));   // bottom row, first column
  EXPECT_TRUE(is_braille(graph_right, 1));  // top row, last column
  // A rising line leaves the top-left cell free, which an upside-down graph would fill.
  EXPECT_FALSE(is_braille(graph_left, 1));
  EXPECT_EQ(buffer.at(graph_left, 4).style(), th::k_cyan);
  // With a 5 % margin neither end touches the outer dot rows.
  EXPECT_NE(buffer.at(graph_left, 4).text(), "⣀");
}

}  // namespace
}  // namespace depthwarden::tui
