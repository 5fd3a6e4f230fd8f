/*
 * Runs a small state machine, stepped by Update once a frame, in which the thread object itself
 * marks an install under way: it stays joinable until Update joins it. The worker fills result_
 * and then sets finished_, and Update reads the result only after seeing that flag and joining.
 */
#include "client/scene/model_drops.h"

#include <algorithm>

#include "client/base/language.h"
#include "client/base/resource_manager.h"
#include "client/ui/ui_font.h"
#include "kit/font.h"
#include "kit/graphics2d.h"
#include "kit/window.h"
#include "network/logger.h"
#include "network/text.h"

namespace scene {

namespace {

// About six seconds at 60 frames a second.
constexpr int kNoticeFrames = 360;

}  // namespace

ModelDrops::ModelDrops(std::string models_dir, std::string staging_dir)
    : installer_(std::move(models_dir), std::move(staging_dir)) {}

ModelDrops::~ModelDrops() {
  // Destroying a std::thread that is still joinable ends the program.
  if (worker_.joinable()) worker_.join();
}

bool ModelDrops::Update() {
  for (const std::wstring& path : kit::TakeDroppedFiles()) queue_.push_back(WideToUtf8(path));
  bool added = false;
  if (worker_.joinable() && finished_) {
    worker_.join();
    finished_ = false;
    last_installed_ = result_.installed;
    added = !result_.installed.empty();
    refused_ = !result_.refusal.empty();
    notice_ = Utf8ToWide(LogText(ModelInstaller::Describe(current_, result_), 300));
    notice_frames_ = kNoticeFrames;
  }
  // Runs in the same call as the join above, so with more paths queued the outcome gives way at
  // once to the next install's notice.
  if (!worker_.joinable() && !queue_.empty()) {
    current_ = queue_.front();
    queue_.pop_front();
    notice_ = Tr("Installing %s...", Utf8ToWide(LogText(current_, 300)));
    refused_ = false;
    notice_frames_ = kNoticeFrames;
    worker_ = std::thread([this] {
      result_ = installer_.Install(current_);
      if (!result_.installed.empty()) ResourceManager::RebuildModelTable();
      finished_ = true;
    });
  }
  // The countdown rests while a worker exists, so the installing notice stays however long the
  // install takes.
  if (!worker_.joinable() && notice_frames_ > 0 && --notice_frames_ == 0) notice_.clear();
  return added;
}

void ModelDrops::Draw() const {
  if (notice_.empty()) return;
  int width = 0, height = 0;
  kit::Get2DSize(&width, &height);
  const int font = SharedFont15();
  const int text = std::min(width - 12, kit::GetTextWidth(notice_, font));
  const int left = std::max(0, (width - text) / 2 - 6);
  const int top = 44;
  kit::DrawBox(left, top, left + text + 12, top + 24,
               refused_ ? kit::MakeColor(130, 20, 20) : kit::MakeColor(20, 70, 40), true);
  kit::DrawText(left + 6, top + 4, notice_, kit::MakeColor(255, 255, 255), font);
}

}  // namespace scene
