/*
 * Draws a model as one textured quad that stands upright and turns about the vertical to the
 * viewer. Draw is the way in: when the current GL context is not the stored one, Capture first
 * renders the model from eight directions into cells lying side by side in one texture. After that
 * Draw only picks a cell by the viewer's direction and fills in the uniforms of a shader program
 * shared by all cards. Capture and SideFor must agree on the order of the cells: side n is seen
 * from n times 45 degrees, turned from +z towards +x.
 */
#include "kit/impostor.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>

#include <glm/gtc/type_ptr.hpp>

#include "kit/camera.h"
#include "kit/gl.h"
#include "network/logger.h"

namespace kit {

namespace {

constexpr float kTwoPi = 6.2831853f;

// u_right and u_up are half sizes, so the corner is doubled: -0.5 becomes -1, one half width left
// of the centre. The same corner plus 0.5 runs from 0 to 1 and picks the place within the cell.
const char* kCardVertex = R"(#version 330 core
layout(location = 0) in vec2 a_corner;  // -0.5 ... 0.5
uniform mat4 u_view_projection;
uniform vec3 u_centre;
uniform vec3 u_right;  // half the card's width along the screen's right
uniform vec3 u_up;
uniform vec4 u_cell;   // u0, v0, u1, v1 of the picture
out vec2 v_uv;
void main() {
  vec3 world = u_centre + u_right * (a_corner.x * 2.0) + u_up * (a_corner.y * 2.0);
  gl_Position = u_view_projection * vec4(world, 1.0);
  v_uv = vec2(mix(u_cell.x, u_cell.z, a_corner.x + 0.5), mix(u_cell.y, u_cell.w, a_corner.y + 0.5));
}
)";

// Has no #version line, because Program() puts that and the Dither() function in front. Filtering
// mixes edge texels with the transparent black of the cleared background, which darkens them;
// dividing by alpha undoes it, so 0.3 at alpha 0.6 gives 0.5 again. The alpha test before it keeps
// the divisor at 0.5 or more.
const char* kCardFragment = R"(
in vec2 v_uv;
uniform sampler2D u_texture;
uniform vec2 u_keep;
out vec4 frag_color;
void main() {
  float d = Dither();
  if (d < u_keep.x || d >= u_keep.y) discard;
  vec4 c = texture(u_texture, v_uv);
  if (c.a < 0.5) discard;
  frag_color = vec4(c.rgb / c.a, 1.0);
}
)";

struct CardProgram {
  void* context = nullptr;
  GLuint id = 0;
  GLint u_view_projection, u_centre, u_right, u_up, u_cell, u_texture, u_keep;
};

// Compiles on the first call in a context and again when the context changes, as program names
// belong to their context. The context is stored before compiling, so a failed compile is
// remembered as id 0 and is not tried again every frame.
CardProgram& Program() {
  static CardProgram p;
  void* context = SDL_GL_GetCurrentContext();
  if (p.context == context) return p;
  p = CardProgram{};
  p.context = context;
  std::string error;
  const std::string fragment = std::string("#version 330 core\n") + gl::kDitherFunction + kCardFragment;
  p.id = gl::CompileProgram(kCardVertex, fragment.c_str(), &error);
  if (!p.id) {
    Logger::Error("card shader: %s", error);
    return p;
  }
  auto at = [&](const char* name) { return glGetUniformLocation(p.id, name); };
  p.u_view_projection = at("u_view_projection");
  p.u_centre = at("u_centre");
  p.u_right = at("u_right");
  p.u_up = at("u_up");
  p.u_cell = at("u_cell");
  p.u_texture = at("u_texture");
  p.u_keep = at("u_keep");
  return p;
}

}  // namespace

ImpostorCard::~ImpostorCard() { Release(); }

// Deletes the GL objects only while the context that made them is current; in another context the
// same numbers could name someone else's objects. Otherwise the names are just forgotten.
void ImpostorCard::Release() {
  if (context_ && context_ == SDL_GL_GetCurrentContext()) {
    if (texture_) glDeleteTextures(1, &texture_);
    if (vao_) glDeleteVertexArrays(1, &vao_);
  }
  context_ = nullptr;
  texture_ = vao_ = 0;
}

bool ImpostorCard::Taken() const { return texture_ && context_ == SDL_GL_GetCurrentContext(); }

// Rounds to the nearest multiple of 45 degrees. Seen from +x the angle is 90 degrees, side 2; seen
// from -x it is -90 degrees, -2, which the double modulo wraps to 6. The height and length of
// to_eye do not matter.
int ImpostorCard::SideFor(const glm::vec3& to_eye) {
  const float angle = std::atan2(to_eye.x, to_eye.z);
  const int side = static_cast<int>(std::lround(angle / (kTwoPi / kSides)));
  return ((side % kSides) + kSides) % kSides;
}

// Takes the parameters by value, since camera, viewport and dither range are overwritten for the
// pictures while the pose in them is kept.
bool ImpostorCard::Capture(GpuModel& gpu, const ModelData& data, const std::vector<TexturePixels>& textures,
                           ModelDrawParams p) {
  Release();
  context_ = SDL_GL_GetCurrentContext();
  if (data.vertices.empty()) return false;
  // The box round the rest shape, upright, its axis through the middle.
  glm::vec3 lo = data.vertices[0].position, hi = lo;
  for (const Vertex& v : data.vertices) {
    lo = glm::min(lo, v.position);
    hi = glm::max(hi, v.position);
  }
  centre_ = (lo + hi) * 0.5f;
  // The largest distance from the upright axis, not the box's width, so the model fits a cell from
  // whichever side it is seen.
  float across = 0.0f;
  for (const Vertex& v : data.vertices)
    across = std::max(across, glm::length(glm::vec2(v.position.x - centre_.x, v.position.z - centre_.z)));
  // Limbs of the pose reach past the rest shape: a margin all round.
  const float aspect = static_cast<float>(kCellWidth) / kCellHeight;
  // Dividing by the aspect turns the half width into the half height a cell needs for it. With a
  // height of 20 and a reach of 4 the aspect 0.5 gives max(10, 8), so half is 11.501. The small
  // addend keeps a flat model's card from having no size.
  const float half = std::max((hi.y - lo.y) * 0.5f, across / aspect) * 1.15f + 1e-3f;
  height_ = half * 2.0f;
  width_ = height_ * aspect;
  // Far away with a narrow view, about 5.7 degrees, so the pictures have hardly any perspective,
  // as a distant model would.
  const float distance = half * 20.0f;

  const int width = kCellWidth * kSides;
  glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, kCellHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  // This filter needs the smaller levels, so the texture cannot be sampled properly until
  // glGenerateMipmap has run, after all sides are drawn.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  GLuint depth = 0, fbo = 0;
  glGenRenderbuffers(1, &depth);
  glBindRenderbuffer(GL_RENDERBUFFER, depth);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, kCellHeight);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
  bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (ok) {
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, width, kCellHeight);
    glClearColor(0, 0, 0, 0);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    Camera camera;
    camera.SetScreenSize(kCellWidth, kCellHeight);
    camera.SetPerspective(2.0f * std::atan(half / distance));
    camera.SetNearFar(distance - half * 3.0f, distance + half * 3.0f);
    p.model_matrix = glm::mat4(1.0f);
    p.shadow_map = 0;  // the pictures show the model, not where it stood
    p.level = 0;
    p.outline = true;
    p.keep_from = 0.0f;
    p.keep_to = 1.0f;
    p.viewport_y = 0;
    p.viewport_width = kCellWidth;
    p.viewport_height = kCellHeight;
    p.projection = camera.Projection();
    for (int side = 0; side < kSides && ok; ++side) {
      const float angle = side * kTwoPi / kSides;
      const glm::vec3 eye = centre_ + glm::vec3(std::sin(angle), 0.0f, std::cos(angle)) * distance;
      camera.SetPositionAndTarget(eye, centre_);
      p.view = camera.View();
      p.eye = eye;
      p.viewport_x = side * kCellWidth;
      ok = gpu.Draw(data, textures, p);
    }
    glBindTexture(GL_TEXTURE_2D, texture_);
    glGenerateMipmap(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  glDeleteRenderbuffers(1, &depth);
  glClearColor(0, 0, 0, 1);

  const float corners[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f};
  GLuint vbo = 0;
  glGenVertexArrays(1, &vao_);
  glBindVertexArray(vao_);
  glGenBuffers(1, &vbo);
  glBindBuffer(GL_ARRAY_BUFFER, vbo);
  glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  glBindVertexArray(0);
  glDeleteBuffers(1, &vbo);  // the VAO keeps it alive
  // CheckError stands first so that it runs even when ok is already false.
  return gl::CheckError("model card") && ok;
}

bool ImpostorCard::Draw(GpuModel& gpu, const ModelData& data, const std::vector<TexturePixels>& textures,
                        const ModelDrawParams& pose, const CardPlacement& at) {
  void* context = SDL_GL_GetCurrentContext();
  if (!context) return false;
  if (context_ != context) {
    context_ = nullptr;  // names of an old context died with it
    texture_ = vao_ = 0;
    if (!Capture(gpu, data, textures, pose)) return false;
  }
  const CardProgram& program = Program();
  if (!program.id) return false;
  const glm::vec3 centre = glm::vec3(at.model_matrix * glm::vec4(centre_, 1.0f));
  // The length of the matrix's y column is taken as the scale for both width and height, so the
  // placement is expected to scale evenly.
  const float scale = glm::length(glm::vec3(at.model_matrix[1]));
  glm::vec3 to_eye = at.eye - centre;
  to_eye.y = 0.0f;
  // A viewer straight above or below leaves no horizontal direction, and normalizing a zero vector
  // would give NaN; any fixed direction will do.
  if (glm::length(to_eye) < 1e-4f) to_eye = glm::vec3(0.0f, 0.0f, -1.0f);
  to_eye = glm::normalize(to_eye);
  const glm::vec3 up(0.0f, 1.0f, 0.0f);
  // The order of the operands matters: swapped, the picture would appear mirrored, and with
  // culling off it would still be drawn.
  const glm::vec3 right = glm::normalize(glm::cross(up, -to_eye));
  // The inverse takes the direction into model space, so a model that has turned shows the
  // matching side. Side 2 then uses u from 0.25 to 0.375.
  const int side = SideFor(glm::inverse(glm::mat3(at.model_matrix)) * to_eye);
  const float u0 = static_cast<float>(side) / kSides, u1 = static_cast<float>(side + 1) / kSides;

  glUseProgram(program.id);
  glBindVertexArray(vao_);
  // Set on every call, as Capture may just have left the viewport on its last cell.
  glViewport(0, 0, at.viewport_width, at.viewport_height);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glDepthMask(GL_TRUE);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  const glm::mat4 view_projection = at.projection * at.view;
  glUniformMatrix4fv(program.u_view_projection, 1, GL_FALSE, glm::value_ptr(view_projection));
  glUniform3fv(program.u_centre, 1, glm::value_ptr(centre));
  const glm::vec3 half_right = right * (width_ * scale * 0.5f), half_up = up * (height_ * scale * 0.5f);
  glUniform3fv(program.u_right, 1, glm::value_ptr(half_right));
  glUniform3fv(program.u_up, 1, glm::value_ptr(half_up));
  glUniform4f(program.u_cell, u0, 0.0f, u1, 1.0f);
  glUniform2f(program.u_keep, at.keep_from, at.keep_to);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture_);
  glUniform1i(program.u_texture, 0);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindVertexArray(0);
  glUseProgram(0);
  glDisable(GL_DEPTH_TEST);
  return true;
}

}  // namespace kit
