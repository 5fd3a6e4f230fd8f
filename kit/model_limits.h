// The most a model, motion or texture file may hold. Files come from
// strangers (dropped on the window, fetched from other users), so every count
// read from one is held against these before anything is allocated for it.
// Real models stay far below: the largest common ones have a few hundred
// thousand vertices, a thousand bones and some hundred morphs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kit {

struct ModelLimits {
  static constexpr uint32_t kVertices = 2'000'000;
  static constexpr uint32_t kFaces = 4'000'000;
  static constexpr uint32_t kMaterials = 4'096;
  static constexpr uint32_t kTextures = 4'096;
  static constexpr uint32_t kBones = 16'384;
  static constexpr uint32_t kIkLinks = 1'024;
  static constexpr uint32_t kMorphs = 16'384;
  static constexpr uint32_t kMorphOffsets = 4'000'000;  // all morphs together
  static constexpr uint32_t kRigidBodies = 4'096;
  static constexpr uint32_t kJoints = 4'096;
  static constexpr uint32_t kMotionKeys = 4'000'000;
  // Textures: each side, and all of a model's decoded RGBA together.
  static constexpr int kTextureSide = 8'192;
  static constexpr std::size_t kDecodedTextureBytes = 512u << 20;
};

}  // namespace kit
