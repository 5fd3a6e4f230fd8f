// The menu of the world, on Escape while walking: back to the world, the
// look (the avatar picker), settings, help, and leaving
// the server. While it is open it takes every key and click of the frame.
//
// Keys: Up and Down choose, Enter or a click takes the entry, Left and Right
// change a setting, Escape goes back a page and closes the menu. A changed
// setting is saved to config.json at once; the microphone and the speakers
// go through the devices SDL offers and take effect at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/base/input_state.h"

class ConfigManager;

class Menu {
 public:
  enum class Page { kMain, kSettings, kHelp };
  enum class Choice { kNone, kLeave, kLook };

  // `save` writes the settings; it is called after every change.
  Menu(std::shared_ptr<ConfigManager> config, std::function<void()> save);

  bool open() const { return open_; }
  void Open();
  void Close() { open_ = false; }

  // Takes the frame's keys and clicks (cleared in `input`) while open.
  Choice ProcessInput(InputSnapshot* input, int mouse_x, int mouse_y);
  // In 2D units: the kit's interface scale sizes it.
  void Draw(int screen_width, int screen_height);

  Page page() const { return page_; }
  int selected() const { return selected_; }
  // The entries of the page as drawn, one a line.
  std::vector<std::wstring> Entries() const;
  // The help page's lines: every key and the chat commands.
  static std::vector<std::wstring> HelpLines();

  // The window sizes the settings offer.
  struct Size {
    int width, height;
  };
  static const std::vector<Size>& WindowSizes();

 private:
  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Choice Take(int entry);
  // Left (-1) or right (+1) on a settings entry.
  void Change(int entry, int step);
  int EntryCount() const;
  // The sound devices SDL offers now, read when the settings page opens.
  void ReadDevices();
  Box EntryBox(int entry) const;

  std::shared_ptr<ConfigManager> config_;
  std::function<void()> save_;
  bool open_ = false;
  Page page_ = Page::kMain;
  int selected_ = 0;
  std::vector<std::string> microphones_, outputs_;
  // Where the entries were drawn last, for clicks.
  int left_ = 0, top_ = 0, width_ = 0, line_ = 28;
};
