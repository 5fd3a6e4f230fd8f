// 2D drawing of the graphics kit: boxes, circles, lines, images, stretched
// sub-rectangles, blend modes, brightness and the clip rectangle.
// Stands in for the Windows kit's 2D primitives. Coordinates are units of the
// 2D scale (pixels of the drawing area at scale 1), origin top left. Draws are batched; every batch sets the whole
// GL state it needs (program, blend, depth test off, VAO, viewport, scissor),
// so it does not rely on what 3D drawing left behind.
// Limits: images are sampled nearest-neighbour (as the original's default);
// line thickness is the only line style.
// Depends on: libepoxy (through kit/gl.h).
#pragma once

namespace kit {

// Blend modes with their parameter 0..255.
enum BlendMode {
  kBlendNone = 0,     // opaque, except images drawn with transparency
  kBlendAlpha = 1,    // source alpha × parameter
  kBlendAdd = 2,      // destination + source × parameter
  kBlendInvert = 10,  // source colours inverted, then alpha × parameter
};

// The interface scale, not in the original kit: 2D drawing, the clip
// rectangle, text (kit/font.h) and the mouse position (kit/input.h) are in
// units of `scale` pixels, so a layout made for 800 × 600 fills a bigger
// screen the same way; fonts are rendered at the scaled size, so text stays
// sharp. 3D drawing, WorldToScreen and screenshots stay in pixels. 1 at
// start; -1 for a scale that is not positive. Main thread.
int Set2DScale(double scale);
// Any thread.
double Get2DScale();
// The drawing area in 2D units (the graph mode over the scale, rounded down).
int Get2DSize(int* width, int* height);

// A colour as 0x00RRGGBB.
unsigned MakeColor(int red, int green, int blue);

int SetBlendMode(int mode, int param);
// Multiplies everything drawn afterwards; each channel clamped to 0..255.
int SetBrightness(int red, int green, int blue);
// Drawing is clipped to [x1, x2) × [y1, y2), itself kept inside the drawing
// area. Setting the whole drawing area resets it.
int SetClipRect(int x1, int y1, int x2, int y2);

// The rectangle [x1, x2) × [y1, y2); unfilled: its 1-pixel outline inside.
int DrawBox(int x1, int y1, int x2, int y2, unsigned color, bool fill);
int DrawCircle(int x, int y, int radius, unsigned color, bool fill);
int DrawLine(int x1, int y1, int x2, int y2, unsigned color, int thickness = 1);

// The whole image with its top-left corner at (x, y). With transparency the
// image's alpha channel is used; without it the image is drawn opaque.
int DrawImage(int x, int y, int image, bool transparent);
// The source rectangle (src_x, src_y, src_w, src_h) of the image, stretched to
// the destination rectangle (x1, y1)-(x2, y2).
int DrawImageRectStretched(float x1, float y1, float x2, float y2, int src_x,
                           int src_y, int src_w, int src_h, int image,
                           bool transparent);

// Draws what is batched. Flip and screenshots call it; 3D drawing must call it
// before it touches GL, so that earlier 2D stays underneath.
void Flush2D();

}  // namespace kit
