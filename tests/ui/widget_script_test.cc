// Widgets built from scripts: properties read back, receiver checks, the
// tree operations with their refusals, and collection of dropped trees.
#include <gtest/gtest.h>

#include "client/managers/player.h"
#include "tests/ui/ui_test_support.h"

namespace {

using ui_test::WidgetTest;

// The script ends in one joined string, so the getters are checked in array order. It shows the
// conversions: 3.7 is cut to 3, LEFT | RIGHT reads 6, the text 'x' becomes 0 for a number, 0
// becomes false for visible, and the non-function 5 leaves onclick undefined. max_height, left and
// bottom are not set by the script and show the defaults 800, 12 and 12.
TEST_F(WidgetTest, ScriptBuildsABoardAndReadsItBack) {
  EXPECT_EQ(Eval(R"(
    var board = new UI._Board(), label = new UI._Label(), list = new UI._List();
    board.addChild(label).addChild(list);
    label.text = 'こんにちは\nworld';
    label.color = '#FF8000';
    label.bgcolor = '#00000000';
    label.width = 3.7;
    label.docking = UI.DOCKING_LEFT | UI.DOCKING_RIGHT;
    list.top = 'x';
    list.scroll_y = 40;
    board.min_width = 150;
    board.visible = 0;
    board.onclick = 5;
    var f = function () {};
    list.onclick = f;
    [UI._Board.name, UI._Button.name, UI._Group.name, UI._Label.name, UI._List.name,
     board.constructor.name, label.text, label.color, label.bgcolor, label.width,
     label.docking, list.top, list.scroll_y, board.min_width, board.max_height,
     board.visible, String(board.onclick), list.onclick === f,
     label.parent() === board, list.parent() === board, String(board.parent()),
     board.left, board.bottom].join('|')
  )"),
            "Board|Button|Group|Label|List|Board|こんにちは\nworld|#ff8000ff|#00000000|3|6|0|0|150|"
            "800|false|undefined|true|true|true|undefined|12|12");
  auto label = Get<UILabel>("label");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), L"こんにちは\nworld");
  // A script's scroll_y is kept as a request until the list updates, while the getter gives the
  // current scroll; that is why 40 was written above and 0 read back.
  EXPECT_EQ(Get<UIList>("list")->scroll_request, 40);
  EXPECT_EQ(Eval("list.scroll_y = -5; list.scroll_y"), "0");
  EXPECT_EQ(Eval("try { label.text = { toString: function () { throw 'no'; } }; } catch (e) {}"
                 "label.text"),
            "こんにちは\nworld")
      << "a text that cannot be converted changes nothing";
  // The -5 written above was dropped and did not replace the pending request of 40.
  EXPECT_EQ(Get<UIList>("list")->scroll_request, 40);
}

// Each source runs in a try block whose value is the error's name, or 'no error' if the call went
// through. The accessors are taken off one object and called on another, which covers plain
// objects as well as widgets of a different type.
TEST_F(WidgetTest, ReceiversAreCheckedAndConstructorsNeedNew) {
  const char* cases[] = {
      "UI._Label()",
      "Object.getOwnPropertyDescriptor(new UI._Label(), 'text').get.call({})",
      "Object.getOwnPropertyDescriptor(new UI._Label(), 'text').set.call(new UI._Board(), 'x')",
      "Object.getOwnPropertyDescriptor(new UI._Board(), 'width').get.call(Script)",
      "new UI._Group().addChild.call({}, new UI._Group())",
      "new UI._List().addItem.call(new UI._Group(), new UI._Group())",
      "new UI._Board().parent.call(1)",
  };
  for (const char* source : cases) {
    EXPECT_EQ(Eval("try { " + std::string(source) + "; 'no error' } catch (e) { e.name }"),
              "TypeError")
        << source;
  }
}

// All cases run in one environment and reuse the same global names, so each begins by making fresh
// widgets. A refused operation does not throw: it returns its receiver, as a successful one does,
// and the refusal shows only in parent().
TEST_F(WidgetTest, TreeOperationsAndTheirRefusals) {
  struct Case {
    const char* name;
    const char* script;
    const char* expected;
  };
  // The first depth case makes 300 attempts and stops when next.parent() is not w: 256 links hold
  // and the next is refused. The second hangs a chain of 200 links under one of 100; with the
  // joining link that is 301, over the limit. In the re-parenting case b has c as its parent but
  // is still among a's children, so a walk up from b would miss a.
  const Case cases[] = {
      {"self", "var a = new UI._Group(); a.addChild(a) === a && String(a.parent())", "undefined"},
      {"remove clears the parent",
       "var a = new UI._Group(), b = new UI._Group(); a.addChild(b); a.removeChild(b);"
       "String(b.parent())",
       "undefined"},
      {"no argument, non-object, non-member",
       "var a = new UI._Group(), b = new UI._Group();"
       "[a.addChild() === a, a.addChild(3) === a, a.addChild({}) === a, a.removeChild(b) === a,"
       " String(b.parent())].join()",
       "true,true,true,true,undefined"},
      {"two-widget cycle",
       "var a = new UI._Group(), b = new UI._Group(); a.addChild(b);"
       "[b.addChild(a) === b, String(a.parent()), b.parent() === a].join()",
       "true,undefined,true"},
      {"ancestor through a list's items",
       "var a = new UI._Group(), l = new UI._List(), c = new UI._Group();"
       "a.addChild(l); l.addItem(c); [c.addChild(a) === c, String(a.parent())].join()",
       "true,undefined"},
      {"cycle through a membership left behind by re-parenting",
       "var a = new UI._Group(), b = new UI._Group(), c = new UI._Group();"
       "a.addChild(b); c.addChild(b); b.addChild(a); String(a.parent())",
       "undefined"},
      {"depth limit",
       "var root = new UI._Group(), w = root, n = 0;"
       "for (var i = 0; i < 300; ++i) { var next = new UI._Group(); w.addChild(next);"
       "  if (next.parent() !== w) break; w = next; ++n; } n",
       "256"},
      {"depth limit counts the added subtree",
       "var deep = new UI._Group(), w = deep;"
       "for (var i = 0; i < 200; ++i) { var next = new UI._Group(); w.addChild(next); w = next; }"
       "var top = new UI._Group(), w2 = top;"
       "for (var i = 0; i < 100; ++i) { var next = new UI._Group(); w2.addChild(next); w2 = next; }"
       "w2.addChild(deep); String(deep.parent())",
       "undefined"},
      {"removeItem keeps the order of the others",
       "var l = new UI._List(), x = new UI._Label(), y = new UI._Label(), z = new UI._Label();"
       "x.text = 'x'; y.text = 'y'; z.text = 'z';"
       "l.addItem(x).addItem(y).addItem(z).removeItem(y); String(y.parent())",
       "undefined"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.script), c.expected) << c.name;
  // l is the list of the last case, so a case added after it must not reassign l.
  auto list = Get<UIList>("l");
  ASSERT_TRUE(list);
  std::vector<std::wstring> texts;
  env_->Execute([&](v8::Local<v8::Context>) {
    for (const auto& item : list->items()) {
      texts.push_back(std::dynamic_pointer_cast<UILabel>(item)->text());
    }
  });
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"x", L"z"}));
}

// Numbers are given from the root down: a gets n, b n + 1 and c n + 2. Raising a afterwards gives
// it n + 3 and leaves c at n + 2, so descendants are not renumbered.
TEST_F(WidgetTest, BringingAChildToFrontNumbersItsAncestorsFirst) {
  Eval("var a = new UI._Board(), b = new UI._Group(), c = new UI._Label();"
       "a.addChild(b); b.addChild(c);");
  auto a = Get("a"), b = Get("b"), c = Get("c");
  env_->Execute([&](v8::Local<v8::Context>) { c->BringToFront(); });
  EXPECT_EQ(b->z_order, a->z_order + 1);
  EXPECT_EQ(c->z_order, a->z_order + 2);
  env_->Execute([&](v8::Local<v8::Context>) { a->BringToFront(); });
  EXPECT_EQ(a->z_order, c->z_order + 1);
}

TEST_F(WidgetTest, UnreferencedTreesAreCollected) {
  // Each handler closes over b, so board, group, list, label and function form a ring that
  // reference counts alone could not free. Assigning dropped without var makes it a global.
  Eval("var keep = new UI._Board();"
       "(function () { var b = new UI._Board(), l = new UI._List(), g = new UI._Group();"
       "  b.addChild(g); g.addChild(l);"
       "  for (var i = 0; i < 5; ++i) { var x = new UI._Label(); x.onclick = function () { b; };"
       "    l.addItem(x); }"
       "  dropped = b; })();");
  // Weak pointers, since a shared one held here would itself keep the tree alive.
  std::weak_ptr<UIBase> dropped = Get("dropped");
  std::weak_ptr<UIBase> kept = Get("keep");
  std::vector<std::weak_ptr<UIBase>> items;
  env_->Execute([&](v8::Local<v8::Context>) {
    auto list = std::dynamic_pointer_cast<UIList>(dropped.lock()->children()[0]->children()[0]);
    for (const auto& item : list->items()) items.push_back(item);
  });
  ASSERT_EQ(items.size(), 5u);
  CollectGarbage();
  EXPECT_FALSE(dropped.expired()) << "still referenced by a global";
  Eval("dropped = null;");
  CollectGarbage();
  EXPECT_TRUE(dropped.expired());
  for (const auto& item : items) EXPECT_TRUE(item.expired());
  EXPECT_FALSE(kept.expired());
}

TEST_F(WidgetTest, WidgetsHeldNativelyOutliveTheirEnvironment) {
  Eval("var g = new UI._Group(), l = new UI._Label(); l.text = 'held'; g.addChild(l);");
  std::shared_ptr<UIBase> group = Get("g");
  std::shared_ptr<UILabel> label = Get<UILabel>("l");
  // The native pointers still hold both widgets here. TearDown's second reset of the then empty
  // env_ does nothing.
  env_.reset();
  // Without the engine the tree is gone, but the widgets still work.
  EXPECT_EQ(group->isolate(), nullptr);
  EXPECT_TRUE(group->children().empty());
  group->Update();
  label->Update();
  EXPECT_EQ(label->abs_height, UILabel::kLineHeight);
  EXPECT_EQ(label->text(), L"held");
}

TEST_F(WidgetTest, EndlessLabelHandlerIsStoppedAndLaterClicksWork) {
  // stuck is cleared before the loop, so only the first click hangs, and clicks is counted after
  // it, so the stopped run adds nothing. The second click makes the total 1.
  Eval("var clicks = 0, stuck = true, l = new UI._Label(); l.text = 'click';"
       "l.onclick = function () { if (stuck) { stuck = false; for (;;) {} } ++clicks; };");
  auto label = Get<UILabel>("l");
  Mouse(20, 20, false);
  Frame(*label);  // lays it out at (12, 12)
  Mouse(20, 20, true);
  Frame(*label);  // the endless handler, stopped after the time limit
  Mouse(20, 20, false);
  Frame(*label);
  Mouse(20, 20, true);
  Frame(*label);
  EXPECT_EQ(Eval("[stuck, clicks].join()"), "false,1");
  // A press held on does not click again; one outside does not click.
  Mouse(20, 20, true);
  // The button was already down in the frame before, so this frame has no new press. The later
  // press at x 500 is a new one, but the label covers only x 12 to 112.
  Frame(*label);
  Mouse(500, 20, false);
  Frame(*label);
  Mouse(500, 20, true);
  Frame(*label);
  EXPECT_EQ(Eval("clicks"), "1");
}

TEST_F(WidgetTest, ABalloonKeepsItsWholeTreeUntilCleared) {
  Eval("(function () { var g = new UI._Group(), l = new UI._Label(); g.addChild(l);"
       "  balloon = g; })();");
  Player player(5, std::weak_ptr<ManagerAccessor>());
  // Get's pointer is temporary, so from here the player is what holds the group natively; the
  // label is held only through the group.
  player.set_balloon_content(Get("balloon"));
  std::weak_ptr<UIBase> group = Get("balloon");
  Eval("balloon = null;");
  CollectGarbage();
  ASSERT_FALSE(group.expired());
  size_t children = 0;
  env_->Execute([&](v8::Local<v8::Context>) { children = group.lock()->children().size(); });
  EXPECT_EQ(children, 1u) << "the label stays while the balloon shows the group";
  player.set_balloon_content(nullptr);
  CollectGarbage();
  EXPECT_TRUE(group.expired());
}

TEST_F(WidgetTest, ABalloonMayOutliveTheCardsEnvironment) {
  Eval("var g = new UI._Group(); g.addChild(new UI._Label());");
  Player player(5, std::weak_ptr<ManagerAccessor>());
  player.set_balloon_content(Get("g"));
  // The environment goes first, so both the update and the release of the content run without an
  // engine.
  env_.reset();
  player.balloon_content()->Update();
  player.set_balloon_content(nullptr);
}

}  // namespace
