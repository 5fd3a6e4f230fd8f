// GL drawing of skinned models: one upload per loaded model (vertex and index
// buffers, textures), shared by every duplicate, then per draw only the bone
// matrices and a few uniforms. Skinning runs in the vertex shader (bone
// matrices in a float texture, so any bone count works), BDEF1/2/4 and SDEF,
// with the instance's vertex and UV morph offsets added first (from a float
// texture of its own). Lighting: the material's ambient, diffuse and specular
// colours shaded through its toon texture (its own file or a shared
// toonNN.bmp; a built-in soft two-tone ramp when it has none), the sphere
// map multiplied, added or used as a sub-texture on the first additional UV;
// material morphs change all of these per instance. The outline is a second
// pass over back faces, pushed out along the normal by the material's width
// (model units) plus its dot width (pixels), in its edge colour. Shadows:
// the model flattened on the ground, or its casting faces drawn into a
// shadow map that its receiving faces (and other models') are shaded by. A
// simplified face list may ride along in the same buffers, drawn over the
// same vertices.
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
#include "kit/morph.h"

namespace kit {

// Decoded pixels of one model texture (RGBA, top row first); empty when the
// file was missing or could not be decoded.
struct TexturePixels {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// A model's textures: one per ModelData::textures, then the ten shared toon
// textures toon01.bmp … toon10.bmp (empty where the model uses none or the
// file was not found).
constexpr int kSharedToons = 10;
inline size_t SharedToonTexture(const ModelData& data, int shared_toon) {
  return data.textures.size() + static_cast<size_t>(shared_toon);
}

// One instance's vertex and UV morph offsets on the GPU (see MorphState).
class GpuMorphs {
 public:
  GpuMorphs() = default;
  GpuMorphs(const GpuMorphs&) = delete;
  GpuMorphs& operator=(const GpuMorphs&) = delete;
  ~GpuMorphs();

  // Uploads the offsets when their revision changed; the texture to draw
  // with, or 0 when there are none.
  GLuint Texture(const MorphState& morphs);

 private:
  void* context_ = nullptr;
  GLuint texture_ = 0;
  uint64_t revision_ = ~uint64_t{0};
  int width_ = 0;
  int rows_ = 0;
};

// Per-draw inputs of one model instance.
struct ModelDrawParams {
  glm::mat4 model_matrix{1.0f};
  const std::vector<glm::mat4>* skinning = nullptr;  // one per bone
  const std::vector<float>* outline_width = nullptr;      // per material
  const std::vector<float>* outline_dot_width = nullptr;  // per material
  // Material morphs: one look per material, or nullptr for the materials as
  // they are.
  const std::vector<MaterialLook>* looks = nullptr;
  GLuint morph_texture = 0;  // from GpuMorphs, 0 for none
  glm::mat4 view{1.0f};
  glm::mat4 projection{1.0f};
  glm::vec3 eye{0.0f};
  int viewport_x = 0;  // framebuffer pixels from the bottom left
  int viewport_y = 0;
  int viewport_width = 1;
  int viewport_height = 1;
  // The faces drawn: the file's (level 0) or the simplified ones (level 1,
  // when given), with or without the outline pass.
  const SimplifiedMesh* simplified = nullptr;
  int level = 0;
  bool outline = true;
  // The pose is the rest shape's (a stage): parts wholly out of the view
  // are left out.
  bool cull_parts = false;
  // Only pixels whose place in a 4 x 4 dither pattern falls in [from, to)
  // are drawn: two levels drawn on complementary ranges blend into each
  // other without transparency.
  float keep_from = 0.0f;
  float keep_to = 1.0f;
  // Instead of the model, its shadow on the plane y = ground: the faces of
  // the materials that cast one, flattened along a light from high above
  // (0.3 across for 1 down, from -x and -z), in one colour,
  // each pixel darkened once (the stencil keeps overlapping shadows, of this
  // model or another, from darkening it twice). Cleared with the screen.
  bool ground_shadow = false;
  float ground = 0.0f;
  glm::vec4 shadow_color{0.0f, 0.0f, 0.0f, 0.35f};
  // Instead of the model, the depth of the faces of its materials that cast
  // into the shadow map (with view and projection the light's).
  bool shadow_caster = false;
  // Self-shadow: a depth map from kit/shadow_map.h (0 for none) and what
  // takes world points into it. The materials that receive it are darkened
  // by shadow_color's alpha where the map holds them in shadow.
  GLuint shadow_map = 0;
  glm::mat4 light_view_projection{1.0f};
  float shadow_texel = 0.0f;  // world units across a texel of the map
};

// Towards the light the shadows fall from: high above, from -x and -z
// (0.3 across for 1 down), steeper than the light the models are lit with,
// so that a shadow stays close under a character and shows how high it
// jumps.
glm::vec3 ShadowLight();

struct ModelProgram;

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
  void DrawFaces(const ModelProgram& program, const ModelData& data, const ModelDrawParams& p);
  void DrawGroundShadow(const ModelProgram& program, const ModelData& data, const ModelDrawParams& p);
  void DrawCasters(const ModelProgram& program, const ModelData& data, const ModelDrawParams& p);

  void* context_ = nullptr;
  GLuint vao_ = 0;
  GLuint vbo_ = 0;
  GLuint ebo_ = 0;
  std::vector<GLuint> textures_;  // 0 for a missing texture
  size_t simplified_first_ = 0;    // where the simplified faces start in ebo_
  std::vector<uint32_t> simplified_counts_;
  std::vector<std::vector<MeshPart>> parts_;  // per material, at the full level
  bool has_alpha_ = false;
};

}  // namespace kit
