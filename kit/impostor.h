// The flat stand-in of a far model: pictures of the model from eight sides,
// drawn once into one texture, and a card facing the camera that shows the
// picture nearest to the side it is seen from. The pictures hold the pose
// they were taken with; a model keeps one card per pose bucket (see
// kit/model.h), so far walkers still walk.
// Main thread only. Depends on: libepoxy, kit/model_renderer.h.
#pragma once

#include <epoxy/gl.h>

#include <glm/glm.hpp>

#include "kit/model_renderer.h"

namespace kit {

struct CardPlacement {
  glm::mat4 model_matrix{1.0f};  // the instance's placement (scale, rotation, position)
  glm::mat4 view{1.0f};
  glm::mat4 projection{1.0f};
  glm::vec3 eye{0.0f};
  int viewport_width = 1;
  int viewport_height = 1;
  float keep_from = 0.0f;  // dither range, as ModelDrawParams
  float keep_to = 1.0f;
};

class ImpostorCard {
 public:
  static constexpr int kSides = 8;
  static constexpr int kCellWidth = 64;
  static constexpr int kCellHeight = 128;

  ImpostorCard() = default;
  ImpostorCard(const ImpostorCard&) = delete;
  ImpostorCard& operator=(const ImpostorCard&) = delete;
  ~ImpostorCard();

  // Takes the pictures on first use (and again in a new GL context) with
  // `pose` (params: skinning, outline widths, simplified faces), then draws
  // the card. False when there is no context or GL failed.
  bool Draw(GpuModel& gpu, const ModelData& data, const std::vector<TexturePixels>& textures,
            const ModelDrawParams& pose, const CardPlacement& at);

  // Whether the pictures are taken, in the current GL context.
  bool Taken() const;

  // The side (0 … kSides-1) whose picture shows a model seen from
  // `to_eye`, a direction in the model's own space.
  static int SideFor(const glm::vec3& to_eye);

 private:
  bool Capture(GpuModel& gpu, const ModelData& data, const std::vector<TexturePixels>& textures,
               ModelDrawParams pose);
  void Release();

  void* context_ = nullptr;
  GLuint texture_ = 0;
  GLuint vao_ = 0;
  // The card in model space: its centre, and its size in model units.
  glm::vec3 centre_{0.0f};
  float width_ = 0.0f;
  float height_ = 0.0f;
};

}  // namespace kit
