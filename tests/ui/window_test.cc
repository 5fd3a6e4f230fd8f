// Widgets and the title drawn in a real window, checked on the screenshot.
// QLN_UI_KEEP_SHOTS=<dir> keeps the screenshots.
#include <stb_image.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "client/base/input_state.h"
#include "client/managers/account_manager.h"
#include "client/managers/manager_accessor.h"
#include "client/managers/player_manager.h"
#include "client/scene/title.h"
#include "client/ui/name_tip.h"
#include "client/ui/ui_font.h"
#include "kit/camera.h"
#include "kit/font.h"
#include "kit/graphics2d.h"
#include "kit/screenshot.h"
#include "network/command.h"
#include "network/header.h"
#include "network/text.h"
#include "tests/ui/ui_test_support.h"

namespace fs = std::filesystem;

namespace {

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

// Draws into an 800 × 600 window and reads the result back from a PNG. A test draws a frame, calls
// Shoot, then asks At and Count, which see the last shot and not what is drawn after it.
class WindowTest : public ui_test::WidgetTest {
 protected:
  // GTEST_SKIP returns from this function alone, so a derived SetUp must look at IsSkipped and
  // HasFatalFailure before it goes on. The mode set before Init has to agree with the rectangle
  // saved in Shoot and with the fixed coordinates in the tests.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (xvfb-run)";
    WidgetTest::SetUp();
    kit::SetWindowTitle(L"Quillane widgets");
    kit::SetWindowed(true);
    kit::SetGraphMode(800, 600, 32, 60);
    ASSERT_EQ(kit::Init(), 0);
    kit::ClearScreen();
  }
  void TearDown() override {
    free(pixels_);
    WidgetTest::TearDown();
    kit::End();
  }
  // Takes the frame drawn so far.
  void Shoot(const std::string& name) {
    const std::string path = (scratch_.path() / (name + ".png")).string();
    ASSERT_EQ(kit::SaveScreenPng(0, 0, 800, 600, std::wstring(path.begin(), path.end())), 0);
    if (const char* keep = std::getenv("QLN_UI_KEEP_SHOTS")) {
      // The directory must already exist. A name shot again replaces the earlier copy, so of the
      // many "name_tip" shots in a run the last one remains.
      fs::copy_file(path, fs::path(keep) / (name + ".png"), fs::copy_options::overwrite_existing);
    }
    free(pixels_);
    int n = 0;
    // The 3 asks for RGB whatever the file holds, which is the stride At counts with; n gets the
    // file's own channel count and is not used.
    pixels_ = stbi_load(path.c_str(), &width_, &height_, &n, 3);
    ASSERT_NE(pixels_, nullptr);
  }
  // Needs an earlier Shoot and a point inside the picture, as nothing is checked here. Rows run
  // from the top: (250, 340) at width 800 starts at byte (340 × 800 + 250) × 3 = 816750.
  Rgb At(int x, int y) const {
    const unsigned char* p = pixels_ + (y * width_ + x) * 3;
    return Rgb{p[0], p[1], p[2]};
  }
  // Pixels of the rectangle [x0, x1) × [y0, y1) matching a test.
  template <typename Test>
  int Count(int x0, int y0, int x1, int y1, Test test) const {
    int count = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) count += test(At(x, y)) ? 1 : 0;
    }
    return count;
  }

  unsigned char* pixels_ = nullptr;
  int width_ = 0, height_ = 0;
};

// Ten items of 17 pixels would need 170 of the list's 100, so the list has to clip them and show a
// thumb. An item 150 wide ends at 112 + 150 = 262, the right bound of the counts below, which
// keeps the thumb out of them.
TEST_F(WindowTest, BoardWithALabelAndAList) {
  Eval(R"(
    var board = new UI._Board(), label = new UI._Label(), list = new UI._List();
    board.left = 100; board.top = 100; board.width = 300; board.height = 250;
    board.addChild(label).addChild(list);
    label.text = 'WWWW'; label.color = '#ff0000'; label.bgcolor = '#0000ff';
    list.top = 60; list.height = 100; list.width = 200;
    for (var i = 0; i < 10; ++i) {
      var item = new UI._Label(); item.text = 'item ' + i; item.bgcolor = '#00ff00';
      item.width = 150; list.addItem(item);
    }
  )");
  auto board = Get("board");
  Frame(*board);
  env_->Execute([&](v8::Local<v8::Context>) { board->Draw(); });
  Shoot("board");
  auto black = [](Rgb c) { return c == Rgb{0, 0, 0}; };
  // Text edges blend into the background, so colours are matched by range. Blue is left out of
  // this test, so that a red edge mixed with the blue behind it, say (180, 0, 75), still counts as
  // text.
  auto red = [](Rgb c) { return c.r > 150 && c.g < 80; };
  auto blue = [](Rgb c) { return c.b > 200 && c.r < 80 && c.g < 80; };
  auto green = [](Rgb c) { return c.g > 200 && c.r < 80 && c.b < 80; };
  // The board (100, 100)-(400, 350) is framed, the screen outside is not.
  EXPECT_FALSE(black(At(250, 340)));
  EXPECT_FALSE(black(At(104, 225)));
  EXPECT_TRUE(black(At(90, 225)));
  EXPECT_TRUE(black(At(410, 225)));
  // The label (112, 112) 100 × 17: blue background with red text.
  EXPECT_TRUE(blue(At(205, 120)));
  EXPECT_GT(Count(112, 113, 160, 128, red), 20);
  EXPECT_EQ(Count(112, 131, 212, 150, blue), 0) << "one line only";
  // The list (112, 160)-(312, 260): items clipped to it, thumb at the right.
  EXPECT_TRUE(green(At(200, 165)));
  EXPECT_TRUE(green(At(200, 258)));
  EXPECT_EQ(Count(112, 262, 262, 300, green), 0) << "items below the list are clipped";
  EXPECT_FALSE(black(At(298, 170))) << "thumb";
  EXPECT_GT(Count(112, 160, 262, 177, [](Rgb c) { return c.g < 150; }), 10) << "item text";
}

class TitleWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // A skip or failure in the base SetUp does not stop this one; without the check a title would
    // be built with no window.
    if (IsSkipped() || HasFatalFailure()) return;
    title_ = std::make_unique<scene::Title>(std::make_shared<ManagerAccessor>());
    title_->Begin();
  }
  void TearDown() override {
    // The title has to go while the kit still runs, since the base TearDown ends it.
    title_.reset();
    WindowTest::TearDown();
  }
  void Frame() {
    kit::ClearScreen();
    title_->Update();
    title_->Draw();
  }
  std::unique_ptr<scene::Title> title_;
};

TEST_F(TitleWindowTest, LabelLiesOverTheButtonAndAClickStartsTheFade) {
  Mouse(10, 10, false);
  Frame();
  const UILabel& label = title_->label();
  const UIButton& button = title_->button();
  // At 800 × 600: the button (350, 324) 100 × 32, the label's text inside it.
  EXPECT_EQ(button.x0(), 350);
  EXPECT_EQ(button.y0(), 324);
  EXPECT_EQ(button.x1(), 450);
  EXPECT_EQ(button.y1(), 356);
  EXPECT_GE(label.x0(), button.x0());
  EXPECT_LE(label.x1(), button.x1());
  EXPECT_GE(label.y0(), button.y0());
  EXPECT_LE(label.y1(), button.y1());
  EXPECT_EQ(label.lines().size(), 1u);
  Shoot("title");
  const Rgb background{157, 212, 187};
  EXPECT_EQ(At(200, 340), background);
  EXPECT_NE(At(352, 340), background) << "button frame";
  EXPECT_GT(Count(label.x0(), label.y0(), label.x1(), label.y1(),
                  [](Rgb c) { return c.r < 60 && c.g < 60 && c.b < 60; }),
            15)
      << "black label text";
  EXPECT_EQ(title_->fade_count(), 0);

  Mouse(500, 340, true);  // beside the button
  Frame();
  EXPECT_EQ(title_->fade_count(), 0);
  Mouse(500, 340, false);
  Frame();
  Mouse(400, 340, true);
  Frame();
  // The fade starts in the frame of the press and then counts one a frame by itself: 1 here, 2
  // after the release. Two frames in, there is still no next scene.
  EXPECT_EQ(title_->fade_count(), 1);
  Mouse(400, 340, false);
  Frame();
  EXPECT_EQ(title_->fade_count(), 2);
  EXPECT_EQ(title_->NextScene(), nullptr);
}

// A first start: the account has no name, so a "Name" field under the
// address holds the system's name for the user; Tab and clicks move the keys
// between the fields; an address that cannot be read stays with the reason.
class TitleNameTest : public WindowTest {
 protected:
  // An empty name is left unset, which makes the title ask for one. The account goes into the
  // accessor before the title is built on it, and account_ keeps it for the checks afterwards.
  void Begin(const std::string& name, const std::string& address) {
    auto accessor = std::make_shared<ManagerAccessor>();
    account_ = std::make_shared<AccountManager>(accessor);
    if (!name.empty()) account_->SetName(name);
    accessor->set_account_manager(account_);
    title_ = std::make_unique<scene::Title>(accessor, address);
    title_->Begin();
  }
  void TearDown() override {
    title_.reset();
    WindowTest::TearDown();
  }
  // Applies a whole new input: pointer at (10, 10), buttons up and at most one key down. A
  // negative key means none, so a plain Frame() also releases the key of the frame before.
  void Frame(int key = -1) {
    RawInput raw;
    raw.mouse_x = 10;
    raw.mouse_y = 10;
    if (key >= 0) raw.keys[key] = 1;
    InputState::Global().Apply(raw);
    kit::ClearScreen();
    title_->Update();
    title_->Draw();
  }
  // Runs two title frames, one with the button down and one after it. Frame applies its own input,
  // so the title sees the release with the pointer already back at (10, 10) and not at the click.
  void Click(int x, int y) {
    Mouse(x, y, true);
    kit::ClearScreen();
    title_->Update();
    title_->Draw();
    Mouse(x, y, false);
    Frame();
  }
  std::shared_ptr<AccountManager> account_;
  std::unique_ptr<scene::Title> title_;
};

TEST_F(TitleNameTest, AFirstStartAsksForANameFilledFromTheSystem) {
  Begin("", "127.0.0.1:39790");
  Frame();
  ASSERT_TRUE(title_->asks_name());
  const InputField& name = title_->name_field();
  EXPECT_EQ(name.Text(), Utf8ToWide(SystemUserName()));
  EXPECT_FALSE(name.active());
  // Under the address field, the button pushed down below both.
  EXPECT_EQ(name.x(), 300);
  EXPECT_GE(name.y(), 260 + 42);
  EXPECT_GE(title_->button().y0(), name.y() + name.height());
  Shoot("title_name");
  auto dark = [](Rgb c) { return c.r < 90 && c.g < 90 && c.b < 90; };
  // The prompt and the name's text are drawn although the field has no keys.
  auto grey = [](Rgb c) { return c.r < 150 && c.g < 150 && c.b < 150; };  // the prompt
  EXPECT_GT(Count(name.x() + 8, name.y() + 3, name.x() + 60, name.y() + 18, grey), 10);
  EXPECT_GT(Count(name.x() + 8, name.y() + 21, name.x() + 100, name.y() + 36, dark), 10);

  // The first Tab enters the name field and the second leaves it. A frame without keys follows
  // each, so that the second Tab is a new press and not a held key.
  Frame(kit::kKeyTab);
  Frame();
  EXPECT_TRUE(title_->name_field().active());
  Frame(kit::kKeyTab);
  Frame();
  EXPECT_FALSE(title_->name_field().active());
  Click(name.x() + 50, name.y() + 25);
  EXPECT_TRUE(title_->name_field().active());
  EXPECT_EQ(title_->fade_count(), 0);

  // The button connects: the name goes to the account as the world begins.
  Click(400, title_->button().y0() + 16);
  // Click has run two frames, so the test asks only that the fade has started. The button's y is
  // taken from the title because the name field has pushed it down from its usual 324.
  EXPECT_GT(title_->fade_count(), 0);
  EXPECT_EQ(title_->error(), L"");
}

TEST_F(TitleNameTest, ABadAddressStaysWithTheReasonAndANamedAccountIsNotAsked) {
  Begin("Mia", "127.0.0.1:39790:39690");
  Frame();
  EXPECT_FALSE(title_->asks_name());
  EXPECT_EQ(title_->button().y0(), 324);
  // With no name field the button keeps its place, 324 to 356, so (400, 340) hits it. The address
  // has one colon too many for host:port, and the click ends in the error instead of a fade.
  Click(400, 340);
  EXPECT_EQ(title_->fade_count(), 0);
  EXPECT_EQ(title_->error(),
            L"\"127.0.0.1:39790:39690\" is neither host:port nor an IPv6 address");
  Shoot("title_bad_address");
  auto red = [](Rgb c) { return c.r > 100 && c.g < 80 && c.b < 80; };
  EXPECT_GT(Count(200, 360, 600, 390, red), 20);
  EXPECT_EQ(account_->GetName(), "Mia");
}

// Each step covers a quarter of the way left, cut to a whole number but at least 1: from 25 to 100
// it is 75 / 4 = 18, giving 43, and from 97, where 3 / 4 gives 0, it is 1. Downwards and below
// zero it works alike.
TEST(NameTipEaseTest, QuarterStepsThatEndOnTheTarget) {
  struct Case {
    int from, to;
    std::vector<int> steps;
  };
  const Case cases[] = {
      {0, 100, {25, 43, 57, 67, 75, 81, 85, 88, 91, 93, 94, 95, 96, 97, 98, 99, 100, 100}},
      {100, 0, {75, 57, 43, 33, 25, 19, 15, 12, 9, 7, 6, 5, 4, 3, 2, 1, 0, 0}},
      {-7, -5, {-6, -5, -5}},
  };
  for (const Case& c : cases) {
    std::vector<int> steps;
    // The number of expected steps bounds the loop, so an Ease that stalled short of the target
    // would fail the comparison instead of hanging. The doubled last value shows that it rests
    // there.
    for (int v = c.from; steps.size() < c.steps.size();) steps.push_back(v = NameTip::Ease(v, c.to));
    EXPECT_EQ(steps, c.steps) << c.from << " to " << c.to;
  }
}

class NameTipTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    kit::SetCameraNearFar(1.0f, 5000.0f);
    // The camera stands at the origin and looks along +z, so z is a point's depth, and a foot at y
    // -22 puts the point 22 above it on the middle line of the view.
    kit::SetCameraPositionAndTarget(glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, 1.0f));
  }
  // A name whose width in the shared font is `width`, made of two letters.
  static std::wstring NameOfWidth(int width) {
    // The width depends on the font, so letters are tried out, fewest wide ones first, up to 9 W
    // and 39 i. No match gives an empty name, which the caller has to check for.
    for (int wide = 0; wide < 10; ++wide) {
      for (int narrow = 0; narrow < 40; ++narrow) {
        std::wstring name = std::wstring(wide, L'W') + std::wstring(narrow, L'i');
        if (kit::GetTextWidth(name, SharedFont15()) == width) return name;
      }
    }
    return L"";
  }
  // Draws the tip for `frames` frames and takes the last one.
  void Settle(NameTip& tip, const glm::vec3& foot, float head, const std::wstring& name,
              const std::shared_ptr<UIBase>& content, int frames = 60) {
    // The tip eases towards its place, so a single frame would show it on the way. At the rate of
    // Ease 800 pixels take 24 steps, well within 60 frames or 40.
    for (int i = 0; i < frames; ++i) {
      kit::ClearScreen();
      if (content) content->Update();  // as the roster's update does
      tip.Draw(foot, head, name, content);
    }
    Shoot("name_tip");
  }
  // The screen y of the point `head` units above `foot`.
  static int HeadY(const glm::vec3& foot, float head) {
    return static_cast<int>(kit::WorldToScreen(foot + glm::vec3(0.0f, head, 0.0f)).y);
  }
};

TEST_F(NameTipTest, NameOf40PixelsSettlesAboveTheHead) {
  const std::wstring name = NameOfWidth(40);
  ASSERT_FALSE(name.empty());
  NameTip tip;
  const glm::vec3 foot(30.0f, -22.0f, 300.0f);
  tip.Draw(foot, 0.0f, name, nullptr);
  EXPECT_EQ(tip.anchor().x, tip.tip().x / 4) << "a new tip slides in from the corner";
  Settle(tip, foot, 0.0f, name, nullptr);
  // Drawn with a head of 0, the tip takes the point 22 units above the foot.
  const kit::ScreenPoint head = kit::WorldToScreen(foot + glm::vec3(0.0f, 22.0f, 0.0f));
  const int hx = static_cast<int>(head.x), hy = static_cast<int>(head.y);
  // The box is the text with 6 pixels around it: 40 + 12 = 52 wide and 15 + 12 = 27 high. Half the
  // width, 26, centres it on the head.
  EXPECT_EQ(tip.name_box(), (NameTip::Box{hx - 26, hy - NameTip::kGap - 27, 52, 27}));
  EXPECT_EQ(tip.anchor(), tip.tip());
  const NameTip::Box box = tip.name_box();
  EXPECT_FALSE(At(box.x + 26, box.y + 2) == (Rgb{0, 0, 0})) << "frame";
  EXPECT_TRUE(At(box.x - 3, box.y + 13) == (Rgb{0, 0, 0})) << "nothing beside it";
  EXPECT_GT(Count(box.x + 6, box.y + 6, box.x + 46, box.y + 21,
                  [](Rgb c) { return c.r > 200 && c.g > 200 && c.b > 200; }),
            10)
      << "white name";
}

TEST_F(NameTipTest, TheTipClearsTheHeadAtEveryDistance) {
  // A character 26 units tall, close up and far away: the tip's bottom
  // stays the gap above the top of the head, which a fixed head point of 22
  // would put on the face close up.
  for (float z : {40.0f, 120.0f, 600.0f}) {
    NameTip tip;
    const glm::vec3 foot(0.0f, -15.0f, z);
    Settle(tip, foot, 26.0f, L"name", nullptr, 40);
    const NameTip::Box box = tip.name_box();
    EXPECT_EQ(box.y + box.h, HeadY(foot, 26.0f) - NameTip::kGap) << z;
    // Screen y grows downwards, so the higher point of the body has the smaller value.
    EXPECT_LT(box.y + box.h, HeadY(foot, 22.0f) - NameTip::kGap) << z;
  }
}

TEST_F(NameTipTest, BalloonAroundAWidgetAboveTheTip) {
  NameTip tip;
  const glm::vec3 foot(0.0f, -22.0f, 300.0f);
  struct Case {
    int content_width, balloon_width;
  };
  // The balloon is the content plus 12 on each side, with 80 as the least content width: 30 and 80
  // both give 104, while 200 gives 224.
  for (const Case c : {Case{30, 104}, Case{80, 104}, Case{200, 224}}) {
    auto label = std::make_shared<UILabel>();
    label->SetText(L"hi");
    label->width = c.content_width;
    label->bgcolor = {0, 0, 255, 255};
    label->Update();
    Settle(tip, foot, 0.0f, L"name", label);
    const NameTip::Box balloon = tip.balloon();
    const NameTip::Box name = tip.name_box();
    EXPECT_EQ(balloon.w, c.balloon_width) << c.content_width;
    EXPECT_EQ(balloon.h, 17 + 24);
    // The offset from the anchor is 62 at all three widths, so a wider balloon grows to the right
    // alone.
    EXPECT_EQ(balloon.x, tip.anchor().x - 62);
    EXPECT_EQ(label->left, balloon.x + 12);
    EXPECT_EQ(label->top, balloon.y + 12);
    // The name stays over the head; the balloon's tail ends on its top.
    EXPECT_EQ(name.y + name.h, tip.tip().y);
    EXPECT_EQ(balloon.y + balloon.h + 24, name.y);
    EXPECT_FALSE(At(balloon.x + balloon.w - 12, balloon.y + 20) == (Rgb{0, 0, 0})) << "frame";
    EXPECT_FALSE(At(tip.anchor().x, balloon.y + balloon.h + 4) == (Rgb{0, 0, 0})) << "tail";
    EXPECT_TRUE(At(balloon.x + 12 + c.content_width - 2, balloon.y + 14) == (Rgb{0, 0, 255}))
        << "the widget inside";
  }
}

TEST_F(NameTipTest, BalloonsNearTheEdgesStayInsideTheWindow) {
  int width = 0, height = 0;
  kit::GetDrawSize(&width, &height);
  auto label = std::make_shared<UILabel>();
  label->SetText(L"hi");
  label->width = 200;
  label->Update();
  // Feet at the left and right edges, and a head at the top of the view.
  for (const glm::vec3 foot : {glm::vec3(-160.0f, -22.0f, 300.0f), glm::vec3(165.0f, -22.0f, 300.0f),
                               glm::vec3(0.0f, 140.0f, 300.0f)}) {
    // With 200 of content the balloon spans anchor - 62 to anchor + 162, so in an 800-pixel window
    // it would stick out for an anchor below 62 or above 638.
    NameTip tip;
    Settle(tip, foot, 0.0f, L"name", label);
    const NameTip::Box balloon = tip.balloon();
    EXPECT_GE(balloon.x, 0) << foot.x;
    EXPECT_GE(balloon.y, 0) << foot.y;
    EXPECT_LE(balloon.x + balloon.w, width) << foot.x;
    EXPECT_LE(balloon.y + balloon.h + 24, height) << foot.y;
    EXPECT_FALSE(At(balloon.x + balloon.w - 12, balloon.y + 20) == (Rgb{0, 0, 0})) << foot.x;
  }
}

TEST_F(NameTipTest, VisibilityDistance) {
  struct Case {
    glm::vec3 point;
    bool visible;
  };
  const Case cases[] = {
      {{0.0f, 0.0f, 700.0f}, true},
      {{0.0f, 0.0f, 800.0f}, false},
      {{500.0f, 0.0f, 499.0f}, true},
      {{0.0f, 0.0f, -100.0f}, false},  // behind the camera
  };
  // By straight distance the third point is √(500² + 499²) ≈ 706 away and still counts. The last
  // is only 100 away, so distance alone cannot rule it out; its place behind the camera must.
  for (const Case& c : cases) EXPECT_EQ(NameTip::Visible(c.point), c.visible) << c.point.z;
  NameTip tip;
  tip.Draw(glm::vec3(0.0f, -22.0f, -100.0f), 0.0f, L"behind", nullptr);
  EXPECT_EQ(tip.name_box(), NameTip::Box{}) << "out of view: nothing changes";
}

TEST_F(NameTipTest, AHeadOutOfViewHasNoTipAndNoBalloonOverTheBoards) {
  // A board where the chat log lies, at the bottom left.
  UIBoard board;
  board.docking = UISuper::kDockingLeft | UISuper::kDockingBottom;
  board.width = 300;
  board.height = 150;
  board.Update();
  auto label = std::make_shared<UILabel>();
  label->SetText(L"hello");
  label->Update();
  kit::ClearScreen();
  board.Draw();
  Shoot("board_alone");
  // A copy, because the next Shoot frees pixels_.
  const std::vector<unsigned char> alone(pixels_, pixels_ + width_ * height_ * 3);
  struct Case {
    const char* name;
    glm::vec3 foot;
  };
  for (const Case& c : {
           // Near enough for a tip, in front, but left of and below the view:
           // the window's edges used to pull the balloon into the corner.
           Case{"left and below", {-600.0f, -200.0f, 300.0f}},
           Case{"right", {600.0f, -22.0f, 300.0f}},
           Case{"below", {0.0f, -400.0f, 300.0f}},
           Case{"behind", {0.0f, -22.0f, -100.0f}},
       }) {
    NameTip tip;
    // Many frames, so that a tip sliding in from the corner would have time to show up.
    for (int i = 0; i < 30; ++i) {
      kit::ClearScreen();
      board.Draw();
      label->Update();
      EXPECT_FALSE(tip.Place(c.foot, 0.0f, L"far", label)) << c.name;
      tip.Draw();
    }
    // The points must be refused for lying outside the window and not for their distance: the
    // first is √(600² + 175² + 300²) ≈ 693 away, which Visible accepts. The one behind the camera
    // is exempt from this check.
    EXPECT_TRUE(NameTip::Visible(c.foot + glm::vec3(0.0f, 25.0f, 0.0f)) || c.foot.z < 0) << c.name;
    Shoot("board_and_tip");
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), pixels_)) << c.name;
    EXPECT_EQ(tip.balloon(), NameTip::Box{}) << c.name;
  }
}

// Account data of one user: logged in or not, with a name.
std::string AccountData(std::uint32_t id, bool login, const std::string& name) {
  // After the two leading numbers come the fields, a u16 tag followed by its value: one byte for
  // the login, a string for the name.
  std::string body;
  network::AppendU32(body, id);
  network::AppendU32(body, 1);
  network::AppendU16(body, network::FieldLogin);
  network::AppendU8(body, login ? 1 : 0);
  network::AppendU16(body, network::FieldName);
  network::AppendString(body, name);
  return body;
}

TEST_F(NameTipTest, RosterDrawsTheLoggedInPlayersAndUpdatesTheirBalloons) {
  auto accessor = std::make_shared<ManagerAccessor>();
  auto players = std::make_shared<PlayerManager>(accessor);
  accessor->set_player_manager(players);
  players->ApplyUpdate(AccountData(5, true, "carol"));
  players->ApplyUpdate(AccountData(6, false, "dave"));
  players->ApplyUpdate(AccountData(7, true, "erin"));
  players->HideCharacter(7);
  PlayerPosition position;
  position.y = -22;
  position.z = 300;
  for (std::uint32_t id : {5u, 6u, 7u}) players->GetPlayer(id)->set_position(position);
  Eval("var balloon = new UI._Label(); balloon.text = 'hello';");
  players->GetPlayer(5)->set_balloon_content(Get("balloon"));
  players->Update();
  EXPECT_EQ(Get("balloon")->abs_height, UILabel::kLineHeight) << "laid out by the roster";
  // One Draw is enough here: the target tip() is set at once, while anchor() would still be easing
  // towards it.
  players->Draw();
  EXPECT_NE(players->GetPlayer(5)->name_tip().tip(), NameTip::Point{});
  EXPECT_EQ(players->GetPlayer(5)->name_tip().balloon().w, 100 + 24);
  EXPECT_EQ(players->GetPlayer(6)->name_tip().tip(), NameTip::Point{}) << "logged out";
  EXPECT_EQ(players->GetPlayer(7)->name_tip().tip(), NameTip::Point{}) << "out of reach";
}

TEST_F(NameTipTest, ThreeStandingTogetherStackTheirTipsAndBalloonsNearestLowest) {
  auto accessor = std::make_shared<ManagerAccessor>();
  auto players = std::make_shared<PlayerManager>(accessor);
  accessor->set_player_manager(players);
  const std::uint32_t ids[] = {5, 6, 7};
  const char* names[] = {"Alice Liddell", "Bob", "Carol"};
  for (int i = 0; i < 3; ++i) {
    players->ApplyUpdate(AccountData(ids[i], true, names[i]));
    PlayerPosition position;
    position.x = static_cast<std::int16_t>(4 * i);
    position.y = -22;
    position.z = static_cast<std::int16_t>(310 - 5 * i);  // Carol nearest
    players->GetPlayer(ids[i])->set_position(position);
  }
  Eval("var said = new UI._Label(); said.text = 'hello there';");
  players->GetPlayer(6)->set_balloon_content(Get("said"));
  for (int frame = 0; frame < 60; ++frame) {
    kit::ClearScreen();
    players->Update();
    players->Draw();
  }
  Shoot("three_together");
  // Failure messages give indexes into this list: 0 is the name of player 5, 1 the name of player
  // 6, 2 the balloon of player 6 and 3 the name of player 7.
  std::vector<NameTip::Box> covered;
  for (std::uint32_t id : ids) {
    const NameTip& tip = players->GetPlayer(id)->name_tip();
    covered.push_back(tip.name_box());
    if (id == 6) covered.push_back(tip.balloon());
  }
  for (std::size_t a = 0; a < covered.size(); ++a) {
    for (std::size_t b = a + 1; b < covered.size(); ++b) {
      const NameTip::Box &p = covered[a], &q = covered[b];
      // Two boxes are apart when one lies wholly past the other on one axis. Touching edges pass,
      // because the right and bottom bounds are exclusive.
      const bool apart = p.x >= q.x + q.w || q.x >= p.x + p.w || p.y >= q.y + q.h || q.y >= p.y + p.h;
      EXPECT_TRUE(apart) << a << " and " << b;
    }
  }
  const auto bottom = [&](std::uint32_t id) {
    const NameTip::Box box = players->GetPlayer(id)->name_tip().name_box();
    return box.y + box.h;
  };
  EXPECT_GT(bottom(7), bottom(6)) << "the nearest keeps its place under the others";
  EXPECT_GT(bottom(6), bottom(5));
}

}  // namespace
