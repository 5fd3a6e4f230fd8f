// Tiny OpenGL helpers shared by the 2D and 3D halves of the kit.
// Limits: GLSL 330 core only; errors are logged, not thrown.
// Depends on: libepoxy (GL 3.3 core), network/logger.h.
#pragma once

#include <epoxy/gl.h>

#include <string>

namespace kit::gl {

// Compiles and links a program from vertex and fragment source. Returns 0 and
// logs the compiler's message on failure (also into *error when given).
// GLSL of Dither(): each pixel's threshold in an ordered 4 x 4 pattern,
// 0 ... 15/16. Two draws on complementary ranges blend without transparency.
inline constexpr const char* kDitherFunction = R"(
float Dither() {
  const float bayer[16] = float[16](0.0, 8.0, 2.0, 10.0, 12.0, 4.0, 14.0, 6.0,
                                    3.0, 11.0, 1.0, 9.0, 15.0, 7.0, 13.0, 5.0);
  ivec2 p = ivec2(gl_FragCoord.xy) & 3;
  return bayer[p.y * 4 + p.x] / 16.0;
}
)";

GLuint CompileProgram(const char* vertex_source, const char* fragment_source,
                      std::string* error = nullptr);

// Creates an RGBA8 texture from tightly packed rows (top row first), nearest
// filtering, clamped to the edge. Returns 0 on failure.
GLuint CreateTexture(int width, int height, const unsigned char* rgba);

// Logs and clears pending GL errors; returns true when there were none.
bool CheckError(const char* where);

}  // namespace kit::gl
