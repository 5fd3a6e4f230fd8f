// Skinned model drawing (see model_renderer.h).
#include "kit/model_renderer.h"

#include <SDL.h>

#include <algorithm>
#include <cstddef>

#include <glm/gtc/type_ptr.hpp>

#include "kit/frustum.h"
#include "kit/gl.h"
#include "network/logger.h"

namespace kit {

namespace {

// Bone matrices come either from a uniform array (models with few bones: no
// texture updates between draws) or from a float texture (any bone count).
const char* kVertexShader = R"(
layout(location = 0) in vec3 a_position;
layout(location = 1) in vec3 a_normal;
layout(location = 2) in vec2 a_uv;
layout(location = 3) in ivec4 a_bones;
layout(location = 4) in vec4 a_weights;
layout(location = 5) in float a_edge;
layout(location = 6) in vec2 a_uv1;
layout(location = 7) in int a_morph;
layout(location = 8) in vec4 a_sdef_c;
layout(location = 9) in vec3 a_sdef_r0;
layout(location = 10) in vec3 a_sdef_r1;
uniform mat4 u_model;
uniform mat4 u_view_projection;
uniform mat4 u_view;
uniform int u_outline;
uniform float u_outline_width;
uniform float u_outline_dot_width;
uniform vec2 u_viewport;
uniform int u_morphs;
uniform sampler2D u_morph_texture;
uniform int u_ground_shadow;
uniform float u_ground;
uniform vec3 u_to_light;
uniform mat4 u_light_view_projection;
uniform float u_shadow_texel;
out vec3 v_normal;
out vec3 v_world;
out vec2 v_uv;
out vec2 v_uv1;
out vec3 v_view_normal;
out vec4 v_light;

#if UNIFORM_BONES > 0
uniform mat4 u_bones[UNIFORM_BONES];
mat4 Bone(int i) { return u_bones[i]; }
#else
uniform sampler2D u_bone_texture;
mat4 Bone(int i) {
  ivec2 at = ivec2((i % 256) * 4, i / 256);
  return mat4(texelFetch(u_bone_texture, at, 0), texelFetch(u_bone_texture, at + ivec2(1, 0), 0),
              texelFetch(u_bone_texture, at + ivec2(2, 0), 0), texelFetch(u_bone_texture, at + ivec2(3, 0), 0));
}
#endif

vec4 QuatOf(mat3 m) {
  float t = m[0][0] + m[1][1] + m[2][2];
  vec4 q;
  if (t > 0.0) {
    float s = sqrt(t + 1.0) * 2.0;
    q = vec4((m[1][2] - m[2][1]) / s, (m[2][0] - m[0][2]) / s, (m[0][1] - m[1][0]) / s, 0.25 * s);
  } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
    float s = sqrt(1.0 + m[0][0] - m[1][1] - m[2][2]) * 2.0;
    q = vec4(0.25 * s, (m[1][0] + m[0][1]) / s, (m[2][0] + m[0][2]) / s, (m[1][2] - m[2][1]) / s);
  } else if (m[1][1] > m[2][2]) {
    float s = sqrt(1.0 + m[1][1] - m[0][0] - m[2][2]) * 2.0;
    q = vec4((m[1][0] + m[0][1]) / s, 0.25 * s, (m[2][1] + m[1][2]) / s, (m[2][0] - m[0][2]) / s);
  } else {
    float s = sqrt(1.0 + m[2][2] - m[0][0] - m[1][1]) * 2.0;
    q = vec4((m[2][0] + m[0][2]) / s, (m[2][1] + m[1][2]) / s, 0.25 * s, (m[0][1] - m[1][0]) / s);
  }
  return normalize(q);
}

vec3 Rotate(vec4 q, vec3 v) { return v + 2.0 * cross(q.xyz, cross(q.xyz, v) + q.w * v); }

void main() {
  vec3 rest = a_position;
  vec2 uv = a_uv;
  vec2 uv1 = a_uv1;
  if (u_morphs == 1 && a_morph >= 0) {
    ivec2 at = ivec2((a_morph % 512) * 2, a_morph / 512);
    rest += texelFetch(u_morph_texture, at, 0).xyz;
    vec4 uv_offset = texelFetch(u_morph_texture, at + ivec2(1, 0), 0);
    uv += uv_offset.xy;
    uv1 += uv_offset.zw;
  }
  vec4 position;
  vec3 normal;
  if (a_sdef_c.w > 0.5) {
    // SDEF: the two bones' rotations blended, about the centre; the
    // reference points (precomputed per vertex) carry the translation.
    mat4 m0 = Bone(a_bones.x);
    mat4 m1 = Bone(a_bones.y);
    vec4 q0 = QuatOf(mat3(m0));
    vec4 q1 = QuatOf(mat3(m1));
    if (dot(q0, q1) < 0.0) q1 = -q1;
    vec4 q = normalize(q0 * a_weights.x + q1 * a_weights.y);
    position = vec4(Rotate(q, rest - a_sdef_c.xyz) + (m0 * vec4(a_sdef_r0, 1.0)).xyz * a_weights.x +
                    (m1 * vec4(a_sdef_r1, 1.0)).xyz * a_weights.y, 1.0);
    normal = normalize(Rotate(q, a_normal));
  } else {
    // Most vertices follow one or two bones; skip the fetches of the others.
    mat4 skin = Bone(a_bones.x) * a_weights.x;
    if (a_weights.y > 0.0) skin += Bone(a_bones.y) * a_weights.y;
    if (a_weights.z > 0.0) skin += Bone(a_bones.z) * a_weights.z;
    if (a_weights.w > 0.0) skin += Bone(a_bones.w) * a_weights.w;
    position = skin * vec4(rest, 1.0);
    normal = normalize(mat3(skin) * a_normal);
  }
  if (u_outline == 1) position.xyz += normal * (u_outline_width * a_edge);
  vec4 world = u_model * position;
  if (u_ground_shadow == 1) {
    // Along the light down to the ground; what is below it stays there.
    world.xyz -= u_to_light * (max(world.y - u_ground, 0.0) / u_to_light.y);
    world.y = u_ground;
  }
  vec3 world_normal = normalize(mat3(u_model) * normal);
  vec4 clip = u_view_projection * world;
  if (u_outline == 1 && u_outline_dot_width > 0.0) {
    vec2 dir = (u_view_projection * vec4(world_normal, 0.0)).xy;
    float len = length(dir);
    if (len > 1e-6) clip.xy += dir / len * (2.0 * u_outline_dot_width * a_edge / u_viewport) * clip.w;
  }
  gl_Position = clip;
  v_normal = world_normal;
  v_world = world.xyz;
  v_uv = uv;
  v_uv1 = uv1;
  v_view_normal = mat3(u_view) * world_normal;
  // Looked up a little off the surface, so that a face does not shadow
  // itself where the map's texels are coarser than its slope.
  v_light = u_light_view_projection * vec4(world.xyz + world_normal * (1.5 * u_shadow_texel), 1.0);
}
)";

// The modes leave early, in this order: dither test, flat ground shadow, flat outline, alpha test
// for casters, then full shading. The lit inside the branch without a toon ramp is a variable of
// its own; the specular term and the last darkening use the outer one. With a shadow alpha of 0.4,
// a pixel with lit 0 keeps 0.6 of its colour.
const char* kFragmentShader = R"(
in vec3 v_normal;
in vec3 v_world;
in vec2 v_uv;
in vec2 v_uv1;
in vec3 v_view_normal;
in vec4 v_light;
uniform sampler2D u_texture;
uniform sampler2D u_sphere;
uniform sampler2D u_toon;
uniform int u_sphere_mode;
uniform int u_has_toon;
uniform int u_outline;
uniform vec4 u_edge_color;
uniform vec4 u_diffuse;
uniform vec3 u_ambient;
uniform vec3 u_specular;
uniform float u_specular_power;
uniform vec4 u_texture_mul;
uniform vec4 u_texture_add;
uniform vec4 u_sphere_mul;
uniform vec4 u_sphere_add;
uniform vec4 u_toon_mul;
uniform vec4 u_toon_add;
uniform vec3 u_to_light;
uniform vec3 u_eye;
uniform vec2 u_keep;
uniform int u_ground_shadow;
uniform vec4 u_shadow_color;
uniform int u_caster;
uniform int u_receive;
uniform sampler2DShadow u_shadow_map;
out vec4 frag_color;

// How much of the shadow map's light reaches the pixel: 0 in shadow, 1 lit
// (and outside the map), four filtered taps for a soft edge.
float Lit() {
  vec3 c = v_light.xyz / v_light.w * 0.5 + 0.5;
  if (any(lessThan(c.xy, vec2(0.0))) || any(greaterThan(c.xy, vec2(1.0)))) return 1.0;
  vec2 t = 0.5 / vec2(textureSize(u_shadow_map, 0));
  return 0.25 * (texture(u_shadow_map, vec3(c.xy + vec2(-t.x, -t.y), c.z)) +
                 texture(u_shadow_map, vec3(c.xy + vec2(t.x, -t.y), c.z)) +
                 texture(u_shadow_map, vec3(c.xy + vec2(-t.x, t.y), c.z)) +
                 texture(u_shadow_map, vec3(c.xy + vec2(t.x, t.y), c.z)));
}

void main() {
  float d = Dither();
  if (d < u_keep.x || d >= u_keep.y) discard;
  if (u_ground_shadow == 1) {
    frag_color = u_shadow_color;
    return;
  }
  if (u_outline == 1) {
    frag_color = u_edge_color;
    return;
  }
  vec4 tex = clamp(texture(u_texture, v_uv) * u_texture_mul + u_texture_add, 0.0, 1.0);
  float alpha = u_diffuse.a * tex.a;
  if (u_caster == 1) {
    // Only the depth counts; see-through texels cast nothing.
    if (alpha < 0.5) discard;
    frag_color = vec4(0.0);
    return;
  }
  if (alpha < 0.004) discard;
  float lit = u_receive == 1 ? Lit() : 1.0;
  vec3 n = normalize(gl_FrontFacing ? v_normal : -v_normal);
  float lambert = dot(n, u_to_light);
  vec3 base = clamp(u_ambient + u_diffuse.rgb * 0.6, 0.0, 1.0);
  vec3 color = base * tex.rgb;
  float shaded = max(max(u_diffuse.r, u_diffuse.g), u_diffuse.b) > 0.001 ? 1.0 : 0.0;
  if (u_has_toon == 1) {
    // The ramp's top row is the lit side, its bottom the shadow; stay off
    // the edge rows so filtering never wraps to the other end.
    float half_texel = 0.5 / float(textureSize(u_toon, 0).y);
    float t = clamp(0.5 - lambert * 0.5, half_texel, 1.0 - half_texel);
    vec3 toon = clamp(texture(u_toon, vec2(0.5, t)) * u_toon_mul + u_toon_add, 0.0, 1.0).rgb;
    color *= mix(vec3(1.0), toon, shaded);
  } else {
    // Soft two-tone ramp: a narrow, smooth terminator, a light shadow side.
    float lit = smoothstep(-0.05, 0.3, lambert);
    color *= mix(vec3(1.0), vec3(0.80, 0.74, 0.78), (1.0 - lit) * shaded);
  }
  if (u_sphere_mode != 0) {
    vec2 suv = u_sphere_mode == 3 ? v_uv1 : vec2(v_view_normal.x * 0.5 + 0.5, 0.5 - v_view_normal.y * 0.5);
    vec3 s = clamp(texture(u_sphere, suv) * u_sphere_mul + u_sphere_add, 0.0, 1.0).rgb;
    color = u_sphere_mode == 2 ? color + s : color * s;
  }
  if (u_specular_power > 0.0) {
    vec3 h = normalize(u_to_light + normalize(u_eye - v_world));
    color += u_specular * pow(max(dot(n, h), 0.0), u_specular_power) * 0.6 * shaded * lit;
  }
  // As dark as a shadow on the ground, over whatever shading is there.
  color *= 1.0 - u_shadow_color.a * (1.0 - lit);
  frag_color = vec4(clamp(color, 0.0, 1.0), alpha);
}
)";

}  // namespace

// One linked variant of the shaders with the places of its uniforms. Both variants share this
// type, so the draw code need not care which it was given: a uniform the variant lacks has
// location -1, and GL ignores values set there.
struct ModelProgram {
  GLuint id = 0;
  int uniform_bones = 0;  // 0: bones from the texture
  GLint u_model, u_view_projection, u_view, u_outline, u_outline_width, u_outline_dot_width,
      u_viewport, u_edge_color, u_diffuse, u_ambient, u_specular, u_specular_power, u_to_light,
      u_eye, u_sphere_mode, u_texture, u_sphere, u_bone_texture, u_bones, u_keep,
      u_ground_shadow, u_ground, u_shadow_color, u_caster, u_receive, u_shadow_map,
      u_light_view_projection, u_shadow_texel;
  GLint u_morphs, u_morph_texture, u_toon, u_has_toon, u_texture_mul, u_texture_add, u_sphere_mul,
      u_sphere_add, u_toon_mul, u_toon_add;
};

namespace {

using Program = ModelProgram;

// GL objects used by all models of one context. Prepare replaces the whole struct when another
// context is current, so its names must not be kept elsewhere.
struct Shared {
  void* context = nullptr;
  Program uniform_bones;  // id 0 when the driver has too few uniforms
  Program texture_bones;
  // Texture-path bone matrices go through a ring of textures: rewriting a
  // texture that an earlier draw of this frame still reads would make the
  // driver wait.
  static constexpr int kBoneTextures = 64;
  GLuint bone_textures[kBoneTextures] = {};
  // The size each ring texture was last given, 0 before its first use. UploadBones compares it to
  // decide between new storage and overwriting in place.
  int bone_rows[kBoneTextures] = {};
  int bone_widths[kBoneTextures] = {};
  int next_bone_texture = 0;
  GLuint white = 0;
  std::vector<float> bone_scratch;
};

// Builds one variant from the common shader text. The #version line must stand first in the
// source, so it is added here with the define that picks the bone path: 0 selects the texture, a
// larger number sizes the uniform array. On failure p.id is 0 and the locations stay unset.
bool Compile(Program& p, int uniform_bones) {
  const std::string vertex = "#version 330 core\n#define UNIFORM_BONES " + std::to_string(uniform_bones) +
                             "\n" + kVertexShader;
  const std::string fragment = std::string("#version 330 core\n") + gl::kDitherFunction + kFragmentShader;
  std::string error;
  p.id = gl::CompileProgram(vertex.c_str(), fragment.c_str(), &error);
  if (!p.id) {
    Logger::Error("model shader: %s", error);
    return false;
  }
  p.uniform_bones = uniform_bones;
  auto at = [&](const char* name) { return glGetUniformLocation(p.id, name); };
  p.u_model = at("u_model");
  p.u_view_projection = at("u_view_projection");
  p.u_view = at("u_view");
  p.u_outline = at("u_outline");
  p.u_outline_width = at("u_outline_width");
  p.u_outline_dot_width = at("u_outline_dot_width");
  p.u_viewport = at("u_viewport");
  p.u_edge_color = at("u_edge_color");
  p.u_diffuse = at("u_diffuse");
  p.u_ambient = at("u_ambient");
  p.u_specular = at("u_specular");
  p.u_specular_power = at("u_specular_power");
  p.u_to_light = at("u_to_light");
  p.u_eye = at("u_eye");
  p.u_sphere_mode = at("u_sphere_mode");
  p.u_texture = at("u_texture");
  p.u_sphere = at("u_sphere");
  p.u_bone_texture = at("u_bone_texture");
  p.u_bones = at("u_bones");
  p.u_keep = at("u_keep");
  p.u_morphs = at("u_morphs");
  p.u_morph_texture = at("u_morph_texture");
  p.u_toon = at("u_toon");
  p.u_has_toon = at("u_has_toon");
  p.u_texture_mul = at("u_texture_mul");
  p.u_texture_add = at("u_texture_add");
  p.u_sphere_mul = at("u_sphere_mul");
  p.u_sphere_add = at("u_sphere_add");
  p.u_toon_mul = at("u_toon_mul");
  p.u_toon_add = at("u_toon_add");
  p.u_ground_shadow = at("u_ground_shadow");
  p.u_ground = at("u_ground");
  p.u_shadow_color = at("u_shadow_color");
  p.u_caster = at("u_caster");
  p.u_receive = at("u_receive");
  p.u_shadow_map = at("u_shadow_map");
  p.u_light_view_projection = at("u_light_view_projection");
  p.u_shadow_texel = at("u_shadow_texel");
  return true;
}

Shared& S() {
  static Shared s;
  return s;
}

// The program and helper textures of the current context; false when there
// is none or the shaders failed.
bool Prepare() {
  void* context = SDL_GL_GetCurrentContext();
  if (!context) return false;
  Shared& s = S();
  if (s.context == context) return s.texture_bones.id != 0;
  // A new context: names of the old one are gone with it.
  s = Shared{};
  // Recorded before compiling, so a failure is remembered too: later calls in this context find id
  // 0 and return false without compiling again.
  s.context = context;
  if (!Compile(s.texture_bones, 0)) return false;
  // Room for the matrices beside the other uniforms (about 60 components).
  GLint components = 0;
  glGetIntegerv(GL_MAX_VERTEX_UNIFORM_COMPONENTS, &components);
  // 128 components are held back for the other uniforms, and a mat4 takes 16. With 1024 components
  // that leaves (1024 - 128) / 16 = 56 matrices; with 4096 it would be 248, cut to 128.
  const int fit = std::min(128, (components - 128) / 16);
  if (fit >= 32) Compile(s.uniform_bones, fit);
  const unsigned char white[4] = {255, 255, 255, 255};
  glGenTextures(1, &s.white);
  glBindTexture(GL_TEXTURE_2D, s.white);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, white);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glGenTextures(Shared::kBoneTextures, s.bone_textures);
  for (GLuint t : s.bone_textures) {
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  return gl::CheckError("model renderer set-up");
}

// Uploads the bone matrices: up to 256 matrices (1024 texels) per row.
void UploadBones(const std::vector<glm::mat4>& bones) {
  Shared& s = S();
  const size_t count = std::max<size_t>(1, bones.size());
  // 300 bones give (300 + 255) / 256 = 2 rows of 256 * 4 = 1024 texels; 40 bones give one row of
  // 160.
  const int rows = static_cast<int>((count + 255) / 256);
  const int width = static_cast<int>(std::min<size_t>(count, 256) * 4);
  s.bone_scratch.resize(static_cast<size_t>(rows) * width * 4);
  for (size_t i = 0; i < count; ++i) {
    const glm::mat4 m = i < bones.size() ? bones[i] : glm::mat4(1.0f);
    // Counted in floats, four to a texel. Bone 300 lands at (1 * 1024 + 44 * 4) * 4 = 4800, texel
    // 176 of row 1, where Bone() in the vertex shader looks. The 256 bones per row are written in
    // both places and must change together.
    const size_t at = ((i / 256) * width + (i % 256) * 4) * 4;
    std::copy(glm::value_ptr(m), glm::value_ptr(m) + 16, s.bone_scratch.begin() + at);
  }
  const int slot = s.next_bone_texture;
  s.next_bone_texture = (slot + 1) % Shared::kBoneTextures;
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, s.bone_textures[slot]);
  if (rows != s.bone_rows[slot] || width != s.bone_widths[slot]) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, width, rows, 0, GL_RGBA, GL_FLOAT, s.bone_scratch.data());
    s.bone_rows[slot] = rows;
    s.bone_widths[slot] = width;
  } else {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, rows, GL_RGBA, GL_FLOAT, s.bone_scratch.data());
  }
}

// The layout of the vertex buffer: 30 four-byte values, 120 bytes without padding. The attribute
// pointers in Upload and the locations in the vertex shader follow it, so the three must change
// together.
struct GpuVertex {
  float position[3];
  float normal[3];
  float uv[2];
  int32_t bones[4];
  float weights[4];
  float edge;
  float uv1[2];
  int32_t morph;      // the morph slot, -1 when no morph moves the vertex
  float sdef_c[4];    // w 1 for an SDEF vertex
  float sdef_r0[3];   // the reference points as the skinning uses them
  float sdef_r1[3];
};

// SDEF: the centre and the two points the bones carry, made so that at rest
// the vertex stays where it is (see the vertex shader).
void SetSdef(const Vertex& v, GpuVertex& g) {
  // The weights must be final by now, since they are baked into the points. In one dimension with
  // centre 0, points 2 and -2 and weights 0.75 and 0.25: rw is 1, r0 and r1 are 1 and -3, and the
  // stored points 0.5 and -1.5. Weighted, 0.375 - 0.375 = 0, the centre, so with both bones at
  // identity the shader adds back just what it subtracted.
  const float w0 = g.weights[0], w1 = g.weights[1];
  const glm::vec3 rw = v.sdef_r0 * w0 + v.sdef_r1 * w1;
  const glm::vec3 r0 = v.sdef_c + v.sdef_r0 - rw;
  const glm::vec3 r1 = v.sdef_c + v.sdef_r1 - rw;
  const glm::vec3 cr0 = (v.sdef_c + r0) * 0.5f;
  const glm::vec3 cr1 = (v.sdef_c + r1) * 0.5f;
  g.sdef_c[0] = v.sdef_c.x;
  g.sdef_c[1] = v.sdef_c.y;
  g.sdef_c[2] = v.sdef_c.z;
  // The shader takes the SDEF path on this alone; other vertices keep the 0 they were created
  // with.
  g.sdef_c[3] = 1.0f;
  std::copy(&cr0.x, &cr0.x + 3, g.sdef_r0);
  std::copy(&cr1.x, &cr1.x + 3, g.sdef_r1);
}

// Material uniforms from the material, or from its morphed look.
void SetMaterialUniforms(const Program& program, const MaterialLook& look) {
  // Written to the program in use. Casters need these as well as faces, because diffuse,
  // texture_mul and texture_add decide the alpha that casts.
  glUniform4fv(program.u_diffuse, 1, glm::value_ptr(look.diffuse));
  glUniform3fv(program.u_ambient, 1, glm::value_ptr(look.ambient));
  glUniform3fv(program.u_specular, 1, glm::value_ptr(look.specular));
  glUniform1f(program.u_specular_power, look.specular_power);
  glUniform4fv(program.u_texture_mul, 1, glm::value_ptr(look.texture_mul));
  glUniform4fv(program.u_texture_add, 1, glm::value_ptr(look.texture_add));
  glUniform4fv(program.u_sphere_mul, 1, glm::value_ptr(look.sphere_mul));
  glUniform4fv(program.u_sphere_add, 1, glm::value_ptr(look.sphere_add));
  glUniform4fv(program.u_toon_mul, 1, glm::value_ptr(look.toon_mul));
  glUniform4fv(program.u_toon_add, 1, glm::value_ptr(look.toon_add));
}

}  // namespace

GpuMorphs::~GpuMorphs() {
  if (context_ && context_ == SDL_GL_GetCurrentContext() && texture_) glDeleteTextures(1, &texture_);
}

// Uploads the vertex and UV offsets only when the context or the morphs' revision has changed. A
// result of 0 means nothing to apply; as morph_texture it makes Draw switch the fetch off.
GLuint GpuMorphs::Texture(const MorphState& morphs) {
  if (!morphs.HasVertexOffsets()) return 0;
  void* context = SDL_GL_GetCurrentContext();
  if (!context) return 0;
  if (context != context_) {  // the old context's texture died with it
    context_ = context;
    texture_ = 0;
    // Stands for no upload yet, so it must not be a revision that MorphState hands out. With the
    // zero size below, it makes this same call fill the new texture.
    revision_ = ~uint64_t{0};
    width_ = rows_ = 0;
  }
  if (!texture_) {
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }
  if (revision_ == morphs.VertexRevision()) return texture_;
  revision_ = morphs.VertexRevision();
  // 512 slots (1024 texels) per row, as the vertex shader reads them.
  const std::vector<glm::vec4>& texels = morphs.VertexOffsets();
  // A slot is two texels: the position offset, then the offsets of both UV sets. 700 slots make
  // (700 + 511) / 512 = 2 rows of 1024 texels.
  const size_t slots = texels.size() / 2;
  const int rows = static_cast<int>((slots + 511) / 512);
  const int width = static_cast<int>(std::min<size_t>(slots, 512) * 2);
  std::vector<glm::vec4> padded;
  const glm::vec4* pixels = texels.data();
  // GL reads full rows, so a part-filled last row would take it past the end of the vector. For
  // 700 slots, 1400 texels are padded to 2048; up to 512 slots fit their single row exactly.
  if (static_cast<size_t>(rows) * width > texels.size()) {
    padded = texels;
    padded.resize(static_cast<size_t>(rows) * width, glm::vec4(0.0f));
    pixels = padded.data();
  }
  glActiveTexture(GL_TEXTURE3);
  glBindTexture(GL_TEXTURE_2D, texture_);
  if (rows != rows_ || width != width_) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, width, rows, 0, GL_RGBA, GL_FLOAT, pixels);
    rows_ = rows;
    width_ = width;
  } else {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, rows, GL_RGBA, GL_FLOAT, pixels);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture_;
}

GpuModel::~GpuModel() { Release(); }

// Leaves the object empty whether or not the names could be deleted, so a second call finds
// nothing to do and the next Draw uploads again.
void GpuModel::Release() {
  // Only delete names that belong to the context that is current now.
  if (context_ && context_ == SDL_GL_GetCurrentContext()) {
    if (vao_) glDeleteVertexArrays(1, &vao_);
    if (vbo_) glDeleteBuffers(1, &vbo_);
    if (ebo_) glDeleteBuffers(1, &ebo_);
    for (GLuint t : textures_)
      if (t) glDeleteTextures(1, &t);
  }
  context_ = nullptr;
  vao_ = vbo_ = ebo_ = 0;
  textures_.clear();
  simplified_counts_.clear();
  parts_.clear();
}

// Builds what the draws read: a vertex buffer, an index buffer with the simplified faces behind
// the file's, and a texture per usable image. A context must be current. Draw must later get the
// same data, because material ranges and texture indices are read from it on each draw.
bool GpuModel::Upload(const ModelData& data, const std::vector<TexturePixels>& textures,
                      const SimplifiedMesh* simplified) {
  Release();
  const MorphTable morph_table(data);
  const std::vector<int32_t>& morph_slots = morph_table.Slots();
  context_ = SDL_GL_GetCurrentContext();
  const int bone_count = static_cast<int>(data.bones.size());
  std::vector<GpuVertex> vertices(data.vertices.size(), GpuVertex{});
  for (size_t i = 0; i < data.vertices.size(); ++i) {
    const Vertex& v = data.vertices[i];
    GpuVertex& g = vertices[i];
    std::copy(&v.position.x, &v.position.x + 3, g.position);
    std::copy(&v.normal.x, &v.normal.x + 3, g.normal);
    std::copy(&v.uv.x, &v.uv.x + 2, g.uv);
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) {
      // An index outside the skeleton becomes bone 0 without weight. The index matters even then,
      // because the shader reads the first bone whatever its weight.
      const bool valid = v.bones[k] >= 0 && v.bones[k] < bone_count;
      g.bones[k] = valid ? v.bones[k] : 0;
      g.weights[k] = valid ? v.weights[k] : 0.0f;
      sum += g.weights[k];
    }
    // With no weight left, the blended matrix would be all zeros and the vertex would collapse.
    // One tied only to bone -1, for example, gets weight 1 on bone 0.
    if (bone_count == 0 || sum <= 0.0f) {
      // No usable weights: the vertex stays where the file puts it.
      g.bones[0] = 0;
      g.weights[0] = 1.0f;
      g.weights[1] = g.weights[2] = g.weights[3] = 0.0f;
    }
    g.edge = v.edge_scale;
    g.uv1[0] = v.uv1.x;
    g.uv1[1] = v.uv1.y;
    g.morph = i < morph_slots.size() ? morph_slots[i] : -1;
    // Comes after the weights are settled. The shader blends only the first two bones here, and
    // with both at zero it would normalise a zero quaternion.
    if (v.sdef && bone_count > 0 && g.weights[0] + g.weights[1] > 0.0f) SetSdef(v, g);
  }
  glGenVertexArrays(1, &vao_);
  glGenBuffers(1, &vbo_);
  glGenBuffers(1, &ebo_);
  // Bound before the rest, because the vertex array records the index buffer binding and each
  // attribute's buffer as they are set below.
  glBindVertexArray(vao_);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_);
  glBufferData(GL_ARRAY_BUFFER, vertices.size() * sizeof(GpuVertex), vertices.data(), GL_STATIC_DRAW);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo_);
  // A copy, as simplified faces are appended and data stays untouched. SplitParts has to run
  // before the upload, so that its part ranges and the buffer agree on the order of the indices.
  std::vector<uint32_t> indices = data.indices;
  parts_ = SplitParts(data, indices);
  simplified_first_ = indices.size();
  // EachMaterial looks up one count per material, so a list of another length is left out;
  // simplified_counts_ then stays empty and the full mesh is drawn at each level.
  if (simplified && simplified->material_counts.size() == data.materials.size()) {
    indices.insert(indices.end(), simplified->indices.begin(), simplified->indices.end());
    simplified_counts_ = simplified->material_counts;
  }
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, indices.size() * sizeof(uint32_t), indices.data(), GL_STATIC_DRAW);
  const GLsizei stride = sizeof(GpuVertex);
  auto offset = [](size_t o) { return reinterpret_cast<const void*>(o); };
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, stride, offset(offsetof(GpuVertex, position)));
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, stride, offset(offsetof(GpuVertex, normal)));
  glEnableVertexAttribArray(2);
  glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, stride, offset(offsetof(GpuVertex, uv)));
  glEnableVertexAttribArray(3);
  glVertexAttribIPointer(3, 4, GL_INT, stride, offset(offsetof(GpuVertex, bones)));
  glEnableVertexAttribArray(4);
  glVertexAttribPointer(4, 4, GL_FLOAT, GL_FALSE, stride, offset(offsetof(GpuVertex, weights)));
  glEnableVertexAttribArray(5);
  glVertexAttribPointer(5, 1, GL_FLOAT, GL_FALSE, stride, offset(offsetof(GpuVertex, edge)));
  glEnableVertexAttribArray(6);
  glVertexAttribPointer(6, 2, GL_FLOAT, GL_FALSE, stride, offset(offsetof(GpuVertex, uv1)));
  glEnableVertexAttribArray(7);
  glVertexAttribIPointer(7, 1, GL_INT, stride, offset(offsetof(GpuVertex, morph)));
  glEnableVertexAttribArray(8);
  glVertexAttribPointer(8, 4, GL_FLOAT, GL_FALSE, stride, offset(offsetof(GpuVertex, sdef_c)));
  glEnableVertexAttribArray(9);
  glVertexAttribPointer(9, 3, GL_FLOAT, GL_FALSE, stride, offset(offsetof(GpuVertex, sdef_r0)));
  glEnableVertexAttribArray(10);
  glVertexAttribPointer(10, 3, GL_FLOAT, GL_FALSE, stride, offset(offsetof(GpuVertex, sdef_r1)));
  glBindVertexArray(0);

  has_alpha_ = false;
  // Same order as the input list, so a material's texture index works unchanged; a skipped image
  // leaves 0.
  textures_.assign(textures.size(), 0);
  for (size_t i = 0; i < textures.size(); ++i) {
    const TexturePixels& t = textures[i];
    // GL would read width * height * 4 bytes, so a shorter buffer is skipped. The product is taken
    // in size_t because 32768 * 32768 * 4 overflows an int.
    if (t.width <= 0 || t.height <= 0 ||
        t.rgba.size() < static_cast<size_t>(t.width) * t.height * 4)
      continue;
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, t.width, t.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 t.rgba.data());
    glGenerateMipmap(GL_TEXTURE_2D);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // UVs outside 0 to 1 tile. Toon ramps get this mode too, which is why the fragment shader
    // keeps its lookup half a texel from the ends.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    textures_[i] = name;
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  return gl::CheckError("model upload");
}

// Sets the state and uniforms common to the three kinds of drawing, hands over to one helper, then
// resets the state. Returns false without drawing if there is no context, the shaders failed or a
// needed upload failed.
bool GpuModel::Draw(const ModelData& data, const std::vector<TexturePixels>& textures,
                    const ModelDrawParams& p) {
  if (!Prepare()) return false;
  // Also true after Release, which clears context_, so the model is uploaded on demand.
  // p.simplified is read only here; a different one passed later has no effect until the next
  // upload.
  if (context_ != SDL_GL_GetCurrentContext()) {
    context_ = nullptr;  // the old context's names died with it
    vao_ = vbo_ = ebo_ = 0;
    textures_.clear();
    if (!Upload(data, textures, p.simplified)) return false;
  }
  Shared& s = S();
  static const std::vector<glm::mat4> kIdentity{glm::mat4(1.0f)};
  const std::vector<glm::mat4>& bones = p.skinning && !p.skinning->empty() ? *p.skinning : kIdentity;
  const bool by_uniform = s.uniform_bones.id && bones.size() <= static_cast<size_t>(s.uniform_bones.uniform_bones);
  const Program& program = by_uniform ? s.uniform_bones : s.texture_bones;
  glUseProgram(program.id);
  if (by_uniform) {
    glUniformMatrix4fv(program.u_bones, static_cast<GLsizei>(bones.size()), GL_FALSE,
                       glm::value_ptr(bones[0]));
  } else {
    UploadBones(bones);
    glUniform1i(program.u_bone_texture, 2);
  }
  glBindVertexArray(vao_);
  glViewport(p.viewport_x, p.viewport_y, p.viewport_width, p.viewport_height);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glDepthMask(GL_TRUE);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  // Alpha has factors of its own so that coverage adds up in the target: 0.5 over 0.5 gives 0.5 +
  // 0.5 * 0.5 = 0.75, where the colour factors would give 0.25 + 0.25 = 0.5.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  // Decides which side culling removes and what gl_FrontFacing says, by which the fragment shader
  // turns normals.
  glFrontFace(GL_CW);

  const glm::mat4 view_projection = p.projection * p.view;
  glUniformMatrix4fv(program.u_model, 1, GL_FALSE, glm::value_ptr(p.model_matrix));
  glUniformMatrix4fv(program.u_view_projection, 1, GL_FALSE, glm::value_ptr(view_projection));
  glUniformMatrix4fv(program.u_view, 1, GL_FALSE, glm::value_ptr(p.view));
  glUniform2f(program.u_viewport, static_cast<float>(p.viewport_width), static_cast<float>(p.viewport_height));
  // The light comes from the upper front left, as the original kit's default.
  const glm::vec3 to_light = glm::normalize(glm::vec3(-1.0f, 1.0f, -1.0f));
  glUniform3fv(program.u_to_light, 1, glm::value_ptr(to_light));
  glUniform3fv(program.u_eye, 1, glm::value_ptr(p.eye));
  // Texture units: 0 material, 1 sphere map, 2 bones, 3 morph offsets, 4 toon ramp, 5 shadow map.
  // Samplers of different types may not share a unit in a draw, so the shadow map's is set even
  // when nothing receives shadows.
  glUniform1i(program.u_texture, 0);
  glUniform1i(program.u_sphere, 1);
  // A pixel stays if its dither value is at least keep_from and below keep_to, so adjoining ranges
  // such as 0 to 0.3 and 0.3 to 1 share no value.
  glUniform2f(program.u_keep, p.keep_from, p.keep_to);
  glUniform1i(program.u_morph_texture, 3);
  glUniform1i(program.u_toon, 4);
  glUniform1i(program.u_morphs, p.morph_texture ? 1 : 0);
  glActiveTexture(GL_TEXTURE3);
  glBindTexture(GL_TEXTURE_2D, p.morph_texture);
  glUniform1i(program.u_ground_shadow, p.ground_shadow ? 1 : 0);
  glUniform1i(program.u_caster, p.shadow_caster ? 1 : 0);
  // Uniform values last in the program from draw to draw, so this is cleared here; DrawFaces sets
  // it again for materials that receive.
  glUniform1i(program.u_receive, 0);
  glUniform1i(program.u_shadow_map, 5);
  glUniformMatrix4fv(program.u_light_view_projection, 1, GL_FALSE, glm::value_ptr(p.light_view_projection));
  glUniform1f(program.u_shadow_texel, p.shadow_map ? p.shadow_texel : 0.0f);
  glUniform4fv(program.u_shadow_color, 1, glm::value_ptr(p.shadow_color));
  glActiveTexture(GL_TEXTURE5);
  // While casters are drawn the shadow map may itself be the target, and sampling a texture that
  // is being rendered to is undefined.
  glBindTexture(GL_TEXTURE_2D, p.shadow_caster ? 0 : p.shadow_map);
  if (p.ground_shadow) {
    DrawGroundShadow(program, data, p);
  } else if (p.shadow_caster) {
    DrawCasters(program, data, p);
  } else {
    DrawFaces(program, data, p);
  }

  // Leave the state the 2D half starts from.
  glBindVertexArray(0);
  glUseProgram(0);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  glFrontFace(GL_CCW);
  // Counts down so that unit 0 is the active one afterwards.
  for (int unit : {5, 4, 3, 2, 1, 0}) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  return true;
}

namespace {

// Calls f(material, first index, index count) for each material's faces:
// the file's, or the simplified ones stored after them.
template <class F>
void EachMaterial(const ModelData& data, const std::vector<uint32_t>* simplified_counts, size_t simplified_first,
                  F f) {
  const size_t index_total = data.indices.size();
  size_t first = simplified_counts ? simplified_first : 0;
  for (size_t m = 0; m < data.materials.size(); ++m) {
    // Materials own consecutive runs, so first is a running sum. The file's counts are cut to the
    // indices there are: with 300 indices and counts 240, 90 and 30, the runs are 240, 60 and
    // none. By then first is 330, and the inner min keeps the unsigned subtraction from wrapping.
    const size_t start = first;
    const size_t count = simplified_counts ? (*simplified_counts)[m]
                                           : std::min<size_t>(data.materials[m].index_count,
                                                              index_total - std::min(first, index_total));
    first += simplified_counts ? (*simplified_counts)[m] : data.materials[m].index_count;
    if (count > 0) f(m, start, count);
  }
}

// Needs the model's vertex array bound, which supplies the index buffer. GL wants a byte offset,
// so index 240 becomes 960.
void DrawRange(size_t start, size_t count) {
  glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(count), GL_UNSIGNED_INT,
                 reinterpret_cast<const void*>(start * sizeof(uint32_t)));
}

}  // namespace

// Points towards the light, more steeply than the shading light: a point 1 above the ground has
// its shadow 0.3 further along x and z. The y part must stay above zero, because the vertex shader
// divides by it.
glm::vec3 ShadowLight() { return glm::normalize(glm::vec3(-0.3f, 1.0f, -0.3f)); }

// Paints the model flattened onto the plane y = p.ground in the shadow colour. It replaces the
// light direction that Draw has set, and uses the simplified faces at any level if there are some.
void GpuModel::DrawGroundShadow(const ModelProgram& program, const ModelData& data, const ModelDrawParams& p) {
  const glm::vec3 down_from = ShadowLight();
  glUniform3fv(program.u_to_light, 1, glm::value_ptr(down_from));
  glUniform1f(program.u_ground, p.ground);
  glDisable(GL_CULL_FACE);
  // Tested against depth but not written, so the shadow does not hide what is drawn later at the
  // same height.
  glDepthMask(GL_FALSE);
  glEnable(GL_POLYGON_OFFSET_FILL);
  glPolygonOffset(-2.0f, -2.0f);  // on the ground, not in it
  glEnable(GL_STENCIL_TEST);
  // Each pixel is painted once: the first face finds 0 and raises it to 1, and later faces fail.
  // Otherwise a shadow of alpha 0.3 would reach 1 - 0.7 * 0.7 = 0.51 where two faces overlap. The
  // stencil is not cleared here; it must be 0 where a shadow should appear.
  glStencilFunc(GL_EQUAL, 0, 0xFF);
  glStencilOp(GL_KEEP, GL_KEEP, GL_INCR);
  // The simplified faces cast the same shadow at a quarter of the cost.
  const std::vector<uint32_t>* simple = simplified_counts_.empty() ? nullptr : &simplified_counts_;
  EachMaterial(data, simple, simplified_first_, [&](size_t m, size_t start, size_t count) {
    if (data.materials[m].ground_shadow) DrawRange(start, count);
  });
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_POLYGON_OFFSET_FILL);
  glDepthMask(GL_TRUE);
}

// Writes depth only, so p.view and p.projection must be the light's for this call. The fragment
// shader still has work to do, as it discards see-through texels.
void GpuModel::DrawCasters(const ModelProgram& program, const ModelData& data, const ModelDrawParams& p) {
  Shared& s = S();
  // The outline pass of an earlier draw leaves this at 1, which would swell the mesh and end the
  // fragment shader before its alpha test.
  glUniform1i(program.u_outline, 0);
  // Both sides: a thin part seen edge-on from the light still casts.
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  glEnable(GL_POLYGON_OFFSET_FILL);
  glPolygonOffset(1.5f, 4.0f);  // behind the faces that receive it
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  const std::vector<uint32_t>* simple = p.level == 1 && !simplified_counts_.empty() ? &simplified_counts_ : nullptr;
  EachMaterial(data, simple, simplified_first_, [&](size_t m, size_t start, size_t count) {
    const Material& mat = data.materials[m];
    const MaterialLook look = p.looks && m < p.looks->size() ? (*p.looks)[m] : LookOf(mat);
    // Uses the morphed alpha, so a material faded out by a morph casts nothing. The shader is
    // stricter and tests the product with the texture: 0.9 * 0.6 = 0.54 casts, 0.9 * 0.5 = 0.45
    // does not.
    if (!mat.cast_shadow || look.diffuse.a < 0.004f) return;
    SetMaterialUniforms(program, look);
    glActiveTexture(GL_TEXTURE0);
    const bool has_texture = mat.texture >= 0 && static_cast<size_t>(mat.texture) < textures_.size() &&
                             textures_[mat.texture];
    glBindTexture(GL_TEXTURE_2D, has_texture ? textures_[mat.texture] : s.white);
    DrawRange(start, count);
  });
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDisable(GL_POLYGON_OFFSET_FILL);
}

// Draws the filled faces first and the outlines in a second pass. Within a pass materials keep the
// file's order, which shows in the result: a see-through material blends only over what was drawn
// before it.
void GpuModel::DrawFaces(const ModelProgram& program, const ModelData& data, const ModelDrawParams& p) {
  Shared& s = S();

  auto texture_of = [&](int32_t index) -> GLuint {
    if (index < 0 || static_cast<size_t>(index) >= textures_.size() || !textures_[index]) return 0;
    return textures_[index];
  };
  const std::vector<uint32_t>* simple = p.level == 1 && !simplified_counts_.empty() ? &simplified_counts_ : nullptr;
  // A still model (a stage) is culled by parts; neighbouring parts in view
  // go in one draw.
  const bool cull = p.cull_parts && !simple && parts_.size() == data.materials.size();
  const Frustum frustum(p.projection * p.view);
  // The longest axis of the model matrix, so the sphere still encloses the part under uneven
  // scaling: perpendicular axes of 1, 2 and 1 turn a radius of 3 into 6.
  const float scale = std::max({glm::length(glm::vec3(p.model_matrix[0])), glm::length(glm::vec3(p.model_matrix[1])),
                                glm::length(glm::vec3(p.model_matrix[2]))});
  // Bone matrices play no part in this test, so cull_parts fits only a model whose pose does not
  // move its vertices.
  auto draw = [&](size_t m, size_t start, size_t count) {
    if (!cull || parts_[m].empty()) return DrawRange(start, count);
    size_t run_first = 0, run_count = 0;
    for (const MeshPart& part : parts_[m]) {
      const glm::vec3 centre(p.model_matrix * glm::vec4(part.bounds.centre, 1.0f));
      if (!frustum.Touches(centre, part.bounds.radius * scale)) continue;
      // A part that follows on directly extends the run. With parts 0-299, 300-449, 450-599 and
      // 600-899 and the third out of view, two calls go out: 450 indices from 0 and 300 from 600.
      if (run_count > 0 && run_first + run_count == part.first) {
        run_count += part.count;
        continue;
      }
      if (run_count > 0) DrawRange(run_first, run_count);
      run_first = part.first;
      run_count = part.count;
    }
    if (run_count > 0) DrawRange(run_first, run_count);
  };
  // Simplified faces get no outline. The hull comes second, so where the model's own faces are
  // nearer the depth test rejects it.
  for (int pass = 0; pass < (p.outline && !simple ? 2 : 1); ++pass) {
    const bool outline = pass == 1;
    glUniform1i(program.u_outline, outline ? 1 : 0);
    EachMaterial(data, simple, simplified_first_, [&](size_t m, size_t start, size_t count) {
      const Material& mat = data.materials[m];
      const MaterialLook look = p.looks && m < p.looks->size() ? (*p.looks)[m] : LookOf(mat);
      if (outline) {
        // Edge morphs scale the instance's widths by the morphed edge size.
        const float scale = mat.edge_size > 0.0f ? look.edge_size / mat.edge_size : 1.0f;
        // With a file edge size of 1 morphed to 0.5, a width of 0.02 becomes 0.01. An edge size of
        // 0 keeps the scale at 1 and avoids the division.
        const float width =
            (p.outline_width && m < p.outline_width->size() ? (*p.outline_width)[m] : 0.0f) * scale;
        const float dots =
            (p.outline_dot_width && m < p.outline_dot_width->size() ? (*p.outline_dot_width)[m] : 0.0f) * scale;
        // A see-through material gets no outline, since the hull behind would show through it.
        if (!mat.draw_edge || (width <= 0.0f && dots <= 0.0f) || look.diffuse.a < 0.999f ||
            look.edge_color.a <= 0.0f)
          return;
        glEnable(GL_CULL_FACE);
        // Only the far side of the swollen mesh is drawn, so it shows as a rim around the
        // silhouette and does not cover the faces.
        glCullFace(GL_FRONT);
        glUniform1f(program.u_outline_width, width);
        // In pixels: clip space spans 2, so the shader turns 2 dots in a width of 800 into 2 * 2 /
        // 800 = 0.005. The other width is in model units and scales with the model.
        glUniform1f(program.u_outline_dot_width, dots);
        glUniform4fv(program.u_edge_color, 1, glm::value_ptr(look.edge_color));
      } else {
        if (mat.double_sided) {
          glDisable(GL_CULL_FACE);
        } else {
          glEnable(GL_CULL_FACE);
          glCullFace(GL_BACK);
        }
        if (look.diffuse.a < 0.004f) return;  // a morph made it vanish
        SetMaterialUniforms(program, look);
        glUniform1i(program.u_receive, p.shadow_map && mat.receive_shadow ? 1 : 0);
        glActiveTexture(GL_TEXTURE0);
        GLuint tex = texture_of(mat.texture);
        glBindTexture(GL_TEXTURE_2D, tex ? tex : s.white);
        GLuint sphere = texture_of(mat.sphere_texture);
        // Without a sphere texture the mode must be 0: in mode 2 the white texel would be added
        // and wash the colour out.
        const int mode = sphere ? mat.sphere_mode : 0;
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, sphere ? sphere : s.white);
        glUniform1i(program.u_sphere_mode, mode);
        // A shared toon takes the place of the material's own. Both are looked up in textures_, so
        // the list given to Upload must hold shared ramps where SharedToonTexture says.
        const GLuint toon = mat.shared_toon >= 0
                                ? texture_of(static_cast<int32_t>(SharedToonTexture(data, mat.shared_toon)))
                                : texture_of(mat.toon_texture);
        glActiveTexture(GL_TEXTURE4);
        glBindTexture(GL_TEXTURE_2D, toon ? toon : s.white);
        // At 0 the shader falls back to its built-in two-tone ramp.
        glUniform1i(program.u_has_toon, toon ? 1 : 0);
      }
      draw(m, start, count);
    });
  }
}

}  // namespace kit
