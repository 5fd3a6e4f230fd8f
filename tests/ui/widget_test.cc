// The widgets' own behaviour: label line breaking and colours, board
// dragging and resizing, list scrolling.
#include <gtest/gtest.h>

#include "client/ui/ui_font.h"
#include "kit/font.h"
#include "tests/ui/ui_test_support.h"

namespace {

using ui_test::WidgetTest;
using Lines = std::vector<std::pair<int, int>>;

// Measured in the labels' font, so that expected widths can be written as multiples of a character
// and do not depend on its exact size.
int Width(const std::wstring& text) { return kit::GetTextWidth(text, SharedFont15()); }

TEST_F(WidgetTest, LabelLineBreakingAndHeight) {
  const int a = Width(L"あ");  // one wide character
  ASSERT_GT(a, 0);
  const std::wstring six(6, L'あ');
  // Each line is a pair of character indices, the end exclusive. A line feed or a dropped space
  // belongs to no line, so "ab\ncd" gives {0, 2} and {3, 5}.
  struct Case {
    const char* name;
    std::wstring text;
    int width, docking;
    Lines lines;
    int abs_width, abs_height;
  };
  // Rounded down to whole characters: were one 15 wide, 6 would fit in 100 and the seventh would
  // start the second line.
  const int per_line = 100 / a;
  // Each line adds 17 to the height, and an empty text still takes one. In the last case the long
  // word does not fit after "あ ", so it first moves to a line of its own and is then broken every
  // three characters.
  const Case cases[] = {
      {"line feed", L"ab\ncd", 1000, 3, {{0, 2}, {3, 5}}, 1000, 34},
      {"empty", L"", 100, 3, {{0, 0}}, 100, 17},
      {"trailing line feed", L"ab\n", 1000, 3, {{0, 2}, {3, 3}}, 1000, 34},
      {"wraps at the default 100",
       std::wstring(per_line + 1, L'あ'),
       100,
       3,
       {{0, per_line}, {per_line, per_line + 1}},
       100,
       34},
      {"width 0 takes the whole text", six + six, 0, 3, {{0, 12}}, 12 * a, 17},
      {"exactly the limit stays on one line", six, 6 * a, 3, {{0, 6}}, 6 * a, 17},
      {"narrower than one character: no empty first line", L"ああ", 1, 3, {{0, 1}, {1, 2}}, 1,
       34},
      // "ああ ああ" is 4a and a space wide: at 3a the second word moves down
      // whole, and neither line holds the space.
      {"wraps at the space", L"ああ ああ", 3 * a, 3, {{0, 2}, {3, 5}}, 3 * a, 34},
      {"a space where the line is full is dropped", L"ああ ああ", 2 * a, 3, {{0, 2}, {3, 5}},
       2 * a, 34},
      {"a word longer than the line still breaks", L"あ " + six, 3 * a, 3,
       {{0, 1}, {2, 5}, {5, 8}}, 3 * a, 51},
  };
  for (const Case& c : cases) {
    UILabel label;
    label.SetText(c.text);
    label.width = c.width;
    label.docking = c.docking;
    // Update does the line breaking, so it has to follow the setters and precede the checks.
    label.Update();
    EXPECT_EQ(label.lines(), c.lines) << c.name;
    EXPECT_EQ(label.abs_width, c.abs_width) << c.name;
    EXPECT_EQ(label.abs_height, c.abs_height) << c.name;
  }
}

// With ellipsis a label is one line, cut where the text and the "…" fit.
TEST_F(WidgetTest, AnEllipsisLabelStaysOneLine) {
  const int a = Width(L"あ");
  const int dots = Width(L"\u2026");
  ASSERT_GT(dots, 0);
  struct Case {
    const char* name;
    std::wstring text;
    int width;
    Lines lines;
    // The line's end leaves out the dots. With a width of 3a + dots three characters remain; with
    // room for the dots alone the line is {0, 0}. A line feed counts as a cut even where the width
    // would hold more.
    bool cut;
  } cases[] = {
      {"fits", L"ああ", 2 * a, {{0, 2}}, false},
      {"too long: cut before the dots", L"あああああ", 3 * a + dots, {{0, 3}}, true},
      {"a line feed ends it", L"ああ\nああ", 10 * a, {{0, 2}}, true},
      {"no room even for one character", L"ああ", dots, {{0, 0}}, true},
  };
  for (const Case& c : cases) {
    UILabel label;
    label.SetText(c.text);
    label.width = c.width;
    label.docking = 3;
    label.ellipsis = true;
    label.Update();
    EXPECT_EQ(label.lines(), c.lines) << c.name;
    EXPECT_EQ(label.cut(), c.cut) << c.name;
    EXPECT_EQ(label.abs_height, UILabel::kLineHeight) << c.name;
  }
}

TEST_F(WidgetTest, LabelPlacementInsideItsParent) {
  Eval("var b = new UI._Board(), l = new UI._Label(); b.addChild(l); l.text = 'x';"
       "b.width = 300; b.height = 200;");
  auto board = Get("b");
  auto label = Get<UILabel>("l");
  // The docking bits as these cases show them: 1 top, 2 left, 4 right, 8 bottom, 32 centred
  // vertically. Two opposite sides stretch the label: 2 | 4 with margins 10 and 30 gives 300 - 10
  // - 30 = 260, and 1 | 8 gives 200 - 20 - 30 = 150.
  struct Case {
    int docking, left, top, right, bottom;
    int x, y, w, h;
  };
  // The board's drawn rectangle is (12, 12) 300 × 200.
  const Case cases[] = {
      {3, 12, 12, 12, 12, 24, 24, 100, 17},
      {2 | 4, 10, 12, 30, 12, 22, 24, 260, 17},
      {4 | 8, 12, 12, 12, 5, 24, 12 + 200 - 5 - 17, 100, 17},  // right is not honoured
      {32, 12, 12, 12, 12, 24, 12 + 100 - 8, 100, 17},
      {1 | 8, 12, 20, 12, 30, 24, 32, 100, 150},
  };
  // One label serves all the cases, so each sets all four margins; otherwise those of the case
  // before would remain.
  for (const Case& c : cases) {
    label->docking = c.docking;
    label->left = c.left;
    label->top = c.top;
    label->right = c.right;
    label->bottom = c.bottom;
    Frame(*board);
    EXPECT_EQ(label->abs_x, c.x) << c.docking;
    EXPECT_EQ(label->abs_y, c.y) << c.docking;
    EXPECT_EQ(label->abs_width, c.w) << c.docking;
    EXPECT_EQ(label->abs_height, c.h) << c.docking;
  }
}

TEST_F(WidgetTest, ColourTextsAndUnreadableOnesKeepTheOldColour) {
  struct Case {
    const char* text;
    const char* read_back;  // after the colour was #102030ff
  };
  // Several of the unreadable texts have the seven characters of a good one, so a check of the
  // length alone would let them through.
  const Case cases[] = {
      {"#A0b1C2", "#a0b1c2ff"},     {"#a0b1c2d3", "#a0b1c2d3"}, {"#A0B1C2D3", "#a0b1c2d3"},
      {"#0000ff00", "#0000ff00"},
      // Not a colour: the label keeps what it had.
      {"red", "#102030ff"},         {"", "#102030ff"},          {"#12345", "#102030ff"},
      {"x123456", "#102030ff"},     {"#1234567", "#102030ff"},  {"#zz00g0", "#102030ff"},
      {"#ああいいうう", "#102030ff"}, {"#12 456", "#102030ff"},
  };
  // Capturing must begin before the first unreadable text, as the warning is printed only once and
  // names that text.
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    // Both properties first get a readable colour, so reading #102030ff back shows that the second
    // assignment changed nothing. The text is placed between single quotes in the script and so
    // must not contain one.
    EXPECT_EQ(Eval(std::string("var l = new UI._Label(); l.color = l.bgcolor = '#102030';"
                               "l.color = '") + c.text + "'; l.bgcolor = '" + c.text +
                   "'; [l.color, l.bgcolor].join()"),
              std::string(c.read_back) + "," + c.read_back)
        << c.text;
  }
  // One warning per property, however many labels and texts.
  const std::string log = testing::internal::GetCapturedStdout();
  std::size_t warnings = 0;
  for (std::size_t at = log.find("Warning"); at != std::string::npos;
       at = log.find("Warning", at + 1)) {
    ++warnings;
  }
  // Eight unreadable texts set on two properties would make 16 warnings if each assignment printed
  // its own.
  EXPECT_EQ(warnings, 2u) << log;
  EXPECT_NE(log.find("label.color = \"red\" is not a colour (#RRGGBB or #RRGGBBAA)"),
            std::string::npos) << log;
  EXPECT_NE(log.find("label.bgcolor = \"red\""), std::string::npos) << log;
  EXPECT_EQ(UILabel::ParseColor(L"#102030"), (UILabel::Color{0x10, 0x20, 0x30, 255}));
}

TEST_F(WidgetTest, BoardDraggingMovesItsChildren) {
  Eval("var b = new UI._Board(), l = new UI._Label(); b.addChild(l);");
  auto board = Get<UIBoard>("b");
  auto label = Get("l");
  // A frame with the button up comes first, so the board and label have been laid out before the
  // press and label_x is a real position.
  Mouse(50, 50, false);
  Frame(*board);
  const int label_x = label->abs_x;
  Mouse(50, 50, true);
  InputSnapshot first = Frame(*board);
  EXPECT_EQ(first.left_count, 0) << "the drag consumes the mouse";
  Mouse(80, 60, true);
  Frame(*board);
  EXPECT_EQ(board->offset_x, 30);
  EXPECT_EQ(board->offset_y, 10);
  EXPECT_EQ(label->abs_x, label_x + 30);
  EXPECT_GT(board->z_order, 0);
  // The release gets a frame of its own. Were the board still held, the move to 300 would make
  // offset_x 250 instead of 30.
  Mouse(200, 200, false);
  Frame(*board);
  Mouse(300, 300, true);  // released: no longer dragging
  Frame(*board);
  EXPECT_EQ(board->offset_x, 30);
  EXPECT_FALSE(board->grab.dragging());
}

TEST_F(WidgetTest, BoardResizingStaysWithinItsBounds) {
  Eval("var b = new UI._Board(); b.width = 200; b.height = 150;");
  auto board = Get<UIBoard>("b");
  Mouse(0, 0, false);
  Frame(*board);
  // The grip is the bottom-right 18 × 18 of (12, 12)-(212, 162).
  struct Step {
    int x, y;
    int width, height;  // width + offset_width, height + offset_height afterwards
  };
  // Sizes follow the distance from the press at (205, 155): (255, 185) is 50 right and 30 down, so
  // 200 × 150 becomes 250 × 180. The last two steps run into the default limits of 100 and 800.
  const Step steps[] = {
      {205, 155, 200, 150},  // the press on the grip
      {255, 185, 250, 180},
      {0, 0, 100, 100},      // below the minimum
      {2000, 2000, 800, 800},
  };
  bool first = true;
  for (const Step& s : steps) {
    Mouse(s.x, s.y, true);
    Frame(*board);
    EXPECT_EQ(board->width + board->offset_width, s.width) << s.x;
    EXPECT_EQ(board->height + board->offset_height, s.height) << s.x;
    EXPECT_EQ(board->offset_x, 0) << "resizing does not move";
    if (first) EXPECT_TRUE(board->grab.resizing());
    first = false;
  }
  Eval("b.min_width = 300; b.max_height = 120;");
  Mouse(0, 0, false);
  Frame(*board);
  EXPECT_FALSE(board->grab.resizing());
}

// A list whose content is twice its height: 10 × 20 = 200 in 100, leaving 100 to scroll. The
// tests' numbers follow from this.
class ListTest : public WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    // Ten items of height 20 in a list 100 high at (12, 12)-(112, 112).
    Eval("var list = new UI._List(); list.height = 100;"
         "for (var i = 0; i < 10; ++i) { var g = new UI._Group(); g.height = 20; list.addItem(g); }");
    list_ = Get<UIList>("list");
    // The mouse rests over the list, where the wheel works, and one frame lays the list out before
    // a test reads it.
    Mouse(50, 50, false);
    Frame(*list_);
  }
  std::shared_ptr<UIList> list_;
};

TEST_F(ListTest, ScrollNumbers) {
  EXPECT_EQ(list_->max_scroll, 100);
  // The thumb takes the visible share of the track, 100 × 100 / 200 = 50. That leaves it 50 to
  // travel for 100 of scrolling, so a scroll of 20 moves it by 10.
  EXPECT_EQ(list_->thumb_height, 50);
  EXPECT_EQ(list_->thumb_offset, 0);
  EXPECT_EQ(list_->first_visible, 0);
  EXPECT_EQ(list_->last_visible, 5);  // the first item ending below the list
  Mouse(50, 50, false, -1);
  InputSnapshot wheel = Frame(*list_);
  EXPECT_EQ(list_->scroll, 20);
  EXPECT_EQ(wheel.wheel, 0) << "the list takes the wheel";
  EXPECT_EQ(list_->thumb_offset, 10);
  Mouse(500, 50, false, -1);  // outside
  Frame(*list_);
  EXPECT_EQ(list_->scroll, 20);
  // Three notches up from 20 would give 20 - 60 = -40.
  Mouse(50, 50, false, 3);
  Frame(*list_);
  EXPECT_EQ(list_->scroll, 0) << "clamped at the top";
  // A script may set any number; the next frame brings it into range, and the script then reads
  // back the limited value.
  Eval("list.scroll_y = 1000");
  Mouse(50, 50, false);
  Frame(*list_);
  EXPECT_EQ(list_->scroll, 100);
  Frame(*list_);
  EXPECT_EQ(list_->first_visible, 5);
  EXPECT_EQ(list_->last_visible, 9);
  EXPECT_EQ(Eval("list.scroll_y"), "100");
}

TEST_F(ListTest, ThumbDragging) {
  // The thumb: x 90..106, y 12..62.
  Mouse(95, 20, true);
  InputSnapshot press = Frame(*list_);
  // The grab is how far below the thumb's top the press was, 20 - 12 = 8. Keeping it stops the
  // thumb from jumping to the mouse.
  EXPECT_EQ(list_->thumb_grab, 8);
  EXPECT_EQ(press.left_count, 0);
  Mouse(95, 45, true);
  Frame(*list_);
  EXPECT_EQ(list_->scroll, 50);  // 25 / (100 - 50) × 100
  // The drag goes on with the mouse far below the list, and the scroll stops at its maximum.
  Mouse(95, 400, true);
  Frame(*list_);
  EXPECT_EQ(list_->scroll, 100);
  Mouse(95, 400, false);
  Frame(*list_);
  // -1 means not held, since 0 is a valid grab at the thumb's very top.
  EXPECT_EQ(list_->thumb_grab, -1);
}

TEST_F(ListTest, ThumbAsTallAsTheListDoesNotDivideByZero) {
  // 24 pixels of list over 200 of items: the thumb's minimum fills the track.
  Eval("list.height = 24");
  Frame(*list_);
  ASSERT_EQ(list_->thumb_height, 24);
  Mouse(95, 20, true);
  Frame(*list_);
  Mouse(95, 30, true);
  Frame(*list_);
  // The thumb has 24 - 24 = 0 to travel, which would be the divisor when a drag is turned into
  // scrolling. The drag leaves the scroll at 0 while the thumb stays held.
  EXPECT_EQ(list_->scroll, 0);
  EXPECT_GE(list_->thumb_grab, 0);
}

}  // namespace
