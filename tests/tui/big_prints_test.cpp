// Big prints in the tape, in whole frames drawn from a run's cells: the size in use (given, or the 95th
// percentile of the run's trades from the 100th on) in the tape's title, the rows at or above it bold and
// marked, and `f` showing those rows only. And the screen's times in a named zone.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/run_state.hpp"
#include "frame_fixture.hpp"
#include "term/event.hpp"
#include "tui/keys.hpp"
#include "tui/tui.hpp"

namespace depthwarden::tui {
namespace {

using testing::cells_text;

struct TapeRow {
  std::int64_t size = 0;
  bool marked = false;
  bool bold = false;
};

struct TapeView {
  std::string title;
  std::vector<TapeRow> rows;  // newest first
};

// The tape of a drawn screen: its title and, under its header and rule, each row's size and mark.
TapeView read_tape(const term::Buffer& buffer) {
  TapeView view;
  const term::Rect area = buffer.area();
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x + 5 < area.width; ++x) {
      if (cells_text(buffer, x, y, 5) != "┌ T&S") continue;
      int right = x + 1;
      while (buffer.at(right, y).text() != "┐") ++right;
      view.title = cells_text(buffer, x + 1, y, right - x - 1);
      view.title.erase(view.title.find_last_not_of("─") + 1);
      for (int row = y + 3; buffer.at(x, row).text() != "└"; ++row) {
        const std::string text = cells_text(buffer, x + 1, row, right - x - 1);
        if (text.find_first_not_of(' ') == std::string::npos) break;
        TapeRow r;
        r.marked = buffer.at(x + 1, row).text() == "◆";
        r.bold = buffer.at(x + 4, row).style().bold();
        // " 09:30:00     3.42     700  NSDQ": the third figure is the size.
        std::istringstream words(text.substr(text.find(' ') == 0 ? 1 : std::string("◆").size()));
        std::string time, price;
        words >> time >> price >> r.size;
        view.rows.push_back(r);
      }
      return view;
    }
  }
  return view;
}

struct BigPrintCase {
  const char* name;
  std::vector<std::int64_t> sizes;  // oldest first
  std::optional<std::int64_t> option;
  bool filter;
  const char* title;
  std::optional<std::int64_t> big;  // the rule the rows follow; none: no row is a big print
};

// 10, 20, ..., 1200 in a mixed order (37 is prime to 120): the 95th percentile of 120 is the 114th, 1140.
std::vector<std::int64_t> mixed_tens(int count) {
  std::vector<std::int64_t> sizes;
  for (int i = 0; i < count; ++i) sizes.push_back((i * 37 % count + 1) * 10);
  return sizes;
}

TEST(BigPrints, TheTapeMarksAndFiltersByTheSizeInUse) {
  const BigPrintCase cases[] = {
      {"99 trades: no size yet", mixed_tens(99), std::nullopt, false, " T&S ", std::nullopt},
      {"99 trades, filtered: nothing to show", mixed_tens(99), std::nullopt, true,
       " T&S: big prints (from 100 trades) ", std::nullopt},
      {"120 trades: their 95th percentile", mixed_tens(120), std::nullopt, false, " T&S ◆ ≥ 1140 ", 1140},
      {"120 trades, filtered", mixed_tens(120), std::nullopt, true, " T&S: big prints ≥ 1140 ", 1140},
      {"a given size from the first trade", {100, 700, 300, 500, 499}, 500, false, " T&S ◆ ≥ 500 ", 500},
      {"a given size, filtered", {100, 700, 300, 500, 499}, 500, true, " T&S: big prints ≥ 500 ", 500},
      {"a given size over the percentile", mixed_tens(120), 1195, true, " T&S: big prints ≥ 1195 ", 1195},
      {"ties: 95 % at 100 make every 100 big", std::vector<std::int64_t>(100, 100), std::nullopt, false,
       " T&S ◆ ≥ 100 ", 100},
  };
  for (const BigPrintCase& c : cases) {
    SCOPED_TRACE(c.name);
    TuiState state;
    state.cells = feed::make_run_state("ABAT", 5, {});
    state.big_print = c.option;
    state.view.tape.big_only = c.filter;
    // As the trade forwarder applies them.
    for (const std::int64_t size : c.sizes) {
      state.cells.trade_sizes->lock()->add(size);
      feed::append_trade(*state.cells.trades, feed::TradeUpdate{"09:30:00", "NSDQ", 3.42, size});
    }
    term::Buffer buffer(term::Rect{0, 0, 200, 60});
    draw_frame(state, NormalMode{}, buffer);
    const TapeView tape = read_tape(buffer);
    EXPECT_EQ(tape.title, c.title);

    // The rows the tape should show, newest first: every trade that fits, or only the big prints.
    std::vector<std::int64_t> expected;
    const std::size_t room = 60 - 5;
    for (auto it = c.sizes.rbegin(); it != c.sizes.rend() && expected.size() < room; ++it) {
      if (!c.filter || (c.big && *it >= *c.big)) expected.push_back(*it);
    }
    ASSERT_EQ(tape.rows.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const bool big = c.big && expected[i] >= *c.big;
      EXPECT_EQ(tape.rows[i].size, expected[i]) << "row " << i;
      EXPECT_EQ(tape.rows[i].marked, big) << "row " << i << ", size " << expected[i];
      EXPECT_EQ(tape.rows[i].bold, big) << "row " << i << ", size " << expected[i];
    }
  }
}

// `f` switches the filter of the run's tape, and a new run (fresh cells and view) starts without it and
// without the old run's sizes.
TEST(BigPrints, TheKeyFiltersAndANewRunStartsFresh) {
  TuiState state;
  state.cells = feed::make_run_state("ABAT", 5, {});
  for (const std::int64_t size : mixed_tens(120)) {
    state.cells.trade_sizes->lock()->add(size);
    feed::append_trade(*state.cells.trades, feed::TradeUpdate{"09:30:00", "NSDQ", 3.42, size});
  }
  Mode mode = NormalMode{};
  term::Buffer buffer(term::Rect{0, 0, 80, 24});
  const auto press_f = [&] {
    const SettingsSaver none = [](const config::SavedSettings&) { return std::nullopt; };
    handle_key(mode, state, term::KeyEvent::character(U'f'), none);
    draw_frame(state, mode, buffer);
  };
  press_f();
  TapeView tape = read_tape(buffer);
  EXPECT_EQ(tape.title, " T&S: big prints ≥ 1140 ");
  ASSERT_FALSE(tape.rows.empty());
  for (const TapeRow& row : tape.rows) EXPECT_GE(row.size, 1140);
  press_f();
  EXPECT_EQ(read_tape(buffer).title, " T&S ◆ ≥ 1140 ");

  TuiState next;
  next.cells = feed::make_run_state("MSFT", 5, {});
  next.cells.trade_sizes->lock()->add(5000);
  draw_frame(next, NormalMode{}, buffer);
  EXPECT_EQ(read_tape(buffer).title, " T&S ");
}

// The replay line says the recorded time in the zone of the run, with the zone's abbreviation at that
// time.
TEST(ZoneOnScreen, TheReplayLineInANamedZone) {
  struct Case {
    const char* zone;
    std::int64_t position_us;
    const char* text;
  };
  const Case cases[] = {
      {"UTC", 1'782'898'265'123'000, " | 09:31:05.123 UTC | "},               // 2026-07-01
      {"America/New_York", 1'782'898'265'123'000, " | 05:31:05.123 EDT | "},  // summer
      {"America/New_York", 1'767'605'465'999'000, " | 04:31:05.999 EST | "},  // 2026-01-05
      {"Asia/Kolkata", 1'767'605'465'999'000, " | 15:01:05.999 IST | "},
  };
  for (const Case& c : cases) {
    TuiState state;
    state.cells = feed::make_run_state("ABAT", 5, {});
    state.cells.replay = std::make_shared<feed::ReplayControl>();
    state.cells.replay->position_us = c.position_us;
    state.zone = tz::TimeZone::find(c.zone);
    state.view.health.shown = false;  // the replay line then sits under the status line
    ASSERT_NE(state.zone, nullptr) << c.zone;
    term::Buffer buffer(term::Rect{0, 0, 120, 30});
    draw_frame(state, NormalMode{}, buffer);
    EXPECT_NE(buffer.line_text(2).find(c.text), std::string::npos) << c.zone << ": " << buffer.line_text(2);
  }
}

}  // namespace
}  // namespace depthwarden::tui
