// Glue between the files of the kit's window and 2D half. Not for the client.
#pragma once

#include <SDL.h>
#include <epoxy/gl.h>

namespace kit::detail {

// window.cc
SDL_Window* Window();
bool OnDrawingThread();
// Mouse coordinates between the window and the drawing area, which differ
// when a full-screen window does not have the graph mode's size.
void WindowToDraw(int* x, int* y);
void DrawToWindow(int* x, int* y);

// graphics2d.cc
bool Graphics2DOpen();
void Graphics2DClose();
// One textured quad (texture 0: a solid quad in `rgba`). u/v in texels of a
// texture of tex_w × tex_h. opaque: ignore the texture's alpha.
void PushQuad(GLuint texture, int tex_w, int tex_h, float x1, float y1, float x2,
              float y2, float u1, float v1, float u2, float v2, unsigned color,
              bool opaque);
// Makes the next batch start fresh (after a texture update, for example).
void Discard2D();

// image.cc
struct ImageView {
  GLuint texture = 0;
  int tex_w = 0, tex_h = 0;  // the whole texture
  int x = 0, y = 0, w = 0, h = 0;  // the tile within it
};
// Uploads on first use; false for an invalid handle or off the drawing thread.
bool ResolveImage(int image, ImageView* view);
void ImagesReleaseGL();

// font.cc
void FontsReleaseGL();

// input.cc
void InputOpen();
void InputClose();
void InputHandleEvent(const SDL_Event& event);

// text_input.cc
void TextInputOpen();
void TextInputHandleEvent(const SDL_Event& event);

}  // namespace kit::detail
