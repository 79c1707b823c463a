// Order flow at price in real frames: a known book and known trades go through the run's own
// forwarders (which class them against the book), and the screen the program draws shows the exact
// volume columns in the ladder, the profile's bars, its point of control, value area and the session's
// delta; `v` and `V` as the user presses them; the narrow layouts keep every price whole.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "app/forwarding.hpp"
#include "core/run_state.hpp"
#include "term/buffer.hpp"
#include "tui/keys.hpp"
#include "tui/tui.hpp"

namespace depthwarden {
namespace {

namespace asio = boost::asio;
using book::DepthOperation;
using book::Side;

constexpr std::int64_t k_t0 = 1'797'000'000;

std::int64_t at_us(std::int64_t second) {
  return (k_t0 + second) * 1'000'000;
}

std::string cells_text(const term::Buffer& buffer, int x, int y, int n) {
  std::string text;
  for (int i = x; i < x + n; ++i) text += buffer.at(i, y).text();
  return text;
}

// Where a box whose top border starts with `title` is: its left border's column and its top row.
struct Spot {
  int x = -1, y = -1;
};
Spot find_text(const term::Buffer& buffer, std::string_view text) {
  for (int y = 0; y < buffer.area().height; ++y) {
    const auto width = static_cast<int>(term::display_width(text));
    for (int x = 0; x + width <= buffer.area().width; ++x) {
      if (cells_text(buffer, x, y, width) == text) return {x, y};
    }
  }
  return {};
}

// Bid 10.00 and ask 10.02 all session. At 0 s a trade of 3 000 at the bid (sold); at 100 s one of 1 200 at
// the ask (bought), 500 at the bid (sold) and 300 between the two after the bid's 10.00: an up tick,
// bought. The heatmap's window (its columns in view) holds only the last three.
struct OrderFlowFrame : ::testing::Test {
  tui::TuiState state = [] {
    tui::TuiState s;
    s.cells = feed::make_run_state("ABAT", 5, {.chart = true});
    s.view.heatmap.shown = true;
    s.view.colors = term::ColorSupport::None;
    return s;
  }();

  void SetUp() override {
    asio::io_context io;
    auto [senders, receivers] = feed::make_feed_channels();
    forwarding::start_feed_forwarders(io.get_executor(), std::move(receivers), state.cells);
    const auto depth = [&](Side side, double price, std::int64_t second) {
      book::DepthUpdate update{"MM", price, 900, 0, side, DepthOperation::Insert, at_us(second)};
      ASSERT_EQ(senders.depth.try_send(update), async::TrySend::Sent);
    };
    const auto trade = [&](double price, std::int64_t size, std::int64_t second) {
      feed::TradeUpdate record{"09:30:00", "ARCA", price, size, at_us(second)};
      ASSERT_EQ(senders.trades.try_send(record), async::TrySend::Sent);
    };
    depth(Side::Bid, 10.00, 0);
    depth(Side::Ask, 10.02, 0);
    depth(Side::Ask, 10.02, 100);  // the market goes on to 100 s
    trade(10.00, 3000, 0);
    trade(10.02, 1200, 100);
    trade(10.00, 500, 100);
    trade(10.01, 300, 100);
    senders.close();
    io.run();
  }

  term::Buffer draw(std::uint16_t width, std::uint16_t height, bool ascii = false) {
    term::Buffer buffer(term::Rect{0, 0, width, height});
    buffer.set_ascii(ascii);
    tui::draw_frame(state, tui::NormalMode{}, buffer);
    return buffer;
  }
  void press(char32_t key) {
    tui::Mode mode = tui::NormalMode{};
    EXPECT_FALSE(tui::handle_key(mode, state, term::KeyEvent::character(key)).has_value());
  }

  // The profile's rows of 10.02, 10.01 and 10.00 (the heatmap's price labels on the same screen rows):
  // each as its bracket column, bar and mark.
  static std::vector<std::string> profile_rows(const term::Buffer& buffer, const Spot& box, int width) {
    const Spot heatmap = find_text(buffer, buffer.ascii() ? "+ Heatmap" : "┌ Heatmap");
    std::vector<std::string> rows;
    for (const std::string price : {"10.03", "10.02", "10.01", "10.00", " 9.99"}) {
      int y = heatmap.y + 1;
      while (y < buffer.area().height && cells_text(buffer, heatmap.x + 1, y, 5) != price) ++y;
      rows.push_back(y == buffer.area().height ? "no row " + price : cells_text(buffer, box.x + 1, y, width));
    }
    return rows;
  }
};

TEST_F(OrderFlowFrame, TheProfileShowsTheWindowOrTheSessionWithItsPointOfControlValueAreaAndDelta) {
  term::Buffer buffer = draw(200, 60);
  const Spot box = find_text(buffer, "┌ Δ -2.0K ");  // bought 1 500, sold 3 500
  ASSERT_GE(box.x, 0) << "no profile";
  EXPECT_EQ(buffer.at(box.x - 1, box.y).text(), "┐") << "the profile stands right of the heatmap";
  const int inner = 12;  // 14 columns on a right-hand column of 70
  ASSERT_EQ(cells_text(buffer, box.x + inner + 1, box.y, 1), "┐");
  // The window: 1 200 bought at 10.02 (the point of control, the full ten cells), 300 bought at 10.01,
  // 500 sold at 10.00; the value area (70 % of 2 000) is 10.02 and 10.01.
  EXPECT_EQ(profile_rows(buffer, box, inner),
            (std::vector<std::string>{"            ", "┌██████████◀", "└███        ", " ▒▒▒▒▒      ",
                                      "            "}));
  const Spot window = find_text(buffer, "window");
  EXPECT_EQ(window.y, box.y + 60 / 2 - 1) << "under the box, on the heatmap's times row";

  press(U'V');
  buffer = draw(200, 60);
  EXPECT_GE(find_text(buffer, "session").y, 0);
  // The session adds the 3 000 sold at 10.00: now the point of control, the value area 10.00 alone
  // (3 500 of 5 000) and 10.02's bar 1 200 / 3 500 of ten cells.
  EXPECT_EQ(profile_rows(buffer, box, inner),
            (std::vector<std::string>{"            ", " ████       ", " █          ", "[▒▒▒▒▒▒▒▒▒▒◀",
                                      "            "}));
  // ASCII: the same rows in its glyphs.
  buffer = draw(200, 60, true);
  EXPECT_EQ(profile_rows(buffer, box, inner),
            (std::vector<std::string>{"            ", " ++++       ", " +          ", "[----------<",
                                      "            "}));
  EXPECT_GE(find_text(buffer, "+ D -2.0K ").y, 0);
}

TEST_F(OrderFlowFrame, TheLadderShowsTheSessionsVolumeAtEachLevelOnlyAfterV) {
  const term::Buffer before = draw(200, 60);
  const Spot header = find_text(before, "    Size  Bar          Price │ Price          Bar  Size");
  ASSERT_GE(header.x, 0) << "the ladder's own header";
  EXPECT_LT(find_text(before, "Vol ").x, 0);

  press(U'v');
  const term::Buffer after = draw(200, 60);
  EXPECT_GE(find_text(after, " Vol      Size  Bar          Price │ Price          Bar  Size      Vol").x, 0);
  // 3 500 at the bid's price (the point of control), 1 200 at the ask's.
  EXPECT_GE(find_text(after, "  4K◆      900 ██████████    10.00 │ 10.02    ██████████ 900       1K").x, 0);

  press(U'v');
  EXPECT_LT(find_text(draw(200, 60), "Vol ").x, 0) << "v again takes the column away";
}

// At 80 columns the tape keeps its place and the column goes first; at 90 both fit; where the book panel
// has the whole width (60 columns, no room for the tape) the column fits beside every whole price.
TEST_F(OrderFlowFrame, NarrowLayoutsKeepEveryPriceWholeAndTheColumnGoesFirst) {
  press(U'v');
  const term::Buffer eighty = draw(80, 24);
  EXPECT_GE(find_text(eighty, "┌ T&S").x, 0);
  EXPECT_LT(find_text(eighty, "Vol").x, 0);
  EXPECT_GE(find_text(eighty, " 10.00 │ 10.02 ").x, 0);
  EXPECT_LT(find_text(eighty, "┌ Δ").x, 0) << "no room for the profile beside the heatmap";

  // Ten columns more and the wider book panel still leaves the tape its room.
  const term::Buffer ninety = draw(90, 24);
  EXPECT_GE(find_text(ninety, "┌ T&S").x, 0);
  EXPECT_GE(find_text(ninety, "  4K◆  900 ██████████ 10.00 │ 10.02 ██████████ 900   1K").x, 0);

  const term::Buffer sixty = draw(60, 24);
  EXPECT_LT(find_text(sixty, "┌ T&S").x, 0);
  EXPECT_GE(find_text(sixty, "  4K◆  900 ██████████ 10.00 │ 10.02 ██████████ 900   1K").x, 0);
}

}  // namespace
}  // namespace depthwarden

namespace depthwarden {
namespace {

// Depth and trades sent in one burst, as a relay's frame or a replay at full speed hands them over: each
// trade is classed against the book as the depth sent before it left it, not as the burst ends. The book
// moves up between the two trades at 10.02, so the first is at the ask (bought), the second at the bid
// (sold); classed against the final book both would be sold.
TEST(OrderFlowOrder, EachTradeMeetsTheBookOfItsPlaceInTheFeed) {
  asio::io_context io;
  auto cells = feed::make_run_state("ABAT", 5, {.chart = true});
  auto [senders, receivers] = feed::make_feed_channels();
  forwarding::start_feed_forwarders(io.get_executor(), std::move(receivers), cells);
  const auto depth = [&](Side side, double price, DepthOperation operation) {
    book::DepthUpdate update{"MM", price, 900, 0, side, operation, at_us(1)};
    ASSERT_EQ(senders.depth.try_send(update), async::TrySend::Sent);
  };
  const auto trade = [&](double price, std::int64_t size) {
    feed::TradeUpdate record{"09:30:01", "ARCA", price, size, at_us(1)};
    record.depth_before = senders.depth.accepted();
    ASSERT_EQ(senders.trades.try_send(record), async::TrySend::Sent);
  };
  depth(Side::Bid, 10.00, DepthOperation::Insert);
  depth(Side::Ask, 10.02, DepthOperation::Insert);
  trade(10.02, 1200);
  depth(Side::Bid, 10.02, DepthOperation::Update);
  depth(Side::Ask, 10.05, DepthOperation::Update);
  trade(10.02, 500);
  senders.close();
  io.run();
  std::vector<flow::PriceVolume> session;
  cells.heatmap->lock()->session_volume().copy(session);
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0].bought, 1200);
  EXPECT_EQ(session[0].sold, 500);
}

}  // namespace
}  // namespace depthwarden
