// Tiny OpenGL helpers shared by the 2D and 3D halves of the kit.
// Limits: GLSL 330 core only; errors are logged, not thrown.
// Depends on: libepoxy (GL 3.3 core), network/logger.h.
#pragma once

#include <epoxy/gl.h>

#include <string>

namespace kit::gl {

// Compiles and links a program from vertex and fragment source. Returns 0 and
// logs the compiler's message on failure (also into *error when given).
GLuint CompileProgram(const char* vertex_source, const char* fragment_source,
                      std::string* error = nullptr);

// Creates an RGBA8 texture from tightly packed rows (top row first), nearest
// filtering, clamped to the edge. Returns 0 on failure.
GLuint CreateTexture(int width, int height, const unsigned char* rgba);

// Logs and clears pending GL errors; returns true when there were none.
bool CheckError(const char* where);

}  // namespace kit::gl
