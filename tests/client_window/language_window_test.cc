// Real clients in English and in Japanese (by the language setting and by
// the system's locale): the title and the menu draw their texts from the
// chosen catalogue, which the test measures with the kit's own font against
// what the screen shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "client/base/language.h"
#include "kit/font.h"
#include "tests/support/test_support.h"
#include "tests/support/world_clients.h"

namespace {

using namespace std::chrono_literals;
using qln::test::Rgb;
using qln::test::WaitFor;
using qln::test::WorldClient;
using Screen = qln::test::XvfbDisplay::Screen;

// The columns from the first to the last pixel in [x0, x1) × [y0, y1) that
// `ink` picks, 0 when there is none.
template <class Ink>
int InkWidth(const Screen& screen, int x0, int y0, int x1, int y1, Ink ink) {
  int first = x1, last = x0 - 1;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      if (!ink(screen.Pixel(x, y))) continue;
      first = std::min(first, x);
      last = std::max(last, x);
    }
  }
  return last >= first ? last - first + 1 : 0;
}

// Whether `ink` pixels wide is the width of `text` drawn in `language`
// rather than in the other one: nearer to its advance (which includes the
// side bearings, so a little wider than the ink).
bool DrawnIn(int ink, const char* text, int language, const std::string& locale, int font) {
  const char* languages[] = {"en", "ja"};
  int advance[2];
  for (int i = 0; i < 2; ++i) {
    UseLanguage(languages[i], locale);
    advance[i] = kit::GetTextWidth(Tr(text), font);
  }
  const int own = advance[language], other = advance[1 - language];
  return own != other && ink <= own + 1 && std::abs(ink - own) < std::abs(ink - other);
}

int Count(const Screen& screen, int x0, int y0, int x1, int y1, Rgb colour) {
  return (x1 - x0) * (y1 - y0) - screen.CountOther(x0, y0, x1, y1, colour);
}

TEST(LanguageWindowTest, TheTitleAndTheMenuShowOneLanguageAndTheProductsName) {
  const std::string run = std::getenv("QLN_RUN_DIR");
  ASSERT_EQ(kit::RegisterFontFile(run + "/resources/fonts/umeplus-p-gothic.ttf"), 0);
  const int font = kit::CreateFont(L"UmePlus P Gothic", 15, 1, kit::kFontAntialiased);
  const std::string locale = run + "/resources/locale";
  qln::test::TempDir dir;
  // The system's locale is Japanese (not installed on the machine): the
  // setting wins over it, and "auto" follows it.
  ::setenv("LANG", "ja_JP.UTF-8", 1);
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
  struct Row {
    const char* setting;
    int language;  // 0 English, 1 Japanese
  } rows[] = {{"en", 0}, {"ja", 1}, {"auto", 1}};
  constexpr int kRows = 3;
  std::unique_ptr<WorldClient> clients[kRows];
  for (int i = 0; i < kRows; ++i) {
    const std::string setting = rows[i].setting;
    clients[i] = std::make_unique<WorldClient>(
        dir.path() / setting,
        WorldClient::Options{setting, "char:Velloa", qln::test::FreeTcpAndUdpPort(), true, 0,
                             false, 0, {}, {}, ", \"language\": \"" + setting + "\""});
    ASSERT_TRUE(clients[i]->Start()) << clients[i]->Logs();
  }
  for (int i = 0; i < kRows; ++i) {
    WorldClient& client = *clients[i];
    const Screen title = client.display().Grab();
    // "Quillane" above the address field, in its dark green.
    EXPECT_GT(Count(title, 250, 170, 550, 240, {26, 74, 64}), 150) << rows[i].setting;
    // The black "Connect" on the button (800 × 600, no name field: the
    // account has a name).
    const int connect = InkWidth(title, 352, 326, 448, 354, [](Rgb c) {
      return c.r < 90 && c.g < 90 && c.b < 90;
    });
    EXPECT_TRUE(DrawnIn(connect, "Connect", rows[i].language, locale, font)) << rows[i].setting << " " << connect;
  }
  for (int i = 0; i < kRows; ++i) {
    WorldClient& client = *clients[i];
    ASSERT_TRUE(client.EnterWorld()) << client.Logs();
    ASSERT_TRUE(client.OpenMenu()) << client.Logs();
    // The heading "Menu", blue on the light panel above the entries.
    const Screen menu = client.display().Grab();
    const int heading = InkWidth(menu, 170, 190, 630, 222, [](Rgb c) {
      return c.b > c.r + 50 && c.r < 140 && !(c == Rgb{40, 90, 160});
    });
    EXPECT_TRUE(DrawnIn(heading, "Menu", rows[i].language, locale, font)) << rows[i].setting << " " << heading;
  }
}

}  // namespace
