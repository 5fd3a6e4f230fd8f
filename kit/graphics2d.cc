// Batched 2D drawing (see graphics2d.h).
// Quads go into one vertex array until the texture, the GL blend function,
// the inversion, the brightness or the clip changes, or until Flush2D. The
// blend parameter travels in the vertex alpha, so changing it alone does not
// break a batch.
#include "kit/graphics2d.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "kit/gl.h"
#include "kit/internal2d.h"
#include "kit/window.h"

namespace kit {
namespace {

// Uploaded byte for byte: Graphics2DOpen describes this layout to GL with sizeof and offsetof, so
// a new or retyped field needs its attribute pointer and shader input changed as well. Positions
// are in 2D units, u and v are fractions of the texture.
struct Vertex {
  float x, y, u, v;
  unsigned char rgba[4];
  float flags;  // 1: sample the texture, 2: ignore its alpha
};

// The caller's four modes come down to these three GL set-ups; kBlendInvert shares kAlpha and
// differs only in a shader uniform.
enum class GlBlend { kOff, kAlpha, kAdd };

// Everything that has to be the same for all vertices of one glDrawArrays call. A new field must
// be filled in Wanted, compared in Same and applied in Draw; left out of Same, it would let
// primitives with different settings share a draw.
struct Batch {
  GLuint texture = 0;
  GlBlend blend = GlBlend::kOff;
  bool invert = false;
  float bright[3] = {1, 1, 1};
  // Left, top, right, bottom in 2D units, already limited to the drawing area; Draw turns them
  // into pixels.
  int clip[4] = {0, 0, 0, 0};
};

// The queued vertices belong to `batch`, while the fields from blend_mode on describe the next
// primitive. The setters for blend, brightness and clip can therefore change the latter without
// drawing first; Prepare notices the difference later.
struct State {
  GLuint program = 0, vao = 0, vbo = 0, white = 0;
  GLint u_screen = -1, u_bright = -1, u_invert = -1, u_texture = -1;
  std::vector<Vertex> vertices;
  Batch batch;
  bool open = false;
  // Drawing state as set by the caller.
  int blend_mode = kBlendNone;
  int blend_param = 255;
  int bright[3] = {255, 255, 255};
  // While false, the clip follows the drawing area as it is at each primitive, not a stored
  // rectangle.
  bool clip_set = false;
  int clip[4] = {0, 0, 0, 0};
};

State& S() {
  static State state;
  return state;
}

// Read by text measuring on other threads.
std::atomic<double> scale_2d{1.0};

// Maps 2D units to clip space and turns y over, since GL's y points up. With u_screen at 800 x
// 600, (0, 0) becomes (-1, 1) and (400, 300) becomes (0, 0).
const char* kVertex = R"(#version 330 core
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_color;
layout(location = 3) in float a_flags;
uniform vec2 u_screen;
out vec2 v_uv;
out vec4 v_color;
flat out int v_flags;
void main() {
  gl_Position = vec4(a_pos.x / u_screen.x * 2.0 - 1.0, 1.0 - a_pos.y / u_screen.y * 2.0, 0.0, 1.0);
  v_uv = a_uv;
  v_color = a_color;
  v_flags = int(a_flags + 0.5);
}
)";

// Inversion comes before brightness, so a brightness of 0 gives black in the inverted mode too;
// the other way round it would give white.
const char* kFragment = R"(#version 330 core
in vec2 v_uv;
in vec4 v_color;
flat in int v_flags;
uniform sampler2D u_texture;
uniform vec3 u_bright;
uniform bool u_invert;
out vec4 o_color;
void main() {
  vec4 c = v_color;
  if ((v_flags & 1) != 0) {
    vec4 t = texture(u_texture, v_uv);
    if ((v_flags & 2) != 0) t.a = 1.0;
    c *= t;
  }
  if (u_invert) c.rgb = vec3(1.0) - c.rgb;
  c.rgb *= u_bright;
  o_color = c;
}
)";

// Each right or bottom edge is clamped with its left or top edge as the lower bound, so a reversed
// rectangle becomes empty instead of negative: x from 300 to 100 gives [300, 300).
void ClipArea(int out[4]) {
  State& s = S();
  int w, h;
  GetDrawSize(&w, &h);
  // In units, rounded up: the last partly covered pixel stays drawable.
  const double scale = Get2DScale();
  // 1000 pixels at scale 1.5 give 667 units here, where Get2DSize reports 666.
  w = static_cast<int>(std::ceil(w / scale));
  h = static_cast<int>(std::ceil(h / scale));
  if (s.clip_set) {
    out[0] = std::clamp(s.clip[0], 0, w);
    out[1] = std::clamp(s.clip[1], 0, h);
    out[2] = std::clamp(s.clip[2], out[0], w);
    out[3] = std::clamp(s.clip[3], out[1], h);
  } else {
    out[0] = 0, out[1] = 0, out[2] = w, out[3] = h;
  }
}

// The batch that the current drawing state and `texture` ask for.
Batch Wanted(GLuint texture, bool uses_alpha) {
  State& s = S();
  Batch b;
  b.texture = texture;
  switch (s.blend_mode) {
    case kBlendAlpha:
    case kBlendInvert:
      b.blend = GlBlend::kAlpha;
      break;
    case kBlendAdd:
      b.blend = GlBlend::kAdd;
      break;
    default:
      // `uses_alpha` counts only in kBlendNone: boxes and opaque images go out with blending off,
      // while a transparent image still needs it for its own alpha.
      b.blend = uses_alpha ? GlBlend::kAlpha : GlBlend::kOff;
      break;
  }
  b.invert = s.blend_mode == kBlendInvert;
  for (int i = 0; i < 3; ++i) b.bright[i] = s.bright[i] / 255.0f;
  ClipArea(b.clip);
  return b;
}

// Comparing the brightness floats exactly works because both sides are the same integers divided
// by 255.
bool Same(const Batch& a, const Batch& b) {
  return a.texture == b.texture && a.blend == b.blend && a.invert == b.invert &&
         std::equal(a.bright, a.bright + 3, b.bright) && std::equal(a.clip, a.clip + 4, b.clip);
}

void Draw() {
  State& s = S();
  // Leaves before any GL call, so flushing an empty queue does not disturb the GL state. Vertices
  // queued while the module is closed are dropped.
  if (s.vertices.empty() || !s.open) {
    s.vertices.clear();
    return;
  }
  const Batch& b = s.batch;
  int pixel_w, pixel_h;
  GetDrawSize(&pixel_w, &pixel_h);
  int fw = pixel_w, fh = pixel_h;
  if (SDL_Window* window = detail::Window()) SDL_GL_GetDrawableSize(window, &fw, &fh);
  // The drawing area in units; the shader maps it onto the whole drawable.
  const double scale = Get2DScale();
  const float w = static_cast<float>(pixel_w / scale), h = static_cast<float>(pixel_h / scale);
  // Drawable pixels per 2D unit. A drawing area of 800 x 600 at scale 1 in a 1600 x 1200 drawable
  // gives w = 800 and sx = 2, so the picture is stretched over the whole drawable.
  const float sx = fw / w, sy = fh / h;
  const auto pixel = [](float value, int limit) {
    return std::clamp(static_cast<GLint>(std::lround(value)), 0, limit);
  };
  const GLint left = pixel(b.clip[0] * sx, fw), right = pixel(b.clip[2] * sx, fw);
  // glScissor counts from the bottom, so top and bottom swap roles. With h = 600 and sy = 2, a
  // clip from y 100 to 200 becomes low = 800 and high = 1000.
  const GLint low = pixel((h - b.clip[3]) * sy, fh), high = pixel((h - b.clip[1]) * sy, fh);

  glUseProgram(s.program);
  glBindVertexArray(s.vao);
  glViewport(0, 0, fw, fh);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_STENCIL_TEST);
  glDepthMask(GL_FALSE);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glEnable(GL_SCISSOR_TEST);
  glScissor(left, low, std::max(0, right - left), std::max(0, high - low));
  switch (b.blend) {
    case GlBlend::kOff:
      glDisable(GL_BLEND);
      break;
    case GlBlend::kAlpha:
      glEnable(GL_BLEND);
      glBlendEquation(GL_FUNC_ADD);
      // Colour is weighted by the source alpha, but alpha itself uses GL_ONE, so the target's
      // alpha adds up as coverage instead of being multiplied by the source alpha twice.
      glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
      break;
    case GlBlend::kAdd:
      glEnable(GL_BLEND);
      glBlendEquation(GL_FUNC_ADD);
      // The target's alpha stays as it was. A source channel of 200 with parameter 128 adds about
      // 100.
      glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE, GL_ZERO, GL_ONE);
      break;
  }
  glUniform2f(s.u_screen, w, h);
  glUniform3f(s.u_bright, b.bright[0], b.bright[1], b.bright[2]);
  glUniform1i(s.u_invert, b.invert ? 1 : 0);
  glUniform1i(s.u_texture, 0);
  glActiveTexture(GL_TEXTURE0);
  // Solid primitives carry texture 0 and never use the sampled value; the white texel just keeps a
  // complete texture bound for the sampler.
  glBindTexture(GL_TEXTURE_2D, b.texture ? b.texture : s.white);
  glBindBuffer(GL_ARRAY_BUFFER, s.vbo);
  // Respecifying the whole store each time lets the driver hand out fresh memory instead of
  // waiting for an earlier batch still being drawn.
  glBufferData(GL_ARRAY_BUFFER, s.vertices.size() * sizeof(Vertex), s.vertices.data(),
               GL_STREAM_DRAW);
  glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(s.vertices.size()));
  glBindVertexArray(0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  // Depth writes must come back on, because glClear obeys the depth mask as well.
  glDepthMask(GL_TRUE);
  s.vertices.clear();
}

// Makes room for the next primitive in a batch that matches the state.
void Prepare(GLuint texture, bool uses_alpha, std::size_t vertex_count) {
  // Has to run before the primitive's Emit calls: Draw empties the queue, and the vertices must
  // land under the batch they were made for. The count keeps a primitive in one piece: with 59,997
  // vertices queued, a quad's 6 would pass 60,000, so the queue is drawn first.
  State& s = S();
  Batch wanted = Wanted(texture, uses_alpha);
  if (!s.vertices.empty() &&
      (!Same(wanted, s.batch) || s.vertices.size() + vertex_count > 60000))
    Draw();
  s.batch = wanted;
}

// The vertex colour: the drawing colour with the blend parameter as alpha.
void ColorBytes(unsigned color, unsigned char out[4]) {
  State& s = S();
  out[0] = (color >> 16) & 255;
  out[1] = (color >> 8) & 255;
  out[2] = color & 255;
  // In kBlendNone the alpha is fixed at 255, so a parameter given along with that mode has no
  // effect on what is drawn.
  out[3] = s.blend_mode == kBlendNone ? 255
                                      : static_cast<unsigned char>(std::clamp(s.blend_param, 0, 255));
}

void Emit(float x, float y, float u, float v, const unsigned char rgba[4], float flags) {
  Vertex vertex{x, y, u, v, {rgba[0], rgba[1], rgba[2], rgba[3]}, flags};
  S().vertices.push_back(vertex);
}

void SolidTriangle(float x1, float y1, float x2, float y2, float x3, float y3,
                   const unsigned char rgba[4]) {
  Emit(x1, y1, 0, 0, rgba, 0);
  Emit(x2, y2, 0, 0, rgba, 0);
  Emit(x3, y3, 0, 0, rgba, 0);
}

// The two triangles share the diagonal exactly, so GL's fill rule gives each pixel on it to one of
// them and a blended box shows no seam.
void SolidRect(float x1, float y1, float x2, float y2, const unsigned char rgba[4]) {
  SolidTriangle(x1, y1, x2, y1, x2, y2, rgba);
  SolidTriangle(x1, y1, x2, y2, x1, y2, rgba);
}

bool Drawable() { return S().open && detail::OnDrawingThread(); }

bool SolidUsesAlpha() { return S().blend_mode != kBlendNone; }

}  // namespace

unsigned MakeColor(int red, int green, int blue) {
  return (static_cast<unsigned>(std::clamp(red, 0, 255)) << 16) |
         (static_cast<unsigned>(std::clamp(green, 0, 255)) << 8) |
         static_cast<unsigned>(std::clamp(blue, 0, 255));
}

// An unknown mode returns -1 and leaves both the mode and the parameter as they were.
int SetBlendMode(int mode, int param) {
  State& s = S();
  switch (mode) {
    case kBlendNone:
    case kBlendAlpha:
    case kBlendAdd:
    case kBlendInvert:
      s.blend_mode = mode;
      s.blend_param = std::clamp(param, 0, 255);
      return 0;
    default:
      return -1;
  }
}

int SetBrightness(int red, int green, int blue) {
  State& s = S();
  s.bright[0] = std::clamp(red, 0, 255);
  s.bright[1] = std::clamp(green, 0, 255);
  s.bright[2] = std::clamp(blue, 0, 255);
  return 0;
}

int Set2DScale(double scale) {
  // Written as a negated comparison so that NaN is refused along with zero and negative scales.
  if (!(scale > 0.0) || !std::isfinite(scale)) return -1;
  if (scale == Get2DScale()) return 0;
  // What is batched was placed at the old scale.
  Draw();
  scale_2d.store(scale);
  return 0;
}

double Get2DScale() { return scale_2d.load(); }

int Get2DSize(int* width, int* height) {
  int w = 0, h = 0;
  GetDrawSize(&w, &h);
  const double scale = Get2DScale();
  if (width) *width = static_cast<int>(w / scale);
  if (height) *height = static_cast<int>(h / scale);
  return 0;
}

int SetClipRect(int x1, int y1, int x2, int y2) {
  State& s = S();
  int w, h;
  Get2DSize(&w, &h);
  // Compared against the rounded-down size that callers see, so passing Get2DSize's own result
  // lifts the clip and the partly covered last pixel becomes drawable again.
  if (x1 <= 0 && y1 <= 0 && x2 >= w && y2 >= h) {
    s.clip_set = false;
    return 0;
  }
  s.clip_set = true;
  s.clip[0] = x1, s.clip[1] = y1, s.clip[2] = x2, s.clip[3] = y2;
  return 0;
}

int DrawBox(int x1, int y1, int x2, int y2, unsigned color, bool fill) {
  if (!Drawable()) return -1;
  if (x2 < x1) std::swap(x1, x2);
  if (y2 < y1) std::swap(y1, y2);
  if (x1 == x2 || y1 == y2) return 0;
  unsigned char rgba[4];
  ColorBytes(color, rgba);
  // Room for the worst case, an outline of four rectangles with 6 vertices each.
  Prepare(0, SolidUsesAlpha(), 24);
  if (fill) {
    SolidRect(x1, y1, x2, y2, rgba);
  } else {
    // The four strips never overlap, since a pixel covered twice would come out stronger when
    // blending. For (10, 10)-(20, 20) the rows are y 10 and 19 and the sides run from y 11 to 19;
    // the size tests drop strips that would coincide in thin boxes.
    SolidRect(x1, y1, x2, y1 + 1, rgba);
    if (y2 - y1 > 1) SolidRect(x1, y2 - 1, x2, y2, rgba);
    if (y2 - y1 > 2) {
      SolidRect(x1, y1 + 1, x1 + 1, y2 - 1, rgba);
      if (x2 - x1 > 1) SolidRect(x2 - 1, y1 + 1, x2, y2 - 1, rgba);
    }
  }
  return 0;
}

int DrawCircle(int x, int y, int radius, unsigned color, bool fill) {
  if (!Drawable()) return -1;
  if (radius < 0) return -1;
  unsigned char rgba[4];
  ColorBytes(color, rgba);
  // Pixel centres within radius + 0.5 of the centre pixel's centre.
  int segments = std::clamp(radius * 4, 12, 160);
  Prepare(0, SolidUsesAlpha(), static_cast<std::size_t>(segments) * 6);
  float cx = x + 0.5f, cy = y + 0.5f;
  // Radius 10 makes a ring from 9.5 to 10.5, one unit wide, out of 40 segments. Radius 0 keeps an
  // outer radius of 0.5 and an inner one of 0, which is a dot in the centre pixel.
  float outer = radius + 0.5f, inner = std::max(0.0f, radius - 0.5f);
  const float step = 6.2831853f / segments;
  for (int i = 0; i < segments; ++i) {
    float a0 = i * step, a1 = (i + 1) * step;
    float c0 = std::cos(a0), s0 = std::sin(a0), c1 = std::cos(a1), s1 = std::sin(a1);
    if (fill) {
      SolidTriangle(cx, cy, cx + c0 * outer, cy + s0 * outer, cx + c1 * outer, cy + s1 * outer, rgba);
    } else {
      SolidTriangle(cx + c0 * inner, cy + s0 * inner, cx + c0 * outer, cy + s0 * outer,
                    cx + c1 * outer, cy + s1 * outer, rgba);
      SolidTriangle(cx + c0 * inner, cy + s0 * inner, cx + c1 * outer, cy + s1 * outer,
                    cx + c1 * inner, cy + s1 * inner, rgba);
    }
  }
  return 0;
}

int DrawLine(int x1, int y1, int x2, int y2, unsigned color, int thickness) {
  if (!Drawable()) return -1;
  // Also keeps the length below from being zero, which the direction is divided by.
  if (x1 == x2 && y1 == y2) return 0;
  unsigned char rgba[4];
  ColorBytes(color, rgba);
  Prepare(0, SolidUsesAlpha(), 6);
  // A quad through the pixel centres, half the thickness to each side; the
  // end point itself is left out.
  float ax = x1 + 0.5f, ay = y1 + 0.5f, bx = x2 + 0.5f, by = y2 + 0.5f;
  float dx = bx - ax, dy = by - ay;
  float length = std::sqrt(dx * dx + dy * dy);
  float ux = dx / length, uy = dy / length;
  float half = std::max(1, thickness) / 2.0f;
  float nx = -uy * half, ny = ux * half;
  // Both ends move back half a unit along the line. From (10, 5) to (14, 5) with thickness 1 the
  // quad spans x 10 to 14 and y 5 to 6, so pixels 10 to 13 are filled and joined lines do not
  // blend their shared point twice.
  ax -= ux * 0.5f, ay -= uy * 0.5f;
  bx -= ux * 0.5f, by -= uy * 0.5f;
  SolidTriangle(ax + nx, ay + ny, bx + nx, by + ny, bx - nx, by - ny, rgba);
  SolidTriangle(ax + nx, ay + ny, bx - nx, by - ny, ax - nx, ay - ny, rgba);
  return 0;
}

int DrawImage(int x, int y, int image, bool transparent) {
  detail::ImageView view;
  if (!Drawable() || !detail::ResolveImage(image, &view)) return -1;
  detail::PushQuad(view.texture, view.tex_w, view.tex_h, x, y, x + view.w, y + view.h, view.x,
                   view.y, view.x + view.w, view.y + view.h, 0xFFFFFF, !transparent);
  return 0;
}

int DrawImageRectStretched(float x1, float y1, float x2, float y2, int src_x, int src_y,
                           int src_w, int src_h, int image, bool transparent) {
  detail::ImageView view;
  if (!Drawable() || !detail::ResolveImage(image, &view)) return -1;
  // The source rectangle stays inside the tile.
  int sx1 = std::clamp(src_x, 0, view.w), sy1 = std::clamp(src_y, 0, view.h);
  // Using sx1 and sy1 as lower bounds makes a negative width or height an empty source, which
  // returns -1 below. The destination is not shrunk, so a cut source is stretched over all of it.
  int sx2 = std::clamp(src_x + src_w, sx1, view.w), sy2 = std::clamp(src_y + src_h, sy1, view.h);
  if (sx1 == sx2 || sy1 == sy2) return -1;
  detail::PushQuad(view.texture, view.tex_w, view.tex_h, x1, y1, x2, y2, view.x + sx1,
                   view.y + sy1, view.x + sx2, view.y + sy2, 0xFFFFFF, !transparent);
  return 0;
}

void Flush2D() { Draw(); }

namespace detail {

// Needs a current GL context. `open` is set only after the program and buffers exist, and until
// then the drawing functions refuse to queue anything.
bool Graphics2DOpen() {
  State& s = S();
  s.program = gl::CompileProgram(kVertex, kFragment);
  if (!s.program) return false;
  s.u_screen = glGetUniformLocation(s.program, "u_screen");
  s.u_bright = glGetUniformLocation(s.program, "u_bright");
  s.u_invert = glGetUniformLocation(s.program, "u_invert");
  s.u_texture = glGetUniformLocation(s.program, "u_texture");
  glGenVertexArrays(1, &s.vao);
  glGenBuffers(1, &s.vbo);
  glBindVertexArray(s.vao);
  // Must be bound before the attribute pointers are set, because each glVertexAttribPointer call
  // records the buffer bound at that moment in the VAO.
  glBindBuffer(GL_ARRAY_BUFFER, s.vbo);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                        reinterpret_cast<void*>(offsetof(Vertex, x)));
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                        reinterpret_cast<void*>(offsetof(Vertex, u)));
  glEnableVertexAttribArray(2);
  // GL_TRUE normalises the bytes, so 255 arrives in the shader as 1.0.
  glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex),
                        reinterpret_cast<void*>(offsetof(Vertex, rgba)));
  glEnableVertexAttribArray(3);
  glVertexAttribPointer(3, 1, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                        reinterpret_cast<void*>(offsetof(Vertex, flags)));
  glBindVertexArray(0);
  const unsigned char white[4] = {255, 255, 255, 255};
  s.white = gl::CreateTexture(1, 1, white);
  s.vertices.reserve(4096);
  s.open = true;
  return gl::CheckError("2D set-up");
}

// Must run while the context is still current. Zeroing the names makes a second call harmless and
// lets Graphics2DOpen start afresh; blend mode, brightness and clip survive.
void Graphics2DClose() {
  State& s = S();
  s.vertices.clear();
  if (s.program) glDeleteProgram(s.program);
  if (s.vbo) glDeleteBuffers(1, &s.vbo);
  if (s.vao) glDeleteVertexArrays(1, &s.vao);
  if (s.white) glDeleteTextures(1, &s.white);
  s.program = s.vao = s.vbo = s.white = 0;
  s.open = false;
}

void PushQuad(GLuint texture, int tex_w, int tex_h, float x1, float y1, float x2, float y2,
              float u1, float v1, float u2, float v2, unsigned color, bool opaque) {
  if (!Drawable()) return;
  unsigned char rgba[4];
  ColorBytes(color, rgba);
  Prepare(texture, !opaque || S().blend_mode != kBlendNone, 6);
  // 3 is both bits, sample and ignore the texture's alpha; 1 samples only. An opaque image in
  // kBlendAlpha thus still fades with the parameter.
  float flags = opaque ? 3.0f : 1.0f;
  // Turns texel positions into fractions: 64 in a texture 256 wide becomes 0.25.
  float iu = 1.0f / tex_w, iv = 1.0f / tex_h;
  u1 *= iu, u2 *= iu, v1 *= iv, v2 *= iv;
  Emit(x1, y1, u1, v1, rgba, flags);
  Emit(x2, y1, u2, v1, rgba, flags);
  Emit(x2, y2, u2, v2, rgba, flags);
  Emit(x1, y1, u1, v1, rgba, flags);
  Emit(x2, y2, u2, v2, rgba, flags);
  Emit(x1, y2, u1, v2, rgba, flags);
}

// Drops the queue without drawing it; the caller's drawing state stays.
void Discard2D() { S().vertices.clear(); }

}  // namespace detail

}  // namespace kit
