// Shader and texture helpers (see gl.h).
#include "kit/gl.h"

#include <vector>

#include "network/logger.h"

namespace kit::gl {
namespace {

// Shaders and programs have separate query calls, so the flag says which kind of object it is.
std::string InfoLog(GLuint object, bool program) {
  GLint length = 0;
  if (program)
    glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
  else
    glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
  // At least one zero byte, so that an empty log still gives a valid, terminated string.
  std::vector<char> text(length > 0 ? length : 1, '\0');
  if (program)
    glGetProgramInfoLog(object, static_cast<GLsizei>(text.size()), nullptr, text.data());
  else
    glGetShaderInfoLog(object, static_cast<GLsizei>(text.size()), nullptr, text.data());
  return std::string(text.data());
}

// Returns 0 with *error filled on failure, after deleting the shader object; a non-zero result is
// the caller's to delete.
GLuint Compile(GLenum type, const char* source, std::string* error) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    *error = (type == GL_VERTEX_SHADER ? "vertex shader: " : "fragment shader: ") +
             InfoLog(shader, false);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

}  // namespace

GLuint CompileProgram(const char* vertex_source, const char* fragment_source,
                      std::string* error) {
  std::string message;
  GLuint program = 0;
  GLuint vs = Compile(GL_VERTEX_SHADER, vertex_source, &message);
  // Skipped when the vertex shader failed, so the message keeps that first error.
  GLuint fs = vs ? Compile(GL_FRAGMENT_SHADER, fragment_source, &message) : 0;
  if (vs && fs) {
    program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
      message = "link: " + InfoLog(program, true);
      glDeleteProgram(program);
      program = 0;
    }
  }
  // A shader attached to a linked program is only marked here; GL frees it together with the
  // program.
  if (vs) glDeleteShader(vs);
  if (fs) glDeleteShader(fs);
  if (!program) {
    Logger::Error("GL program: %s", message);
    if (error) *error = message;
  }
  return program;
}

GLuint CreateTexture(int width, int height, const unsigned char* rgba) {
  if (width <= 0 || height <= 0) return 0;
  GLuint texture = 0;
  glGenTextures(1, &texture);
  if (!texture) return 0;
  glBindTexture(GL_TEXTURE_2D, texture);
  // Unpack settings are global GL state, so they are set before each upload; a leftover row length
  // would skew the image.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA,
               GL_UNSIGNED_BYTE, rgba);
  // The default minifying filter needs mipmaps, and without them the texture would be incomplete
  // and not sample properly.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return texture;
}

bool CheckError(const char* where) {
  bool clean = true;
  // One call returns a single error flag, so the loop runs until none is left and later checks do
  // not report old errors.
  for (GLenum e = glGetError(); e != GL_NO_ERROR; e = glGetError()) {
    Logger::Error("GL error 0x%04x in %s", static_cast<unsigned>(e), where);
    clean = false;
  }
  return clean;
}

}  // namespace kit::gl
