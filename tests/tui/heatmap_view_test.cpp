// The heatmap drawn in real frames from the run's cells: a scripted book with a wall at the best bid, trades
// over it, the three colour forms, resizing, and the keys that show it and change its time step.

#include "tui/heatmap_view.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/run_state.hpp"
#include "frame_fixture.hpp"
#include "tui/keys.hpp"
#include "tui/theme.hpp"
#include "tui/tui.hpp"

namespace depthwarden::tui {
namespace {

using book::DepthOperation;
using book::Side;
using term::Color;
using term::ColorSupport;
using testing::cells_text;

constexpr std::int64_t k_t0 = 1'765'000'000;  // 05:46:40 UTC, a multiple of 5, 15 and 60 s
const std::set<std::string> k_shades{"░", "▒", "▓", "█"};

// Where the heatmap's box is on the screen.
struct Box {
  int x = -1, y = -1, right = -1, bottom = -1;  // the border cells
  std::string title;
};

Box find_box(const term::Buffer& buffer) {
  Box box;
  const term::Rect area = buffer.area();
  for (int y = 0; y < area.height && box.x < 0; ++y) {
    for (int x = 0; x + 9 < area.width; ++x) {
      if (cells_text(buffer, x, y, 9) != "┌ Heatmap") continue;
      box.x = x;
      box.y = y;
      break;
    }
  }
  if (box.x < 0) return box;
  for (box.right = box.x + 1; buffer.at(box.right, box.y).text() != "┐";) ++box.right;
  for (box.bottom = box.y + 1; buffer.at(box.x, box.bottom).text() != "└";) ++box.bottom;
  box.title = cells_text(buffer, box.x + 1, box.y, 13);
  box.title.erase(box.title.find_last_not_of("─") + 1);
  box.title = box.title.substr(0, box.title.rfind(' ') + 1);
  return box;
}

struct HeatmapFrame : ::testing::Test {
  TuiState state = [] {
    TuiState s;
    s.cells = feed::make_run_state("ABAT", 5, {.chart = true});
    s.view.heatmap.shown = true;
    return s;
  }();

  void put(Side side, std::int32_t position, double price, std::int64_t size,
           DepthOperation op = DepthOperation::Insert) {
    state.cells.book->lock()->apply_update({"MM", price, size, position, side, op});
  }
  // As the depth forwarder does before applying an update stamped `second` (book first, then history).
  void advance(std::int64_t second) {
    auto book = state.cells.book->lock();
    state.cells.heatmap->lock()->advance((k_t0 + second) * 1'000'000, *book);
  }
  void trade(std::int64_t second, double price, std::int64_t size, heatmap::Tick tick) {
    auto book = state.cells.book->lock();
    state.cells.heatmap->lock()->add_trade((k_t0 + second) * 1'000'000 + 500'000, price, size, tick);
  }

  // Bids 10.00 / 9.99 / 9.98, asks 10.01 / 10.02 / 10.03; a wall of 50 000 at the best bid from 2 s until it
  // is pulled at 7 s; five trades, the largest (5 000 at 10.01) at 4 s; the open second is `last`.
  void script(std::int64_t last = 12) {
    put(Side::Bid, 0, 10.00, 500);
    put(Side::Bid, 1, 9.99, 800);
    put(Side::Bid, 2, 9.98, 300);
    put(Side::Ask, 0, 10.01, 400);
    put(Side::Ask, 1, 10.02, 900);
    put(Side::Ask, 2, 10.03, 200);
    for (std::int64_t s = 0; s <= last; ++s) {
      advance(s);
      if (s == 2) put(Side::Bid, 0, 10.00, 50'000, DepthOperation::Update);
      if (s == 7) put(Side::Bid, 0, 10.00, 500, DepthOperation::Update);
    }
    trade(3, 10.01, 100, heatmap::Tick::Up);
    trade(4, 10.01, 5'000, heatmap::Tick::Down);
    trade(5, 9.98, 200, heatmap::Tick::Flat);
    trade(8, 9.99, 50, heatmap::Tick::Down);
    trade(11, 10.02, 300, heatmap::Tick::Up);
  }

  term::Buffer draw(ColorSupport colors, std::uint16_t width = 120, std::uint16_t height = 40) {
    state.view.colors = colors;
    term::Buffer buffer(term::Rect{0, 0, width, height});
    draw_frame(state, NormalMode{}, buffer);
    return buffer;
  }

  // The screen row whose price label is `price`, and the cell of second `s` in it (the newest at the right).
  static int row_of(const term::Buffer& buffer, const Box& box, std::string_view price) {
    for (int y = box.y + 1; y < box.bottom; ++y) {
      const std::string label = cells_text(buffer, box.x + 1, y, 6);
      if (label.find(price) == 0 || label.find(std::string(" ") + std::string(price)) != std::string::npos)
        return y;
    }
    return -1;
  }
  static int x_of(const Box& box, std::int64_t second, std::int64_t newest) {
    return box.right - 1 - static_cast<int>(newest - second);
  }
};

// The axis under the box in the run's zone, with the zone's abbreviation at the newest column.
TEST_F(HeatmapFrame, TheTimeAxisInANamedZone) {
  script(30);
  struct Case {
    const char* zone;
    const char* oldest;
    const char* newest;
  };
  // 2025-12-06 05:46:40 to 05:47:10 UTC.
  for (const Case c : {Case{"America/New_York", "00:46:40", "00:47:10 EST"},
                       Case{"Asia/Kolkata", "11:16:40", "11:17:10 IST"},
                       Case{"Australia/Adelaide", "16:16:40", "16:17:10 ACDT"}}) {
    state.zone = tz::TimeZone::find(c.zone);
    ASSERT_NE(state.zone, nullptr) << c.zone;
    const term::Buffer buffer = draw(ColorSupport::Palette256);
    const Box box = find_box(buffer);
    ASSERT_GE(box.x, 0);
    const int newest = static_cast<int>(std::string_view(c.newest).size());
    EXPECT_EQ(cells_text(buffer, x_of(box, 0, 30), box.bottom + 1, 8), c.oldest) << c.zone;
    EXPECT_EQ(cells_text(buffer, box.right - newest, box.bottom + 1, newest), c.newest) << c.zone;
  }
}

TEST_F(HeatmapFrame, NoColourShowsTheWallAsFullBlocksInExactlyItsSecondsAndTheLargestTradeAsALargeDot) {
  script(30);
  const term::Buffer buffer = draw(ColorSupport::None);
  const Box box = find_box(buffer);
  ASSERT_GE(box.x, 0) << "no heatmap on screen";
  EXPECT_EQ(box.title, " Heatmap 1s ");
  const int wall_row = row_of(buffer, box, "10.00");
  ASSERT_GT(wall_row, 0);
  EXPECT_EQ(cells_text(buffer, box.x + 1, wall_row, 7), "10.00 B");  // the best bid's row is marked
  EXPECT_EQ(cells_text(buffer, box.x + 1, wall_row - 1, 7), "10.01 A");
  EXPECT_EQ(cells_text(buffer, box.x + 1, wall_row - 2, 7), "10.02  ");

  for (std::int64_t s = 0; s <= 30; ++s) {
    const std::string cell(buffer.at(x_of(box, s, 30), wall_row).text());
    if (s >= 2 && s < 7) {
      EXPECT_EQ(cell, "█") << s;
    } else {
      EXPECT_TRUE(k_shades.contains(cell) && cell != "█") << s << ": " << cell;
    }
  }
  // Three decades under the largest size in four steps: 900 and 200 against the wall's 50 000.
  EXPECT_EQ(buffer.at(x_of(box, 10, 30), wall_row - 2).text(), "▒");
  EXPECT_EQ(buffer.at(x_of(box, 10, 30), wall_row - 3).text(), "░");
  EXPECT_EQ(buffer.at(x_of(box, 4, 30), wall_row - 1).text(), "●");  // the largest trade
  EXPECT_EQ(buffer.at(x_of(box, 3, 30), wall_row - 1).text(), "•");
  EXPECT_EQ(buffer.at(x_of(box, 5, 30), wall_row + 2).text(), "•");
  EXPECT_EQ(buffer.at(x_of(box, 8, 30), wall_row + 1).text(), "•");
  EXPECT_EQ(buffer.at(x_of(box, 31, 30), wall_row).text(), "│");  // the newest column is at the edge
  EXPECT_EQ(buffer.at(x_of(box, -1, 30), wall_row).text(), " ");  // no history before the first second

  // The first and last columns' times under the box, in UTC.
  EXPECT_EQ(cells_text(buffer, x_of(box, 0, 30), box.bottom + 1, 8), "05:46:40");
  EXPECT_EQ(cells_text(buffer, box.right - 12, box.bottom + 1, 12), "05:47:10 UTC");
  // A locale without UTF-8 gets the same steps and marks in ASCII.
  term::Buffer ascii(buffer.area());
  ascii.set_ascii(true);
  draw_frame(state, NormalMode{}, ascii);
  EXPECT_EQ(ascii.at(x_of(box, 3, 30), wall_row).text(), "#");
  EXPECT_EQ(ascii.at(x_of(box, 10, 30), wall_row).text(), ":");
  EXPECT_EQ(ascii.at(x_of(box, 4, 30), wall_row - 1).text(), "@");
  EXPECT_EQ(ascii.at(x_of(box, 3, 30), wall_row - 1).text(), "o");
  // Nothing of the heatmap is coloured.
  for (int y = box.y; y <= box.bottom + 1; ++y) {
    for (int x = box.x + 1; x < box.right; ++x) {
      const term::Style style = buffer.at(x, y).style();
      EXPECT_FALSE(style.bg() || (y > box.y && y < box.bottom && style.fg())) << x << "," << y;
    }
  }
}

TEST_F(HeatmapFrame, EachColourFormDrawsSizeSideBestAndTrades) {
  script();
  struct Cell {
    std::int64_t second;
    int row;  // from the wall's row (10.00), upwards negative
  };
  const Cell wall{3, 0}, after{9, 0}, deeper_bid{9, 1}, best_ask{9, -1}, deeper_ask{9, -2}, big{4, -1},
      small_flat{5, 2};
  {
    const term::Buffer buffer = draw(ColorSupport::Named);
    const Box box = find_box(buffer);
    const int y0 = row_of(buffer, box, "10.00");
    const auto at = [&](Cell c) { return buffer.at(x_of(box, c.second, 12), y0 + c.row); };
    EXPECT_EQ(at(wall).text(), "█");
    EXPECT_EQ(at(wall).style(), term::fg(Color::LightGreen));  // the best bid, brighter
    EXPECT_EQ(at(deeper_bid).style(), term::fg(Color::Green));
    EXPECT_TRUE(k_shades.contains(std::string(at(deeper_ask).text())));
    EXPECT_EQ(at(deeper_ask).style(), term::fg(Color::Red));
    EXPECT_EQ(at(best_ask).style(), term::fg(Color::LightRed));
    EXPECT_EQ(at(big).text(), "●");
    EXPECT_EQ(at(big).style(), term::fg(Color::Red));  // a down tick, as the tape colours it
    EXPECT_EQ(at(small_flat).style(), term::fg(Color::White));
  }
  {
    const term::Buffer buffer = draw(ColorSupport::Palette256);
    const Box box = find_box(buffer);
    const int y0 = row_of(buffer, box, "10.00");
    const auto at = [&](Cell c) { return buffer.at(x_of(box, c.second, 12), y0 + c.row); };
    // The wall is the window's largest size: the brightest background; later sizes darker.
    EXPECT_EQ(at(wall).style().bg(), term::palette(231));
    ASSERT_TRUE(at(after).style().bg() && at(deeper_ask).style().bg());
    EXPECT_LT(static_cast<int>(*at(deeper_ask).style().bg()), 231);
    EXPECT_NE(at(after).style().bg(), at(wall).style().bg());
    // The touch is marked by lines facing the spread, over the size's background.
    EXPECT_EQ(at(after).text(), "▔");
    EXPECT_EQ(at(after).style().fg(), Color::LightGreen);
    EXPECT_EQ(at(best_ask).text(), "▁");
    EXPECT_EQ(at(deeper_bid).text(), " ");
    EXPECT_TRUE(at(deeper_bid).style().bg());
    EXPECT_EQ(at(big).text(), "●");
    EXPECT_EQ(at(big).style().fg(), Color::Red);
    EXPECT_TRUE(at(big).style().bg());  // the trade keeps its cell's colour
  }
}

TEST_F(HeatmapFrame, ResizingKeepsTheNewestColumnsAtTheRightEdge) {
  script(24);
  const term::Buffer wide = draw(ColorSupport::None, 200, 60);
  const term::Buffer narrow = draw(ColorSupport::None, 79, 40);  // from 4 s: the wall stays the largest size
  const Box w = find_box(wide), n = find_box(narrow);
  ASSERT_GE(w.x, 0);
  ASSERT_GE(n.x, 0);
  ASSERT_EQ(n.right - n.x - 1 - 7, 21);
  const int wy = row_of(wide, w, "10.00"), ny = row_of(narrow, n, "10.00");
  const int shown = n.right - n.x - 1 - 7;  // the narrow box's cell columns
  for (int back = 0; back < shown; ++back) {
    for (int row = -2; row <= 2; ++row) {
      EXPECT_EQ(wide.at(w.right - 1 - back, wy + row).text(), narrow.at(n.right - 1 - back, ny + row).text())
          << back << " " << row;
    }
  }
  // The wide box reaches back to the wall; the narrow one starts at its own first column's time.
  EXPECT_EQ(wide.at(x_of(w, 3, 24), wy).text(), "█");
  EXPECT_EQ(cells_text(narrow, n.x + 7, ny, 2), "B█");  // the label column, then the oldest column: 4 s
  EXPECT_EQ(cells_text(narrow, n.right - 12, n.bottom + 1, 12), "05:47:04 UTC");
  EXPECT_EQ(cells_text(narrow, n.x + 8, n.bottom + 1, 8), "05:46:44");
}

// The title of the upper half of the right column: " Price ", " Heatmap 5s ", or empty while it is off.
std::string upper_half_title(const term::Buffer& buffer) {
  const Box box = find_box(buffer);
  if (box.x >= 0) return box.title;
  for (const auto& line : buffer.lines()) {
    if (line.find("┌ Price ") != std::string::npos) return " Price ";
  }
  return "";
}

TEST_F(HeatmapFrame, KeysMAndCShareTheChartsHalfAndBracketsStepTheTimePerColumn) {
  script();
  state.cells.chart_enabled->store(false);
  state.view.heatmap.shown = false;
  struct Step {
    char32_t key;
    bool half_on;
    const char* title;
  };
  const Step steps[] = {
      {U'm', true, " Heatmap 1s "},   // the half comes on with the heatmap
      {U'm', true, " Price "},        // the chart back
      {U'm', true, " Heatmap 1s "},   //
      {U'c', false, ""},              // c switches the half off
      {U'c', true, " Heatmap 1s "},   // and on again with what it held
      {U']', true, " Heatmap 5s "},   //
      {U']', true, " Heatmap 15s "},  //
      {U']', true, " Heatmap 60s "},  //
      {U']', true, " Heatmap 60s "},  // the longest step stays
      {U'[', true, " Heatmap 15s "},  //
      {U'[', true, " Heatmap 5s "},   //
      {U'c', false, ""},              //
      {U'm', true, " Heatmap 5s "},   // m turns the half on for the heatmap
  };
  Mode mode = NormalMode{};
  for (const Step& step : steps) {
    EXPECT_FALSE(handle_key(mode, state, term::KeyEvent::character(step.key)).has_value());
    EXPECT_EQ(state.cells.chart_enabled->load(), step.half_on) << static_cast<char>(step.key);
    EXPECT_EQ(upper_half_title(draw(ColorSupport::None)), step.title) << static_cast<char>(step.key);
  }

  // Five-second columns take the book at each step's end: only the first holds the wall (pulled at 7 s).
  const term::Buffer buffer = draw(ColorSupport::None);
  const Box box = find_box(buffer);
  const int y = row_of(buffer, box, "10.00");
  EXPECT_EQ(buffer.at(box.right - 3, y).text(), "█");  // 0 s to 5 s
  EXPECT_EQ(buffer.at(box.right - 2, y).text(), "▒");  // 5 s to 10 s: a hundredth of the wall
  EXPECT_EQ(buffer.at(box.right - 1, y).text(), "▒");  // 10 s on, the book now
  EXPECT_EQ(buffer.at(box.right - 4, y).text(), " ");
}

// A view laid out beside the heatmap, over the same rows, reads the same price axis and finds each price
// on the row the heatmap labelled with it.
TEST_F(HeatmapFrame, AViewBesideItFindsEveryPriceOnTheHeatmapsRowFromThePriceAxis) {
  script();
  const term::Buffer buffer = draw(ColorSupport::None);
  const Box box = find_box(buffer);
  ASSERT_GE(box.x, 0);
  std::int64_t anchor = state.view.heatmap.anchor;
  const PriceAxis axis = follow_mid(anchor, axis_mid_key(10.00, 10.01), box.bottom - box.y - 1);
  EXPECT_EQ(anchor, state.view.heatmap.anchor);  // the heatmap moved it already this frame
  for (const char* price : {"9.98", "9.99", "10.00", "10.01", "10.02", "10.03"}) {
    const std::int64_t key = book::best_key(std::stod(price));
    ASSERT_TRUE(axis.covers(key)) << price;
    EXPECT_EQ(box.y + 1 + axis.row_of(key), row_of(buffer, box, price)) << price;
  }
}

TEST(Heatmap, TheOptionStartsEachRunWithItInTheChartsPlace) {
  config::Args args = config::Args::defaults();
  EXPECT_FALSE(TuiState::from_args(args, feed::make_run_state("AAPL", 5, {})).view.heatmap.shown);
  args.heatmap = true;
  const TuiState state = TuiState::from_args(args, feed::make_run_state("AAPL", 5, {}));
  EXPECT_TRUE(state.view.heatmap.shown);
  EXPECT_TRUE(state.cells.chart_enabled->load());
}

TEST(Heatmap, TheMiddleRowMovesOnlyWhenTheMidLeavesTheMiddleHalf) {
  struct Case {
    std::int64_t anchor, mid;
    std::size_t rows;
    std::int64_t tick, expected;
  };
  const Case cases[] = {
      {0, 100'000, 20, 100, 100'000},        // the first mid
      {100'000, 100'500, 20, 100, 100'000},  // five ticks up: a quarter of 20 rows, still inside
      {100'000, 99'500, 20, 100, 100'000},   //
      {100'000, 100'600, 20, 100, 100'600},  // six: outside, centred again
      {100'000, 99'400, 21, 100, 99'400},    //
      {100'000, 0, 20, 100, 100'000},        // no mid: stays
      {10'000, 9'999, 20, 1, 9'999},         // below $1 the step changes: centred again
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heatmap_anchor(c.anchor, c.mid, c.rows, c.tick), c.expected) << c.anchor << " " << c.mid;
  }
}

}  // namespace
}  // namespace depthwarden::tui
