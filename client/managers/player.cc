/*
 * Does the parts of a roster user that need more than a plain setter: encoding a position, placing
 * the tip over the head and keeping the balloon's content.
 */
#include "client/managers/player.h"

#include "client/ui/ui_base.h"
#include "client/ui/ui_widgets.h"
#include "client/world/character.h"
#include "network/header.h"
#include "network/text.h"

PlayerPosition PlayerPosition::Encode(const glm::vec3& at, float facing) {
  PlayerPosition position;
  position.x = network::EncodePositionAxis(at.x);
  position.y = network::EncodePositionAxis(at.y);
  position.z = network::EncodePositionAxis(at.z);
  position.theta = network::EncodeTheta(facing);
  return position;
}

Player::Player(std::uint32_t id, const std::weak_ptr<ManagerAccessor>& manager_accessor)
    : manager_accessor_(manager_accessor), id_(id) {}

bool Player::PlaceTip(int model) {
  // A model still loading has no vertices yet: measure again next frame.
  if (model != measured_model_ || head_height_ <= 0.0f) {
    // A changed model is measured at once; a height above 0 is then kept, so ModelTop is not
    // called again for the same model.
    measured_model_ = model;
    head_height_ = ModelTop(model);
  }
  return name_tip_.Place(position_.point(), head_height_,
                         (speaking_ ? L"\u266A " : L"") + Utf8ToWide(name_), balloon_content_);
}

void Player::set_balloon_content(const std::shared_ptr<UIBase>& content) {
  balloon_content_ = UIBase::Retain(content);
}

std::wstring Player::balloon_text() const {
  // The cast of an empty pointer is empty too, so no balloon gives an empty text.
  const auto label = std::dynamic_pointer_cast<UILabel>(balloon_content_);
  return label ? label->text() : std::wstring();
}
