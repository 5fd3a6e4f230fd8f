#include "client/managers/player.h"

#include "client/ui/ui_base.h"
#include "network/text.h"

Player::Player(std::uint32_t id, const std::weak_ptr<ManagerAccessor>& manager_accessor)
    : manager_accessor_(manager_accessor), id_(id) {}

void Player::Draw() {
  name_tip_.Draw(glm::vec3(position_.x, position_.y, position_.z), Utf8ToWide(name_),
                 balloon_content_);
}

void Player::set_balloon_content(const std::shared_ptr<UIBase>& content) {
  balloon_content_ = UIBase::Retain(content);
}
