/*
 * Keeps the player's id and a non-owning link to the managers.
 */
#include "client/player.h"

Player::Player(std::uint32_t id, const std::weak_ptr<ManagerAccessor>& manager_accessor)
    : manager_accessor_(manager_accessor), id_(id) {}
