/*
 * Runs the in-game menu as three pages of text entries (main, settings, help) that are worked with
 * the keys or the mouse. The entries have no objects of their own: a position in the list from
 * Entries() is the only link between what Draw shows and what Take and Change do. The owner calls
 * ProcessInput once a frame with the input snapshot and acts on the returned choice. Draw works
 * out the geometry that the next click is tested against. A changed setting goes into the shared
 * config and then through the save callback at once, so there is no confirming step.
 */
#include "client/scene/menu.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "client/audio/voice_device.h"
#include "client/base/language.h"
#include "client/managers/config_manager.h"
#include "client/ui/interface_scale.h"
#include "client/ui/ui_font.h"
#include "kit/font.h"
#include "kit/graphics2d.h"
#include "kit/input.h"
#include "network/text.h"

namespace {

// Both tables must stay in ascending order, because Step takes the first value past the current
// one. The leading 0 is shown as "auto" for the scale and as "no cap" for the frames.
constexpr double kScales[] = {0, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
constexpr int kBackgroundFps[] = {0, 5, 10, 15, 30, 60};

// A device by its SDL name, cut short to fit the menu.
std::wstring DeviceName(const std::string& name) {
  if (name.empty()) return Tr("default");
  std::wstring text = Utf8ToWide(name);
  // Names of up to 34 characters stay whole; a longer one keeps 33 and gets the ellipsis, which
  // makes 34 again.
  if (text.size() > 34) text = text.substr(0, 33) + L"\u2026";
  return text;
}

// The entry `step` away from `current` among the default ("") and `names`.
std::string NextDevice(const std::vector<std::string>& names, const std::string& current,
                       int step) {
  std::vector<std::string> all = {""};
  all.insert(all.end(), names.begin(), names.end());
  const int count = static_cast<int>(all.size());
  // A name that is no longer listed, such as an unplugged device, counts as the default at index
  // 0.
  int at = 0;
  for (int i = 0; i < count; ++i) {
    if (all[i] == current) at = i;
  }
  // The second remainder is needed because % keeps the sign in C++: with 3 entries, going back
  // from 0 gives -1 % 3 = -1, then (-1 + 3) % 3 = 2, the last one.
  return all[((at + step) % count + count) % count];
}

std::wstring Number(double value) {
  wchar_t text[16];
  std::swprintf(text, 16, L"%.2g", value);
  return text;
}

// The value of `values` one step up (+1) or down (-1) from `current`; a
// value between two steps goes to the nearer one in that direction.
template <class T, std::size_t N>
T Step(const T (&values)[N], T current, int step) {
  // The strict comparisons move off a value that is itself in the table: from 1.0 up gives 1.25,
  // from 1.1 down gives 1.0. Past either end the end value stays, with no wrapping.
  if (step > 0) {
    for (const T value : values) {
      if (value > current) return value;
    }
    return values[N - 1];
  }
  for (int i = static_cast<int>(N) - 1; i >= 0; --i) {
    if (values[i] < current) return values[i];
  }
  return values[0];
}

// Each language by its own name, so that it is found whatever is shown.
std::wstring LanguageName(const std::string& language) {
  if (language == "en") return L"English";
  if (language == "ja") return L"\u65E5\u672C\u8A9E";
  // Whatever is neither "en" nor "ja", such as "auto", lands here, and a second call names the
  // system's language. A further language needs its own line above, or it would be shown as the
  // system's.
  return Tr("the system's (%s)", LanguageName(SystemLanguage()));
}

}  // namespace

Menu::Menu(std::shared_ptr<ConfigManager> config, std::function<void()> save)
    : config_(std::move(config)), save_(std::move(save)) {}

const std::vector<Menu::Size>& Menu::WindowSizes() {
  static const std::vector<Size> sizes = {
      {800, 600}, {1024, 768}, {1280, 720}, {1366, 768}, {1600, 900}, {1920, 1080}};
  return sizes;
}

std::vector<std::wstring> Menu::HelpLines() {
  // Draw puts each string on a line of its own without wrapping, so a long hint is split by hand
  // and its second half indented.
  return {
      Tr("W or Up, S or Down: run forward and back"),
      Tr("A or Left, D or Right: turn;  Q, E: step sideways"),
      Tr("Shift held: walk;  Space: jump"),
      Tr("F1 to F4: stand, walk, run, wave (F1 to F12 go to the cards)"),
      Tr("P: save a screenshot (in screenshot/);  L: pick your look"),
      Tr("V held: speak to those near you;  M: mute or unmute yourself"),
      Tr("Mouse: right drag turns the camera, left drag turns you too,"),
      Tr("  the wheel zooms; drag the mini map and the boards"),
      Tr("Enter: chat (the keys are text then);  Esc: walk again"),
      Tr("In the chat box: Shift+Enter a new line, Ctrl+V pastes,"),
      Tr("  the red tab runs script, F12 there reloads the cards"),
      Tr("/name NAME in the chat: the name the others see"),
      Tr("Esc while walking: this menu"),
  };
}

void Menu::Open() {
  open_ = true;
  page_ = Page::kMain;
  selected_ = 0;
}

int Menu::EntryCount() const { return static_cast<int>(Entries().size()); }

// Built afresh on each call, so the labels follow the config. The order is a contract: Take and
// Change switch on these positions, and "Back" must stay last on the settings page, where the last
// entry is not treated as a setting.
std::vector<std::wstring> Menu::Entries() const {
  switch (page_) {
    case Page::kMain:
      return {Tr("Back to the world"), Tr("Pick your look"), Tr("Settings"), Tr("Help"),
              Tr("Leave this server")};
    case Page::kSettings: {
      // Without a config "Back" is the only entry, at index 0, so the page can still be left.
      if (!config_) return {Tr("Back")};
      const double scale = config_->interface_scale();
      const int fps = config_->background_fps();
      const std::wstring size = std::to_wstring(config_->screen_width()) + L" x " +
                                std::to_wstring(config_->screen_height());
      return {
          Tr("Interface scale: %s", scale > 0 ? Number(scale) : Tr("auto")),
          Tr("Window size: %s (next start)", size),
          Tr("Full screen: %s (next start)", config_->fullscreen() ? Tr("on") : Tr("off")),
          Tr("Frames a second in the background: %s (next start)",
             fps > 0 ? std::to_wstring(fps) : Tr("no cap")),
          Tr("Mouse sensitivity: %s", Number(config_->mouse_sensitivity())),
          Tr("Language: %s (next start)", LanguageName(config_->language())),
          Tr("Microphone: %s", DeviceName(config_->voice().microphone)),
          Tr("Speakers: %s", DeviceName(config_->voice().output)),
          Tr("Back")};
    }
    case Page::kHelp:
      return {Tr("Back")};
  }
  return {};
}

Menu::Choice Menu::ProcessInput(InputSnapshot* input, int mouse_x, int mouse_y) {
  if (!open_) return Choice::kNone;
  const auto pressed = [&](int code) {
    const int count = input->keys[code];
    // Acts on the first count, then repeats while the key is held: at 24, 28, 32 and so on. Enter
    // and Escape below take only the first count.
    return count == 1 || (count > 20 && count % 4 == 0);
  };
  Choice choice = Choice::kNone;
  const int count = EntryCount();
  // Adding count - 1 instead of subtracting 1 keeps the sum from going negative: from 0 of 5
  // entries it gives 4, the last.
  if (pressed(kit::kKeyUp)) selected_ = (selected_ + count - 1) % count;
  if (pressed(kit::kKeyDown)) selected_ = (selected_ + 1) % count;
  if (page_ == Page::kSettings) {
    if (pressed(kit::kKeyLeft)) Change(selected_, -1);
    if (pressed(kit::kKeyRight)) Change(selected_, +1);
  }
  if (input->keys[kit::kKeyEnter] == 1) choice = Take(selected_);
  if (input->keys[kit::kKeyEscape] == 1) {
    if (page_ == Page::kMain) {
      Close();
    } else {
      page_ = Page::kMain;
      selected_ = 0;
    }
  }
  if (input->left_count == 1) {
    // The boxes are those of the last Draw. The 4 pixels between two entries belong to neither, so
    // a click there does nothing.
    for (int i = 0; i < count; ++i) {
      const Box box = EntryBox(i);
      if (mouse_x < box.x || mouse_x >= box.x + box.width || mouse_y < box.y ||
          mouse_y >= box.y + box.height) {
        continue;
      }
      selected_ = i;
      // A click on a setting's right half raises it, on its left half lowers it.
      if (page_ == Page::kSettings && i + 1 < count) {
        Change(i, mouse_x >= box.x + box.width / 2 ? +1 : -1);
      } else {
        choice = Take(i);
      }
      break;
    }
  }
  // Nothing of this frame reaches the world behind the menu.
  const InputSnapshot none;
  // MainLoop passes the same snapshot on to the chat box, the cards and the world. Without this,
  // an Escape that closes the menu could also be read as the wish to go back to the title.
  input->keys = none.keys;
  input->left = input->right = input->middle = false;
  input->left_count = input->right_count = input->middle_count = 0;
  input->wheel = 0;
  return choice;
}

Menu::Choice Menu::Take(int entry) {
  switch (page_) {
    case Page::kMain:
      switch (entry) {
        case 0:
          Close();
          break;
        case 2:
          page_ = Page::kSettings;
          selected_ = 0;
          // The device lists are read on entering the page, so Left and Right step through a fixed
          // list until it is entered again.
          ReadDevices();
          break;
        case 3:
          page_ = Page::kHelp;
          selected_ = 0;
          break;
        case 4:
          Close();
          return Choice::kLeave;
        case 1:
          Close();
          return Choice::kLook;
        default:
          break;
      }
      break;
    case Page::kSettings:
      if (entry == EntryCount() - 1) {
        page_ = Page::kMain;
        // Back on the main page, the entry that led here is selected again: 2 is "Settings", and 3
        // below is "Help".
        selected_ = 2;
      } else {
        // Enter on a setting only steps it up; stepping down takes Left or a click on the left
        // half.
        Change(entry, +1);
      }
      break;
    case Page::kHelp:
      page_ = Page::kMain;
      selected_ = 3;
      break;
  }
  return Choice::kNone;
}

void Menu::ReadDevices() {
  microphones_ = audio::VoiceDevice::Microphones();
  outputs_ = audio::VoiceDevice::Outputs();
}

void Menu::Change(int entry, int step) {
  if (!config_) return;
  switch (entry) {
    case 0:
      config_->set_interface_scale(Step(kScales, config_->interface_scale(), step));
      // Takes effect at once, unlike the entries marked "next start"; MainLoop asks for the 2D
      // size again after the menu's input for this reason.
      ApplyInterfaceScale(config_->interface_scale());
      break;
    case 1: {
      const auto& sizes = WindowSizes();
      // A size that is not in the list counts as the first one: a step up then gives 1024 x 768, a
      // step down wraps to 1920 x 1080.
      int at = 0;
      for (int i = 0; i < static_cast<int>(sizes.size()); ++i) {
        if (sizes[i].width == config_->screen_width() &&
            sizes[i].height == config_->screen_height()) {
          at = i;
        }
      }
      at = (at + step + static_cast<int>(sizes.size())) % static_cast<int>(sizes.size());
      config_->set_screen_size(sizes[at].width, sizes[at].height);
      break;
    }
    case 2:
      config_->set_fullscreen(!config_->fullscreen());
      break;
    case 3:
      config_->set_background_fps(Step(kBackgroundFps, config_->background_fps(), step));
      break;
    case 4: {
      // Rounding to quarters brings a hand-written value onto the grid: 1.1 one step up is 1.35,
      // times 4 is 5.4, rounded 5, so 1.25. The clamp then keeps it between 0.25 and 4.
      const double next = std::round((config_->mouse_sensitivity() + 0.25 * step) * 4) / 4;
      config_->set_mouse_sensitivity(std::clamp(next, 0.25, 4.0));
      break;
    }
    case 5: {
      // "auto", then each language with a catalogue.
      std::vector<std::string> choices = {"auto"};
      for (const std::string& language : Languages()) choices.push_back(language);
      const int count = static_cast<int>(choices.size());
      int at = 0;
      for (int i = 0; i < count; ++i) {
        if (choices[i] == config_->language()) at = i;
      }
      config_->set_language(choices[(at + step + count) % count]);
      break;
    }
    case 6:
      // The setter takes both devices, so the one not being changed is passed back as it is.
      config_->set_voice_devices(NextDevice(microphones_, config_->voice().microphone, step),
                                 config_->voice().output);
      break;
    case 7:
      config_->set_voice_devices(config_->voice().microphone,
                                 NextDevice(outputs_, config_->voice().output, step));
      break;
    default:
      // Left or Right on "Back" ends here, and nothing is saved.
      return;
  }
  if (save_) save_();
}

Menu::Box Menu::EntryBox(int entry) const {
  return {left_, top_ + entry * line_, width_, line_ - 4};
}

void Menu::Draw(int screen_width, int screen_height) {
  if (!open_) return;
  const int font = SharedFont15();
  line_ = 28;
  const std::vector<std::wstring> entries = Entries();
  const std::vector<std::wstring> help =
      page_ == Page::kHelp ? HelpLines() : std::vector<std::wstring>();
  width_ = 440;
  const int help_line = 20;
  // The two extra lines hold the title and the margins. The settings page has 9 entries: 9 * 28 +
  // 56 = 308 pixels.
  const int height = static_cast<int>(help.size()) * help_line +
                     static_cast<int>(entries.size()) * line_ + 2 * line_;
  left_ = (screen_width - width_) / 2;
  // In a window lower than the menu the top edge stays at 0, so the title remains visible and the
  // overflow is at the bottom.
  const int box_top = std::max(0, (screen_height - height) / 2);

  // The world dimmed behind it.
  kit::SetBlendMode(kit::kBlendAlpha, 120);
  kit::DrawBox(0, 0, screen_width, screen_height, kit::MakeColor(0, 0, 0), true);
  kit::SetBlendMode(kit::kBlendAlpha, 230);
  kit::DrawBox(left_ - 12, box_top, left_ + width_ + 12, box_top + height,
               kit::MakeColor(250, 250, 245), true);
  // Blending is switched off again before the text and the entries, which would otherwise be drawn
  // with the panel's alpha.
  kit::SetBlendMode(kit::kBlendNone, 0);
  const std::wstring title = page_ == Page::kMain       ? Tr("Menu")
                            : page_ == Page::kSettings ? Tr("Settings")
                                                       : Tr("Help");
  kit::DrawText(left_, box_top + line_ / 3, title, kit::MakeColor(26, 74, 154), font);
  int y = box_top + line_ + line_ / 3;
  for (const std::wstring& text : help) {
    kit::DrawText(left_, y, text, kit::MakeColor(32, 32, 32), font);
    y += help_line;
  }
  // Must be set before the loop, since EntryBox reads it; the value is kept for the clicks of
  // later frames.
  top_ = y + line_ / 3;
  for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
    const Box box = EntryBox(i);
    const bool chosen = i == selected_;
    kit::DrawBox(box.x, box.y, box.x + box.width, box.y + box.height,
                 chosen ? kit::MakeColor(40, 90, 160) : kit::MakeColor(225, 225, 220), true);
    const unsigned color = chosen ? kit::MakeColor(255, 255, 255) : kit::MakeColor(20, 20, 20);
    kit::DrawText(box.x + 10, box.y + (box.height - 15) / 2, entries[i], color, font);
    if (page_ == Page::kSettings && i + 1 < static_cast<int>(entries.size())) {
      kit::DrawText(box.x + box.width - 40, box.y + (box.height - 15) / 2, L"<  >", color,
                    font);
    }
  }
}
