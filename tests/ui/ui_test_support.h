// Shared set-up of the widget tests: a scratch working directory that sees
// the run folder's resources, the font, an 800 × 600 drawing size, a script
// environment with the widgets published, and mouse input fed to the global
// input state.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client/base/input_state.h"
#include "client/script/script_environment.h"
#include "client/ui/ui_script.h"
#include "client/ui/ui_widgets.h"
#include "kit/font.h"
#include "kit/window.h"
#include "tests/script/script_test_support.h"

namespace ui_test {

class WidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory_symlink(script_test::RunDir() / "resources",
                                              scratch_.path() / "resources");
    static const bool font_registered =
        kit::RegisterFontFile("resources/fonts/umeplus-p-gothic.ttf") == 0;
    ASSERT_TRUE(font_registered);
    kit::SetGraphMode(800, 600, 32, 60);
    env_ = std::make_unique<ScriptEnvironment>(script_test::LibraryDir());
    PublishWidgets(*env_);
    InputState::Global() = InputState();
  }
  void TearDown() override { env_.reset(); }

  std::string Eval(const std::string& source) { return script_test::Eval(*env_, source); }

  // The widget of a global script variable.
  template <typename Widget = UIBase>
  std::shared_ptr<Widget> Get(const std::string& name) {
    std::shared_ptr<Widget> widget;
    env_->Execute([&](v8::Local<v8::Context> context) {
      v8::Local<v8::Value> value;
      if (!context->Global()
               ->Get(context, v8::String::NewFromUtf8(env_->isolate(), name.c_str()).ToLocalChecked())
               .ToLocal(&value)) {
        return;
      }
      widget = std::dynamic_pointer_cast<Widget>(UIBase::FromValue(value));
    });
    return widget;
  }

  // One frame of a tree: input, update (inside the environment).
  InputSnapshot Frame(UIBase& root) {
    InputSnapshot snapshot = InputState::Global().Snapshot();
    env_->Execute([&](v8::Local<v8::Context>) {
      root.ProcessInput(&snapshot);
      root.Update();
    });
    return snapshot;
  }

  // Moves the mouse and sets the left button for the next frame.
  static void Mouse(int x, int y, bool left, int wheel = 0) {
    RawInput raw;
    raw.mouse_x = x;
    raw.mouse_y = y;
    raw.mouse_buttons = left ? 1 : 0;
    raw.wheel = wheel;
    InputState::Global().Apply(raw);
  }

  void CollectGarbage() { script_test::CollectGarbage(*env_); }

  script_test::ScratchDir scratch_;
  std::unique_ptr<ScriptEnvironment> env_;
};

}  // namespace ui_test
