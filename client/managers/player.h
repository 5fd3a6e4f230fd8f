// One user known to the roster: account fields as the server sent them, the
// login flag, the last applied revision and, for the local user, the position
// last sent. Created the first time account data names its id; the roster
// keeps it until a reconnect starts the roster afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <glm/glm.hpp>

#include "client/managers/manager_accessor.h"
#include "client/ui/name_tip.h"

class UIBase;

// x, y, z as signed 16-bit, the facing as one byte and one spare byte.
struct PlayerPosition {
  std::int16_t x = 0, y = 0, z = 0;
  std::uint8_t theta = 0;
  std::uint8_t spare = 0;

  // The wire form of a shown position and facing (radians).
  static PlayerPosition Encode(const glm::vec3& at, float facing);
  glm::vec3 point() const { return glm::vec3(x, y, z); }
};

class Player : public std::enable_shared_from_this<Player> {
 public:
  Player(std::uint32_t id, const std::weak_ptr<ManagerAccessor>& manager_accessor);

  std::uint32_t id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& trip() const { return trip_; }
  const std::string& model_name() const { return model_name_; }
  // The SHA-256 of the model's bundle (32 bytes), empty when not told.
  const std::string& model_hash() const { return model_hash_; }
  bool login() const { return login_; }
  std::uint32_t revision() const { return revision_; }
  const PlayerPosition& position() const { return position_; }
  const std::string& ip_address() const { return ip_address_; }
  std::uint16_t udp_port() const { return udp_port_; }
  const std::shared_ptr<UIBase>& balloon_content() const { return balloon_content_; }
  // While his voice is heard his name tip carries a sign.
  bool speaking() const { return speaking_; }
  void set_speaking(bool speaking) { speaking_ = speaking; }
  std::weak_ptr<ManagerAccessor> manager_accessor() const { return manager_accessor_; }

  void set_name(const std::string& name) { name_ = name; }
  void set_trip(const std::string& trip) { trip_ = trip; }
  void set_model_name(const std::string& model_name) { model_name_ = model_name; }
  void set_model_hash(const std::string& hash) { model_hash_ = hash; }
  void set_login(bool login) { login_ = login; }
  void set_revision(std::uint32_t revision) { revision_ = revision; }
  void set_position(const PlayerPosition& position) { position_ = position; }
  void set_ip_address(const std::string& address) { ip_address_ = address; }
  void set_udp_port(std::uint16_t port) { udp_port_ = port; }
  // Empty clears the balloon. The content's subtree stays alive while shown.
  void set_balloon_content(const std::shared_ptr<UIBase>& content);
  // What the balloon says, for the character's mouth: the text of its
  // content when that is a label (as the chat card's are), else empty.
  std::wstring balloon_text() const;

  // Places the name tip and the balloon over the head of the character at
  // the position, whose model is `model` (-1 when none is known); false when
  // the head is out of view. The roster then stacks and draws them.
  bool PlaceTip(int model);
  NameTip& name_tip() { return name_tip_; }
  const NameTip& name_tip() const { return name_tip_; }

 private:
  std::weak_ptr<ManagerAccessor> manager_accessor_;
  std::uint32_t id_;
  std::string name_;        // UTF-8, empty until received
  std::string trip_;
  std::string model_name_;  // UTF-8, empty until received
  std::string model_hash_;
  bool login_ = false;
  std::uint32_t revision_ = 0;
  PlayerPosition position_;
  std::shared_ptr<UIBase> balloon_content_;
  bool speaking_ = false;
  NameTip name_tip_;
  // The model whose height head_height_ holds; measured once per model.
  int measured_model_ = -1;
  float head_height_ = 0.0f;
  std::string ip_address_;
  std::uint16_t udp_port_ = 0;
};

using PlayerPtr = std::shared_ptr<Player>;
