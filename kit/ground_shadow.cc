/*
 * Draws a flat disc in the ground plane as one quad whose fragment shader cuts out the circle and
 * fades it. The GL objects are made on first use and kept in a single static record tied to the
 * current context; when another context is current they are built again. Each draw sets the state
 * it needs and then switches blending and the depth test off and depth writes on, rather than
 * restoring what was there.
 */
#include "kit/ground_shadow.h"

#include <SDL.h>
#include <epoxy/gl.h>

#include <string>

#include <glm/gtc/type_ptr.hpp>

#include "kit/gl.h"
#include "network/logger.h"

namespace kit {

namespace {

const char* kDiscVertex = R"(#version 330 core
layout(location = 0) in vec2 a_corner;  // -1 ... 1
uniform mat4 u_view_projection;
uniform vec3 u_centre;
uniform float u_radius;
out vec2 v_at;
void main() {
  v_at = a_corner;
  gl_Position = u_view_projection * vec4(u_centre + vec3(a_corner.x, 0.0, a_corner.y) * u_radius, 1.0);
}
)";

// Full strength up to 0.35 of the radius, then a smooth fall to nothing at the rim. With u_alpha
// 0.35, the value halfway through the fall, at r = 0.675, is 0.175.
const char* kDiscFragment = R"(#version 330 core
in vec2 v_at;
uniform float u_alpha;
out vec4 frag_color;
void main() {
  float r = length(v_at);
  if (r >= 1.0) discard;
  frag_color = vec4(0.0, 0.0, 0.0, u_alpha * (1.0 - smoothstep(0.35, 1.0, r)));
}
)";

struct Disc {
  void* context = nullptr;
  GLuint program = 0;
  GLuint vao = 0;
  GLint u_view_projection = -1, u_centre = -1, u_radius = -1, u_alpha = -1;
};

Disc& Prepared() {
  static Disc d;
  void* context = SDL_GL_GetCurrentContext();
  if (d.context == context) return d;
  d = Disc{};  // names of an old context died with it
  // Stored before compiling, so a shader that fails is logged once and not tried again on every
  // draw in the same context.
  d.context = context;
  std::string error;
  d.program = gl::CompileProgram(kDiscVertex, kDiscFragment, &error);
  if (!d.program) {
    Logger::Error("shadow shader: %s", error);
    return d;
  }
  d.u_view_projection = glGetUniformLocation(d.program, "u_view_projection");
  d.u_centre = glGetUniformLocation(d.program, "u_centre");
  d.u_radius = glGetUniformLocation(d.program, "u_radius");
  d.u_alpha = glGetUniformLocation(d.program, "u_alpha");
  const float corners[] = {-1, -1, 1, -1, 1, 1, -1, -1, 1, 1, -1, 1};
  GLuint vbo = 0;
  glGenVertexArrays(1, &d.vao);
  glBindVertexArray(d.vao);
  glGenBuffers(1, &vbo);
  glBindBuffer(GL_ARRAY_BUFFER, vbo);
  glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  glBindVertexArray(0);
  glDeleteBuffers(1, &vbo);  // the VAO keeps it
  return d;
}

}  // namespace

bool DrawShadowDisc(const ShadowDisc& disc, const glm::mat4& view_projection, int viewport_width,
                    int viewport_height) {
  if (!SDL_GL_GetCurrentContext()) return false;
  const Disc& d = Prepared();
  if (!d.program) return false;
  glUseProgram(d.program);
  glBindVertexArray(d.vao);
  glViewport(0, 0, viewport_width, viewport_height);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  // The disc is tested against the scene but leaves no depth, so overlapping discs do not hide
  // each other. Two middles at alpha 0.35 leave 0.65 x 0.65, about 0.42, of the ground's colour.
  glDepthMask(GL_FALSE);
  glDisable(GL_CULL_FACE);
  glEnable(GL_POLYGON_OFFSET_FILL);
  // Pulls the disc slightly towards the viewer in depth; lying in the same plane as the ground, it
  // would otherwise flicker against it.
  glPolygonOffset(-2.0f, -2.0f);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
  glUniformMatrix4fv(d.u_view_projection, 1, GL_FALSE, glm::value_ptr(view_projection));
  glUniform3fv(d.u_centre, 1, glm::value_ptr(disc.centre));
  glUniform1f(d.u_radius, disc.radius);
  glUniform1f(d.u_alpha, disc.alpha);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  glDisable(GL_POLYGON_OFFSET_FILL);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDepthMask(GL_TRUE);
  glBindVertexArray(0);
  glUseProgram(0);
  return true;
}

}  // namespace kit
