/*
 * Shows a loading animation while a thread of its own loads the configuration, model table,
 * account and cards. Begin starts that thread, and Update and Draw count and show frames
 * meanwhile. The thread reports back through two atomic flags: loaded_ lets NextScene hand the
 * shared managers to Title, while failed_ makes Update throw the stored error.
 */
#include "client/scene/init.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "client/base/json_gen.h"
#include "client/cards/card_manager.h"
#include "client/managers/account_manager.h"
#include "client/managers/config_manager.h"
#include "client/scene/title.h"
#include "client/script/script_environment.h"
#include "client/world/character.h"
#include "kit/graphics2d.h"

namespace scene {

Init::Init(const std::shared_ptr<LocalServer>& local_server)
    : manager_accessor_(std::make_shared<ManagerAccessor>()),
      config_manager_(std::make_shared<ConfigManager>(manager_accessor_)),
      card_manager_(std::make_shared<CardManager>(manager_accessor_)),
      account_manager_(std::make_shared<AccountManager>(manager_accessor_)) {
  manager_accessor_->set_config_manager(config_manager_);
  manager_accessor_->set_card_manager(card_manager_);
  manager_accessor_->set_account_manager(account_manager_);
  manager_accessor_->set_local_server(local_server);

  const auto images =
      ResourceManager::LoadDividedImage(L"resources/images/loading.png", 5, 1, 5, 145, 23);
  std::copy_n(images.begin(), loading_images_.size(), loading_images_.begin());
}

// Joins a load still running, since the thread works on this object and destroying a joinable
// std::thread ends the program.
Init::~Init() { End(); }

void Init::Begin() {
  if (!loading_thread_.joinable()) loading_thread_ = std::thread(&Init::Load, this);
}

void Init::Load() {
  try {
    loaded_.store(false, std::memory_order_release);
    // Dropped-in model folders get their info files before the table is built.
    const JsonGen generator;
    try {
      config_manager_->Load("config.json");
    } catch (const std::exception&) {
      // Start-up has already reported it; the defaults stand.
    }
    // Needs the configuration loaded above, or its defaults when that threw.
    SetOutlineFactor(config_manager_->edge_size());
    ResourceManager::RebuildModelTable();
    account_manager_->Load("account.xml");
    ApplyCardSettings(*config_manager_);
    card_manager_->Load();
    loaded_.store(true, std::memory_order_release);
  } catch (const std::exception& e) {
    // An exception leaving the thread would terminate the program, so its text is kept for Update;
    // loaded_ stays false, so NextScene never advances.
    std::lock_guard<std::mutex> lock(error_mutex_);
    error_ = e.what();
    failed_.store(true, std::memory_order_release);
  }
}

void Init::Update() {
  if (failed_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    throw std::runtime_error("Loading failed: " + error_);
  }
  ++frame_count_;
}

void Init::Draw() {
  int width = 0, height = 0;
  kit::Get2DSize(&width, &height);
  // Fades in by 10 a frame: frame 12 gives 120, and from frame 26 on 260 is clamped to 255.
  const int brightness = std::clamp(frame_count_ * 10, 0, 255);
  kit::SetBrightness(brightness, brightness, brightness);
  kit::DrawBox(0, 0, width, height, kit::MakeColor(157, 212, 187), true);
  if (!loaded_.load(std::memory_order_acquire)) {
    // Each image stays for 20 frames: frame 45 shows index 2, frame 100 index 0 again.
    const auto& image = loading_images_[(frame_count_ / 20) % 5];
    if (image) kit::DrawImage((width - 145) / 2, (height - 23) / 2, image->handle(), true);
  }
}

void Init::End() {
  if (loading_thread_.joinable()) loading_thread_.join();
}

BasePtr Init::NextScene() {
  // The acquire pairs with the release in Load, so Title sees everything loaded before it.
  if (!loaded_.load(std::memory_order_acquire)) return nullptr;
  return std::make_shared<Title>(manager_accessor_);
}

}  // namespace scene
