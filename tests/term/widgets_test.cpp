/*
 * Draws blocks, paragraphs and line charts into small buffers and compares the resulting rows of
 * text and the styles of chosen cells. Each widget is a value built in place, whose render takes
 * an area and the buffer to write into. The expected rows show clipping, the choice of spans and
 * the braille dots directly.
 */
#include "term/widgets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace depthwarden::term {
namespace {

using Lines = std::vector<std::string>;

TEST(Block, BordersAndTitle) {
  Buffer buffer(Rect{0, 0, 12, 4});
  Block{" Title ", fg(Color::White).with_bold(), fg(Color::Gray)}.render(buffer.area(), buffer);
  EXPECT_EQ(buffer.lines(), (Lines{"┌ Title ───┐", "│          │", "│          │", "└──────────┘"}));
  // Title and border have separate styles: the title fills columns 1 to 7, so column 9 is border
  // again.
  EXPECT_EQ(buffer.at(1, 0).style(), fg(Color::White).with_bold());
  EXPECT_EQ(buffer.at(0, 0).style(), fg(Color::Gray));
  EXPECT_EQ(buffer.at(9, 0).style(), fg(Color::Gray));
  EXPECT_EQ(Block::inner(buffer.area()), (Rect{1, 1, 10, 2}));

  Buffer narrow(Rect{0, 0, 6, 2});
  Block{" Long title "}.render(narrow.area(), narrow);
  // Six columns less two corners leave four for the title, so " Long title " is cut to " Lon" and
  // the corner survives.
  EXPECT_EQ(narrow.lines(), (Lines{"┌ Lon┐", "└────┘"}));
}

TEST(Paragraph, CutAtTheRightAndTheBottomNeverWrapped) {
  Buffer buffer(Rect{0, 0, 10, 4});
  Paragraph paragraph{{Line({Span{"ab", fg(Color::Green)}, Span{"cdefghijkl", fg(Color::Red)}}),
                       Line("second"), Line(), Line("fourth"), Line("fifth")}};
  // The area is smaller than the buffer, and the blank cells around it show that nothing is drawn
  // outside. The cut falls inside the second span, which keeps its own style up to there; lines
  // after the second have no row.
  paragraph.render(Rect{1, 1, 6, 2}, buffer);
  EXPECT_EQ(buffer.lines(), (Lines{"          ", " abcdef   ", " second   ", "          "}));
  EXPECT_EQ(buffer.at(2, 1).style(), fg(Color::Green));
  EXPECT_EQ(buffer.at(3, 1).style(), fg(Color::Red));
}

// A line of figures ends after its last span that fits whole, and a label goes with its figure; a
// line that is cut is cut at the border.
TEST(Paragraph, ALineKeptInWholeSpansLeavesOutWhatDoesNotFitWhole) {
  // A span whose third value is true is a label that needs the figure after it. The running widths
  // are 4, 9, 16, 20, 21 and 26, so the line can end only at 9, 20 or 26. At width 25 the "/"
  // would fit at 21, but its figure would not, and both are left out.
  const Line figures({{" Z: ", {}, true},
                      {"+0.35", {}},
                      {"  Cum: ", {}, true},
                      {"-0.5", {}},
                      {"/", {}, true},
                      {"+12.3", {}}},
                     Line::Fit::WholeSpans);
  struct Case {
    std::uint16_t width;
    const char* shown;
  };
  for (const Case c : {Case{30, " Z: +0.35  Cum: -0.5/+12.3"}, Case{26, " Z: +0.35  Cum: -0.5/+12.3"},
                       Case{25, " Z: +0.35  Cum: -0.5"}, Case{20, " Z: +0.35  Cum: -0.5"},
                       Case{19, " Z: +0.35"}, Case{9, " Z: +0.35"}, Case{8, ""}, Case{0, ""}}) {
    Buffer buffer(Rect{0, 0, 30, 1});
    Paragraph{{figures}}.render(Rect{0, 0, c.width, 1}, buffer);
    const std::string line = buffer.line_text(0);
    // Removes the padding of the buffer's row. On a blank row find_last_not_of returns npos, and
    // adding 1 wraps to 0, which gives the empty string expected for widths 8 and 0.
    EXPECT_EQ(line.substr(0, line.find_last_not_of(' ') + 1), c.shown) << c.width;
  }
  Line cut = figures;
  cut.fit = Line::Fit::Cut;
  // In Cut mode all six spans count as shown even at width 3, since the cut is left to the
  // drawing.
  EXPECT_EQ(spans_shown(cut, 3), 6u);
  EXPECT_EQ(spans_shown(figures, 26), 6u);
  EXPECT_EQ(spans_shown(figures, 25), 4u);
}

// The areas include zero width, single cells and one reaching past the 6 x 4 buffer; getting
// through the three render calls is the main check.
TEST(Widgets, TinyAndEmptyAreasNeverCrash) {
  const std::pair<double, double> points[] = {{0, 1}, {1, 2}};
  for (const Rect area :
       {Rect{}, Rect{0, 0, 1, 1}, Rect{0, 0, 2, 1}, Rect{0, 0, 1, 5}, Rect{3, 3, 0, 4}, Rect{5, 2, 10, 10}}) {
    Buffer buffer(Rect{0, 0, 6, 4});
    Block{" T "}.render(area, buffer);
    Paragraph{{Line("text"), Line("more")}}.render(area, buffer);
    LineChart{points, 0, 1, 0, 3, "0.00", "3.00"}.render(area, buffer);
    EXPECT_EQ(buffer.area(), (Rect{0, 0, 6, 4}));
  }
}

TEST(LineChart, LabelsAxisAndBrailleSeries) {
  Buffer buffer(Rect{0, 0, 8, 3});
  const std::pair<double, double> points[] = {{0, 0}, {1, 1}};
  // The labels are drawn as given and are not derived from the bounds, which run from 0 to 1 here.
  // The wider one, "10.50", puts the axis in column 5 and leaves two columns for the series.
  LineChart chart{points, 0, 1, 0, 1, "0.50", "10.50", fg(Color::Gray), fg(Color::Gray), fg(Color::Cyan)};
  chart.render(buffer.area(), buffer);
  // Labels right-aligned left of the axis; the steep line runs from the bottom-left dot (0, 11) to the
  // top-right dot (3, 0) of the 4 x 12 dot grid.
  EXPECT_EQ(buffer.lines(), (Lines{"10.50│ ⡜", "     │⢠⠃", " 0.50│⡜ "}));
  EXPECT_EQ(buffer.at(0, 0).style(), fg(Color::Gray));
  EXPECT_EQ(buffer.at(5, 1).style(), fg(Color::Gray));
  EXPECT_EQ(buffer.at(6, 1).style(), fg(Color::Cyan));
}

// With no labels the axis takes column 0, leaving 2 x 2 cells, or 4 x 8 dots. A value of 1 between
// 0 and 2 falls at 3.5 on dot rows 0 to 7 and is drawn in row 4 from the top, the upper dots of
// the lower cell. An empty or infinite range gives no scale to place points by, so only the axis
// appears.
TEST(LineChart, DotPlacement) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> points;
    double y_min, y_max;
    Lines expected;
  };
  const Case cases[] = {
      {"one point at the left, mid height", {{0, 5}}, 4.99, 5.01, {"│  ", "│⠁ "}},
      {"flat line across", {{0, 1}, {1, 1}}, 0, 2, {"│  ", "│⠉⠉"}},
      {"points outside the bounds are left out", {{0, 10}, {1, 1}}, 0, 2, {"│  ", "│ ⠈"}},
      {"not-a-number breaks the line", {{0, 0}, {0.5, std::nan("")}, {1, 0}}, 0, 2, {"│  ", "│⡀⢀"}},
      {"empty range draws no series", {{0, 1}}, 1, 1, {"│  ", "│  "}},
      {"infinite range draws no series",
       {{0, 1}},
       -std::numeric_limits<double>::infinity(),
       std::numeric_limits<double>::infinity(),
       {"│  ", "│  "}},
  };
  for (const Case& c : cases) {
    Buffer buffer(Rect{0, 0, 3, 2});
    LineChart{c.points, 0, 1, c.y_min, c.y_max}.render(buffer.area(), buffer);
    EXPECT_EQ(buffer.lines(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace depthwarden::term
