// GL drawing of skinned models: one upload per loaded model (vertex and index
// buffers, textures), shared by every duplicate, then per draw only the bone
// matrices and a few uniforms. Skinning runs in the vertex shader (bone
// matrices in a float texture, so any bone count works); lighting is a soft
// two-tone ramp with the material's ambient, diffuse and specular colours and
// the multiply/add sphere maps; the outline is a second pass over back faces,
// pushed out along the normal by the material's width (model units) plus its
// dot width (pixels). A simplified face list may ride along in the same
// buffers, drawn over the same vertices.
//
// It sets every GL state it uses and leaves depth test, culling and blending
// off and no program or VAO bound, which is what the 2D half starts from.
// Main thread only. Depends on: libepoxy, kit/gl.h.
#pragma once

#include <epoxy/gl.h>

#include <cstdint>
#include <vector>

#include <glm/glm.hpp>

#include "kit/mesh_levels.h"
#include "kit/model_data.h"

namespace kit {

// Decoded pixels of one model texture (RGBA, top row first); empty when the
// file was missing or could not be decoded.
struct TexturePixels {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// Per-draw inputs of one model instance.
struct ModelDrawParams {
  glm::mat4 model_matrix{1.0f};
  const std::vector<glm::mat4>* skinning = nullptr;  // one per bone
  const std::vector<float>* outline_width = nullptr;      // per material
  const std::vector<float>* outline_dot_width = nullptr;  // per material
  glm::mat4 view{1.0f};
  glm::mat4 projection{1.0f};
  glm::vec3 eye{0.0f};
  int viewport_x = 0;
  int viewport_y = 0;
  int viewport_width = 1;
  int viewport_height = 1;
  // The faces drawn: the file's (level 0) or the simplified ones (level 1,
  // when given), with or without the outline pass.
  const SimplifiedMesh* simplified = nullptr;
  int level = 0;
  bool outline = true;
  // Only pixels whose place in a 4 x 4 dither pattern falls in [from, to)
  // are drawn: two levels drawn on complementary ranges blend into each
  // other without transparency.
  float keep_from = 0.0f;
  float keep_to = 1.0f;
};

// The GL objects of one loaded model. Made lazily by Draw; remade when the GL
// context changed since (the window was closed and opened again).
class GpuModel {
 public:
  GpuModel() = default;
  GpuModel(const GpuModel&) = delete;
  GpuModel& operator=(const GpuModel&) = delete;
  ~GpuModel();

  // Draws the model; false when there is no GL context or the upload failed.
  bool Draw(const ModelData& data, const std::vector<TexturePixels>& textures,
            const ModelDrawParams& params);

 private:
  bool Upload(const ModelData& data, const std::vector<TexturePixels>& textures,
              const SimplifiedMesh* simplified);
  void Release();

  void* context_ = nullptr;
  GLuint vao_ = 0;
  GLuint vbo_ = 0;
  GLuint ebo_ = 0;
  std::vector<GLuint> textures_;  // 0 for a missing texture
  size_t simplified_first_ = 0;    // where the simplified faces start in ebo_
  std::vector<uint32_t> simplified_counts_;
  bool has_alpha_ = false;
};

}  // namespace kit
