// The feed-health line as frames draw it: its fields and how a narrow panel shortens it, the far end's
// notices from a cell filled by hand (as the direct feed fills it), the rate from the counter, the
// dimming of data that is not live, the heatmap's edge, and the i and r keys.
#include "tui/health_line.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/feed_health.hpp"
#include "core/run_state.hpp"
#include "frame_fixture.hpp"
#include "key_events.hpp"
#include "tui/book_panel.hpp"
#include "tui/key_table.hpp"
#include "tui/keys.hpp"
#include "tui/theme.hpp"
#include "tui/tui.hpp"

namespace depthwarden::tui {
namespace {

using testing::cells_text;
using testing::FrameFixture;
namespace th = theme;
// Ages and clock stamps here are in microseconds, so `75 * s` is 75 seconds and 3'200'000 is drawn
// as "3.2 s".
constexpr std::int64_t s = 1'000'000;

// Every figure the line has, as a busy relay with a past shows them.
HealthView busy_quic() {
  // Starting from a view with each optional figure present lets a case show that a field
  // disappears, not just that it was never set.
  HealthView h;
  h.endpoint = "quic 127.0.0.1:4433";
  h.connected = true;
  h.rate = 1250;
  h.age_us = 3'200'000;
  h.gaps = 2;
  h.gap_missed = 15;
  h.resyncs = 1;
  h.reconnections = 3;
  return h;
}

// The book panel `width` columns wide drawn with `health`: the health line's text inside the border.
std::string drawn_line(const HealthView& health, int width, term::Style* first_style = nullptr,
                       std::string_view styled = {}) {
  // The fixture's book stays empty: only the health line's row is read back, and `health` is
  // passed by pointer, so it must outlive the render call.
  FrameFixture f;
  BookInputs in = f.book_inputs();
  in.health = &health;
  term::Buffer buffer(term::Rect{0, 0, static_cast<std::uint16_t>(width), 12});
  render_book_panel(in, buffer.area(), buffer);
  // Row 2 holds the health line. Starting at column 1 and taking `width - 2` cells leaves out the
  // border on both sides.
  std::string text = cells_text(buffer, 1, 2, width - 2);
  if (first_style) {
    // The byte offset can serve as a column offset here because the text before the searched words
    // is ASCII; `style_at` below has to count characters instead. A word that is not found yields
    // a default style.
    const auto at = text.find(styled);
    *first_style = at == std::string::npos ? term::Style{} : buffer.at(1 + static_cast<int>(at), 2).style();
  }
  // Trims the panel's padding. On a blank row find_last_not_of gives npos, and adding 1 wraps to
  // 0, so the result is an empty string.
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// A field is drawn whole or not at all. At 80 columns the border leaves 78 cells: the text up to
// "resyncs 1" takes exactly 78, and " | reconnects 3" would need 15 more, so it goes. At 50
// columns 48 cells remain: the text through the rate takes 45, and the gaps field would bring it
// to 66.
TEST(HealthLine, FieldsAndWholeFieldShortening) {
  struct Case {
    const char* name;
    std::function<void(HealthView&)> change;
    int width;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"every figure", [](HealthView&) {}, 120,
       " quic 127.0.0.1:4433 | age 3.2 s | 1250 doc/s | gaps 2 (15 missed) | resyncs 1 | reconnects 3"},
      {"80 columns drop whole fields from the end", [](HealthView&) {}, 80,
       " quic 127.0.0.1:4433 | age 3.2 s | 1250 doc/s | gaps 2 (15 missed) | resyncs 1"},
      {"narrower still, never a part of a number", [](HealthView&) {}, 50,
       " quic 127.0.0.1:4433 | age 3.2 s | 1250 doc/s"},
      {"an age under a second is not shown", [](HealthView& h) { h.age_us = 400'000; }, 120,
       " quic 127.0.0.1:4433 | 1250 doc/s | gaps 2 (15 missed) | resyncs 1 | reconnects 3"},
      {"a quiet run: no gaps, nothing counted, no rate yet",
       [](HealthView& h) {
         // Resetting the whole view clears the age, rate and counters at once. The zero gap count
         // is still drawn, while zero resyncs and reconnections leave no field.
         h = HealthView{};
         h.endpoint = "ws 127.0.0.1:8080";
         h.connected = true;
       },
       120, " ws 127.0.0.1:8080 | gaps 0"},
      {"a crossed book comes right after the endpoint, and stays at 80 columns",
       [](HealthView& h) {
         // With the two warnings in front, the text through the rate takes 73 of the 78 cells, so
         // the gaps and later fields are the ones dropped. The no-data field names the 60 s
         // threshold, and the age field gives the actual 75 s.
         h.cross = HealthView::Cross::Crossed;
         h.stale_after_s = 60;
         h.age_us = 75 * s;
       },
       80, " quic 127.0.0.1:4433 | CROSSED | no data for 60 s | age 75 s | 1250 doc/s"},
      {"a locked book", [](HealthView& h) { h.cross = HealthView::Cross::Locked; }, 60,
       " quic 127.0.0.1:4433 | LOCKED | age 3.2 s | 1250 doc/s"},
      {"gaps that keep coming",
       [](HealthView& h) {
         // The storm notice comes after the gap counts. Clearing the other two counters removes
         // their fields, so the notice ends the line.
         h.gap_storm_every_s = 4;
         h.resyncs = 0;
         h.reconnections = 0;
       },
       120,
       " quic 127.0.0.1:4433 | age 3.2 s | 1250 doc/s | gaps 2 (15 missed) | gaps every 4 s, not resyncing"},
      {"the direct feed's endpoint as its cell says it",
       [](HealthView& h) {
         h = HealthView{};
         h.endpoint = "direct 127.0.0.1:7497 #1101";
       },
       120, " direct 127.0.0.1:7497 #1101 | gaps 0"},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh view, so changes do not carry over from one case to the next.
    HealthView h = busy_quic();
    c.change(h);
    EXPECT_EQ(drawn_line(h, c.width), c.expected) << c.name;
  }
}

// One view is changed step by step, so each check inherits the earlier settings. The drawn text is
// ignored; only the style of the named word's first cell matters.
TEST(HealthLine, AgeIsYellowPastFiveSecondsOnlyWhileConnectedAndACrossIsRed) {
  HealthView h = busy_quic();
  term::Style style;
  drawn_line(h, 120, &style, "age");
  EXPECT_EQ(style, th::k_gray) << "3.2 s is not old";
  h.age_us = 6 * s;
  drawn_line(h, 120, &style, "age");
  EXPECT_EQ(style, th::k_yellow);
  // The age is still 6 s, so the connection alone turns it from yellow back to gray.
  h.connected = false;
  drawn_line(h, 120, &style, "age");
  EXPECT_EQ(style, th::k_gray) << "a feed that is down says so elsewhere";
  // The feed is still marked as down, which shows that the red of a crossed book does not depend
  // on the connection.
  h.cross = HealthView::Cross::Crossed;
  drawn_line(h, 120, &style, "CROSSED");
  EXPECT_EQ(style, th::k_red_bold);
}

// The bid comes first and the ask second: 10.02 over 10.00 is crossed, and equal prices are
// locked. With one side absent there is nothing to compare, so the result is None.
TEST(HealthLine, CrossedAndLockedByTheBestPrices) {
  EXPECT_EQ(cross_of(10.00, 10.01), HealthView::Cross::None);
  EXPECT_EQ(cross_of(10.00, 10.00), HealthView::Cross::Locked);
  EXPECT_EQ(cross_of(10.02, 10.00), HealthView::Cross::Crossed);
  EXPECT_EQ(cross_of(std::nullopt, 10.00), HealthView::Cross::None);
}

TEST(HealthLine, RateOverTheLastSecondFromTheCounter) {
  HealthMemory memory;
  // The first sample has no earlier one to measure against, so there is no rate yet.
  EXPECT_EQ(documents_rate(memory, 10 * s, 0), std::nullopt);
  EXPECT_EQ(documents_rate(memory, 10 * s + 300'000, 300), std::nullopt) << "under half a second";
  // A frame every 100 ms at 1000 documents/s, then the rate halves: the old second leaves the window.
  std::uint64_t count = 300;
  // The counter reaches 2000 at 12.0 s, having grown by 100 in each 100 ms step, which is 1000 a
  // second.
  std::optional<std::uint64_t> rate;
  for (int frame = 4; frame <= 20; ++frame)
    rate = documents_rate(memory, 10 * s + frame * 100'000, count += 100);
  EXPECT_EQ(rate, 1000u);
  for (int frame = 21; frame <= 40; ++frame)
    rate = documents_rate(memory, 10 * s + frame * 100'000, count += 50);
  // The counter is now 3000 at 14.0 s. An average since the start would give 750; 500 requires
  // that the faster samples, the last of them at 12.0 s, no longer count.
  EXPECT_EQ(rate, 500u);
  // Frames 100 ms apart put 11 samples across one second, ends included, so the bound leaves room
  // for one more. Without pruning, 39 would have piled up.
  EXPECT_LE(memory.samples.size(), 12u) << "a second of frames is kept, not the run's";
  // A new feed's counter starts again from 0.
  EXPECT_EQ(documents_rate(memory, 15 * s, 3), std::nullopt);
}

// A run's state whose health cell is filled by hand, as a feed fills it, with one level a side.
TuiState state_with_health() {
  TuiState state;
  state.cells = feed::make_run_state("ABAT", 5, {.chart = true});
  state.cells.connected->store(true);
  {
    // The inner block ends the guard's life before the state is returned, so the book is not left
    // locked when a test draws it.
    auto book = state.cells.book->lock();
    book->apply_update({"NSDQ", 3.41, 500, 0, book::Side::Bid, book::DepthOperation::Insert});
    book->apply_update({"IEX", 3.43, 400, 0, book::Side::Ask, book::DepthOperation::Insert});
  }
  feed::append_trade(*state.cells.trades, feed::TradeUpdate{"09:30:01", "ARCA", 3.42, 100});
  feed::FeedHealth& h = *state.cells.health;
  h.endpoint.set("direct 127.0.0.1:7497 #1101");
  // The three notices get their own rows under the health line, in this order: link, farm, then
  // the general one.
  h.link_notice.set("TWS lost its link to IB: Connectivity between IB and TWS has been lost");
  h.farm_warning.set("Market data farm broken: usfarm");
  h.notice.set("3 of 3 depth requests in use by other programs (TWS error 309)");
  h.gaps = 1;
  h.gap_missed = 4;
  h.reconnections = 2;
  // Stamping the data as just received keeps the age under a second, so no age field is drawn and
  // nothing is dimmed unless a test moves the stamp back.
  h.last_data_steady_us = feed::steady_now_us();
  return state;
}

std::string screen_text(const term::Buffer& buffer) {
  // The newline after each row keeps a search from matching text that runs from one row into the
  // next.
  std::string text;
  for (const auto& line : buffer.lines()) text += line + "\n";
  return text;
}

TEST(HealthLine, EveryFieldOfAHandFilledCellAndTheKeys) {
  TuiState state = state_with_health();
  term::Buffer buffer(term::Rect{0, 0, 120, 30});
  draw_frame(state, NormalMode{}, buffer);
  // A result of 0 means the row begins with this text, so no other field can stand between these.
  // The border glyph takes three bytes, which makes the expected text 66 bytes long, within the 70
  // taken.
  EXPECT_EQ(buffer.line_text(2).substr(0, 70).find(
                "│ direct 127.0.0.1:7497 #1101 | gaps 1 (4 missed) | reconnects 2"),
            0u)
      << screen_text(buffer);
  EXPECT_NE(
      buffer.line_text(3).find(" ⚠ TWS lost its link to IB: Connectivity between IB and TWS has been lost"),
      std::string::npos);
  EXPECT_NE(buffer.line_text(4).find(" ⚠ Market data farm broken: usfarm"), std::string::npos);
  EXPECT_NE(buffer.line_text(5).find(" ⚠ 3 of 3 depth requests in use by other programs (TWS error 309)"),
            std::string::npos);

  // i hides the line and its notices, and shows them again.
  Mode mode = NormalMode{};
  // The key produces no action for the caller; its effect is in `state`, which the next draw
  // reads. The buffer is reused, so the searches also depend on the new frame replacing the old
  // text.
  EXPECT_EQ(handle_key(mode, state, testing::ch(U'i')), std::nullopt);
  draw_frame(state, NormalMode{}, buffer);
  EXPECT_EQ(screen_text(buffer).find("direct 127.0.0.1"), std::string::npos);
  EXPECT_EQ(screen_text(buffer).find("usfarm"), std::string::npos);
  handle_key(mode, state, testing::ch(U'i'));
  draw_frame(state, NormalMode{}, buffer);
  EXPECT_NE(screen_text(buffer).find("direct 127.0.0.1"), std::string::npos);

  // r leaves the request in the cell for the feed to take; a replay has no r.
  handle_key(mode, state, testing::ch(U'r'));
  // The exchange reads and clears the flag in one atomic step, so a request is taken once.
  EXPECT_TRUE(state.cells.health->resync_requested.exchange(false));
  EXPECT_EQ(action_for(testing::ch(U'r'), true), nullptr);
}

// The style of the first cell of `text` on the screen, and whether it was found.
std::optional<term::Style> style_at(const term::Buffer& buffer, std::string_view text) {
  // Rows are scanned from the top and the first match wins, so callers pass text distinctive
  // enough not to occur higher up.
  for (int y = 0; y < buffer.area().height; ++y) {
    const auto line = buffer.line_text(y);
    const auto at = line.find(text);
    if (at == std::string::npos) continue;
    // Columns, not bytes: count the characters before the match.
    int x = 0;
    // UTF-8 continuation bytes have the top bits 10 and add nothing; other bytes add one column.
    // In "│ 3.41" the price starts at byte 4 but column 2, since the bar is three bytes. This
    // relies on each character filling one cell.
    for (std::size_t i = 0; i < at; ++i) x += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
    return buffer.at(x, y).style();
  }
  return std::nullopt;
}

TEST(HealthLine, LadderTapeAndFiguresDimWhileNotLive) {
  struct Case {
    const char* name;
    bool connected;
    std::int64_t age_us;
    bool dimmed;
  };
  const Case cases[] = {
      {"connected, fresh data", true, 0, false},
      {"connected, nothing for 6 s", true, 6 * s, true},
      {"not connected", false, 0, true},
  };
  for (const Case& c : cases) {
    TuiState state = state_with_health();
    state.cells.connected->store(c.connected);
    // Moving the stamp back simulates silence without waiting: 6 s of age is enough to dim a
    // connected feed, while a disconnected one dims even with a fresh stamp.
    state.cells.health->last_data_steady_us = feed::steady_now_us() - c.age_us;
    term::Buffer buffer(term::Rect{0, 0, 120, 30});
    draw_frame(state, NormalMode{}, buffer);
    const auto ladder_price = style_at(buffer, "3.41 │ 3.43");
    const auto tape_price = style_at(buffer, " 09:30:01");
    const auto pressure = style_at(buffer, " Pressure:");
    // The optionals are dereferenced below, so a text that is not found must end the test here,
    // with the screen printed.
    ASSERT_TRUE(ladder_price && tape_price && pressure) << c.name << "\n" << screen_text(buffer);
    // Comparing the two booleans checks both directions: live data must not have the stale style,
    // and data that is not live must have it.
    EXPECT_EQ(*ladder_price == th::k_stale, c.dimmed) << c.name;
    EXPECT_EQ(*tape_price == th::k_stale, c.dimmed) << c.name;
    EXPECT_EQ(*pressure == th::k_stale, c.dimmed) << c.name;
  }
}

TEST(HealthLine, NoDataForTheStaleMarkWhileConnectedOnly) {
  TuiState state = state_with_health();
  state.stale_after_s = 2;
  // Three seconds is past the 2 s threshold but short of the five at which the age itself turns
  // yellow, so the yellow checked below belongs to the no-data mark.
  state.cells.health->last_data_steady_us = feed::steady_now_us() - 3 * s;
  term::Buffer buffer(term::Rect{0, 0, 160, 30});
  draw_frame(state, NormalMode{}, buffer);
  EXPECT_NE(buffer.line_text(2).find(" | no data for 2 s | age 3.0 s"), std::string::npos)
      << buffer.line_text(2);
  EXPECT_EQ(style_at(buffer, "no data for 2 s"), th::k_yellow);
  state.stale_after_s = 0;  // off
  draw_frame(state, NormalMode{}, buffer);
  EXPECT_EQ(buffer.line_text(2).find("no data"), std::string::npos);
  // The threshold is switched on again first; otherwise the mark would be absent because of the
  // zero, and the check would say nothing about the connection.
  state.stale_after_s = 2;
  state.cells.connected->store(false);
  draw_frame(state, NormalMode{}, buffer);
  EXPECT_EQ(buffer.line_text(2).find("no data"), std::string::npos) << "DISCONNECTED says it already";
}

TEST(HealthLine, TheHeatmapEdgeFollowsTheClockWhileConnectedAndStopsMarkedWhileNot) {
  TuiState state = state_with_health();
  state.view.heatmap.shown = true;
  const std::int64_t long_ago = feed::receive_time_us() - 120 * s;
  {
    // The book is locked before the heatmap, and both guards are gone by the end of the block,
    // before the frame is drawn.
    auto book = state.cells.book->lock();
    state.cells.heatmap->lock()->advance(long_ago, *book);
  }
  term::Buffer buffer(term::Rect{0, 0, 120, 30});
  state.cells.connected->store(false);
  draw_frame(state, NormalMode{}, buffer);
  // Drawing while disconnected must leave the history's open second where `advance` put it, two
  // minutes back.
  EXPECT_EQ(state.cells.heatmap->lock()->open_second(), long_ago / s);
  EXPECT_NE(screen_text(buffer).find(" Heatmap 1s (stopped) "), std::string::npos) << screen_text(buffer);

  state.cells.connected->store(true);
  draw_frame(state, NormalMode{}, buffer);
  // Once connected, drawing alone brings the history up to the present, about 120 seconds on. The
  // bound allows one second less and has no upper limit, since the clock keeps running during the
  // test.
  EXPECT_GE(state.cells.heatmap->lock()->open_second(), long_ago / s + 119);
  EXPECT_EQ(screen_text(buffer).find("(stopped)"), std::string::npos);
}

}  // namespace
}  // namespace depthwarden::tui
