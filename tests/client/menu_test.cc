/*
 * Drives the menu with hand-made key snapshots and checks the page, the selected entry, the
 * returned choice and the settings left in the shared config. The menu changes that config
 * directly and calls the save callback it was given, so a counter in the callback shows how many
 * key presses changed a setting. Steps within a test build on each other, since one menu object
 * keeps its page and selection between calls. The last test leaves the menu out and takes the
 * config through a file and back.
 */
#include "client/scene/menu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "client/managers/config_manager.h"
#include "kit/input.h"
#include "network/text.h"
#include "tests/support/test_support.h"

namespace {

// A fresh snapshot for each press: an open menu zeroes keys in the snapshot it is handed, so one
// used twice would no longer carry the press.
InputSnapshot Press(int code) {
  InputSnapshot input;
  input.keys[code] = 1;
  return input;
}

TEST(MenuTest, KeysWalkThePagesChangeSettingsAndLeave) {
  auto config = std::make_shared<ConfigManager>();
  int saves = 0;
  Menu menu(config, [&] { ++saves; });
  // The look closes the menu for the picker.
  menu.Open();
  // Reopening after this starts at the main page's first entry again, which the first row below
  // relies on: one Down has to give 1, although the menu was closed on entry 1.
  InputSnapshot down = Press(kit::kKeyDown), enter = Press(kit::kKeyEnter);
  menu.ProcessInput(&down, -1, -1);
  EXPECT_EQ(menu.ProcessInput(&enter, -1, -1), Menu::Choice::kLook);
  EXPECT_FALSE(menu.open());
  menu.Open();
  // Each row holds the state expected after its key, starting from where the row above ended, so a
  // row added or moved shifts the ones after it. Up on entry 0 of the main page gives 4, the last
  // of five entries.
  struct Step {
    const char* what;
    int key;
    Menu::Page page;
    int selected;
    Menu::Choice choice = Menu::Choice::kNone;
  } steps[] = {
      {"down", kit::kKeyDown, Menu::Page::kMain, 1},
      {"down", kit::kKeyDown, Menu::Page::kMain, 2},
      {"settings", kit::kKeyEnter, Menu::Page::kSettings, 0},
      {"scale up from auto", kit::kKeyRight, Menu::Page::kSettings, 0},
      {"and again", kit::kKeyRight, Menu::Page::kSettings, 0},
      {"down to the window size", kit::kKeyDown, Menu::Page::kSettings, 1},
      {"a size up", kit::kKeyRight, Menu::Page::kSettings, 1},
      {"up wraps to the end", kit::kKeyUp, Menu::Page::kSettings, 0},
      {"Escape goes back a page", kit::kKeyEscape, Menu::Page::kMain, 0},
      {"up wraps", kit::kKeyUp, Menu::Page::kMain, 4},
      {"leave", kit::kKeyEnter, Menu::Page::kMain, 4, Menu::Choice::kLeave},
  };
  for (const Step& step : steps) {
    InputSnapshot input = Press(step.key);
    // A held key and a mouse button go in with every step, to show that the menu swallows input it
    // has no use for as well as the key it acts on.
    input.keys[kit::kKeyW] = 3;
    input.left = true;
    EXPECT_EQ(menu.ProcessInput(&input, -1, -1), step.choice) << step.what;
    EXPECT_EQ(menu.page(), step.page) << step.what;
    EXPECT_EQ(menu.selected(), step.selected) << step.what;
    // Nothing reaches the world behind it.
    EXPECT_EQ(input.keys[kit::kKeyW], 0) << step.what;
    EXPECT_FALSE(input.left) << step.what;
  }
  EXPECT_FALSE(menu.open());
  EXPECT_DOUBLE_EQ(config->interface_scale(), 1.0);
  EXPECT_EQ(config->screen_width(), 1024);
  EXPECT_EQ(config->screen_height(), 768);
  // One save for each Right: two on the scale, which take it from auto to 1.0, and one on the
  // window size. Moving, changing page and leaving save nothing.
  EXPECT_EQ(saves, 3);

  // Escape on the main page closes it; closed, it takes nothing.
  menu.Open();
  InputSnapshot escape = Press(kit::kKeyEscape);
  menu.ProcessInput(&escape, -1, -1);
  EXPECT_FALSE(menu.open());
  InputSnapshot walk = Press(kit::kKeyW);
  menu.ProcessInput(&walk, -1, -1);
  EXPECT_EQ(walk.keys[kit::kKeyW], 1);
}

// SDL's disk driver offers one microphone and one output: Right goes from
// the default to it and on round to the default, each saved.
TEST(MenuTest, SoundDevicesComeFromSdlsList) {
  // Set before the menu exists, because SDL reads this variable when its audio starts and would
  // otherwise pick the machine's own driver.
  setenv("SDL_AUDIODRIVER", "disk", 1);
  auto config = std::make_shared<ConfigManager>();
  int saves = 0;
  Menu menu(config, [&] { ++saves; });
  menu.Open();
  for (int key : {kit::kKeyDown, kit::kKeyDown, kit::kKeyEnter}) {
    InputSnapshot input = Press(key);
    menu.ProcessInput(&input, -1, -1);
  }
  ASSERT_EQ(menu.page(), Menu::Page::kSettings);
  // Finds an entry by its label, so the checks do not depend on its position. Both returns give a
  // std::wstring by value, as the deduced return type requires; an empty one means no entry has
  // that label.
  const auto entry = [&](const wchar_t* start) {
    for (const std::wstring& text : menu.Entries()) {
      if (text.rfind(start, 0) == 0) return text;
    }
    return std::wstring();
  };
  EXPECT_EQ(entry(L"Microphone: "), L"Microphone: default");
  EXPECT_EQ(entry(L"Speakers: "), L"Speakers: default");
  struct Step {
    int key;
    bool microphone_chosen, output_chosen;
  } steps[] = {{kit::kKeyRight, true, false},
               {kit::kKeyRight, false, false},
               {kit::kKeyLeft, true, false},
               {kit::kKeyDown, true, false},
               {kit::kKeyRight, true, true}};
  // The settings page opens on entry 0, so six Downs reach the microphone at entry 6; the speakers
  // are one further Down.
  for (int i = 0; i < 6; ++i) {
    InputSnapshot input = Press(kit::kKeyDown);
    menu.ProcessInput(&input, -1, -1);
  }
  for (const Step& step : steps) {
    InputSnapshot input = Press(step.key);
    menu.ProcessInput(&input, -1, -1);
    EXPECT_EQ(!config->voice().microphone.empty(), step.microphone_chosen);
    EXPECT_EQ(!config->voice().output.empty(), step.output_chosen);
  }
  // Five steps but four saves: the Down between the two devices changes nothing. Left from the
  // default wraps backwards to the only device.
  EXPECT_EQ(saves, 4);
  EXPECT_EQ(entry(L"Microphone: "), L"Microphone: " + Utf8ToWide(config->voice().microphone));
  unsetenv("SDL_AUDIODRIVER");
}

TEST(MenuTest, TheHelpNamesEveryKeyAndTheChatCommand) {
  std::wstring help;
  // The line breaks keep a part from matching across the end of one line and the start of the
  // next.
  for (const std::wstring& line : Menu::HelpLines()) help += line + L"\n";
  for (const wchar_t* part : {L"W or Up", L"Space", L"F1 to F4", L"P:", L"L:", L"Enter", L"Esc", L"/name",
                              L"Ctrl+V", L"F12", L"wheel", L"V held", L"M:"}) {
    EXPECT_NE(help.find(part), std::wstring::npos) << part;
  }
}

TEST(ConfigSaveTest, TheMenuSettingsAreWrittenAndEveryOtherKeyKept) {
  qln::test::TempDir dir;
  const auto path = (dir.path() / "config.json").string();
  std::ofstream(path) << R"({"port": 4000, "edge_size": 0.5, "card_setting": {"a": 1}})";
  ConfigManager config;
  config.Load(path);
  config.set_interface_scale(1.5);
  config.set_mouse_sensitivity(2.0);
  config.set_screen_size(1920, 1080);
  config.set_fullscreen(true);
  config.set_background_fps(0);
  // The quotes in the name have to be escaped in the JSON and come back unchanged.
  config.set_voice_devices("Mic \"A\"", "Out B");
  config.Save(path);
  // A second object, so the values below can only have come from the file.
  ConfigManager again;
  again.Load(path);
  EXPECT_DOUBLE_EQ(again.interface_scale(), 1.5);
  EXPECT_DOUBLE_EQ(again.mouse_sensitivity(), 2.0);
  EXPECT_EQ(again.screen_width(), 1920);
  EXPECT_EQ(again.screen_height(), 1080);
  EXPECT_TRUE(again.fullscreen());
  EXPECT_EQ(again.background_fps(), 0);
  EXPECT_EQ(again.voice().microphone, "Mic \"A\"");
  EXPECT_EQ(again.voice().output, "Out B");
  EXPECT_EQ(again.port(), 4000);
  EXPECT_FLOAT_EQ(again.edge_size(), 0.5f);
  // Looked for in the raw text, which shows that saving kept the key in the file itself.
  EXPECT_NE(qln::test::ReadFile(path).find("card_setting"), std::string::npos);
  // A broken file is started afresh.
  std::ofstream(path) << "{\"port\": ";
  config.Save(path);
  EXPECT_NO_THROW(again.Load(path));
}

}  // namespace
