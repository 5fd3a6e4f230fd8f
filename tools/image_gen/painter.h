// A small anti-aliased painter for the GUI images: shapes are described by
// signed distances (negative inside) and composited "over" in premultiplied
// float RGBA.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace image_gen {

struct Color {
  float r = 0, g = 0, b = 0;  // 0..255
  float a = 0;                // 0..1
};

inline Color Rgba(float r, float g, float b, float a = 1.0f) { return {r, g, b, a}; }
Color Mix(const Color& from, const Color& to, float t);

class Canvas {
 public:
  Canvas(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  // Composites `color` over pixel (x, y) with the given coverage 0..1.
  void Blend(int x, int y, const Color& color, float coverage);
  // Calls paint for the centre of every pixel; it returns colour and coverage.
  void Paint(const std::function<float(float x, float y, Color* color)>& paint);
  // Straight-alpha RGBA8, top row first.
  std::vector<unsigned char> Rgba8() const;
  bool WritePng(const std::string& path) const;

 private:
  int width_, height_;
  std::vector<float> pixels_;  // premultiplied, 0..1
};

// Signed distance from (x, y) to a rounded rectangle.
float RoundRect(float x, float y, float x0, float y0, float x1, float y1, float radius);
// Signed distance to a circle.
float Circle(float x, float y, float cx, float cy, float radius);
// Signed distance to a triangle (any winding).
float Triangle(float x, float y, float ax, float ay, float bx, float by, float cx, float cy);
// Signed distance to a line segment of the given width.
float Segment(float x, float y, float ax, float ay, float bx, float by, float width);

// Pixel coverage of a shape from its distance at the pixel centre.
float Coverage(float distance);
float SmoothStep(float edge0, float edge1, float x);

}  // namespace image_gen
