/*
 * Fills a float canvas from shape functions and encodes it as PNG. A paint function receives a
 * pixel centre, measures it with the distance functions, and turns the result into an edge weight
 * with Coverage; Paint passes that weight and the colour on to Blend. Each call composites over
 * what is already stored, so the order of calls decides what lies on top. Rgba8 converts the
 * stored values for WritePng.
 */
#include "tools/image_gen/painter.h"

#include <stb_image_write.h>

#include <algorithm>
#include <cmath>

namespace image_gen {

Color Mix(const Color& from, const Color& to, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  return {from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t,
          from.b + (to.b - from.b) * t, from.a + (to.a - from.a) * t};
}

Canvas::Canvas(int width, int height)
    : width_(width), height_(height), pixels_(static_cast<std::size_t>(width) * height * 4, 0.0f) {}

// Pixels outside the canvas are ignored, so shapes may overhang it. White at coverage 0.5 on an
// empty pixel stores 0.5 in all four channels; Rgba8 later divides by alpha and gets 255, 255,
// 255, 128.
void Canvas::Blend(int x, int y, const Color& color, float coverage) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  float a = std::clamp(color.a * coverage, 0.0f, 1.0f);
  if (a <= 0) return;
  float* p = &pixels_[(static_cast<std::size_t>(y) * width_ + x) * 4];
  p[0] = color.r / 255.0f * a + p[0] * (1 - a);
  p[1] = color.g / 255.0f * a + p[1] * (1 - a);
  p[2] = color.b / 255.0f * a + p[2] * (1 - a);
  p[3] = a + p[3] * (1 - a);
}

void Canvas::Paint(const std::function<float(float, float, Color*)>& paint) {
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      Color c;
      float coverage = paint(x + 0.5f, y + 0.5f, &c);
      Blend(x, y, c, coverage);
    }
  }
}

std::vector<unsigned char> Canvas::Rgba8() const {
  std::vector<unsigned char> out(pixels_.size());
  for (std::size_t i = 0; i < pixels_.size(); i += 4) {
    float a = pixels_[i + 3];
    for (int k = 0; k < 3; ++k) {
      // Fully transparent pixels have no colour to recover, so they become black rather than
      // dividing by zero.
      float straight = a > 0 ? pixels_[i + k] / a : 0.0f;
      out[i + k] = static_cast<unsigned char>(std::lround(std::clamp(straight, 0.0f, 1.0f) * 255));
    }
    out[i + 3] = static_cast<unsigned char>(std::lround(std::clamp(a, 0.0f, 1.0f) * 255));
  }
  return out;
}

bool Canvas::WritePng(const std::string& path) const {
  std::vector<unsigned char> rgba = Rgba8();
  return stbi_write_png(path.c_str(), width_, height_, 4, rgba.data(), width_ * 4) != 0;
}

float RoundRect(float x, float y, float x0, float y0, float x1, float y1, float radius) {
  float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  // The half extents of the inner box, shrunk by the radius; growing that box by the radius again
  // rounds the corners. For 0.5 to 15.5 with radius 3 they are 4.5, so the point (8, 0.5) has qy =
  // 3 and a distance of 0.
  float hx = (x1 - x0) / 2 - radius, hy = (y1 - y0) / 2 - radius;
  float qx = std::fabs(x - cx) - hx, qy = std::fabs(y - cy) - hy;
  float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
  return outside + std::min(std::max(qx, qy), 0.0f) - radius;
}

float Circle(float x, float y, float cx, float cy, float radius) {
  return std::hypot(x - cx, y - cy) - radius;
}

namespace {

float SegmentDistance(float x, float y, float ax, float ay, float bx, float by) {
  float dx = bx - ax, dy = by - ay;
  // Projects the point onto the line and clamps to the ends, which gives segments round caps. The
  // ends must differ, as their squared distance is the divisor.
  float t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
  return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
}

float Cross(float ax, float ay, float bx, float by, float x, float y) {
  return (bx - ax) * (y - ay) - (by - ay) * (x - ax);
}

}  // namespace

float Triangle(float x, float y, float ax, float ay, float bx, float by, float cx, float cy) {
  float d = std::min({SegmentDistance(x, y, ax, ay, bx, by), SegmentDistance(x, y, bx, by, cx, cy),
                      SegmentDistance(x, y, cx, cy, ax, ay)});
  float c1 = Cross(ax, ay, bx, by, x, y), c2 = Cross(bx, by, cx, cy, x, y),
        c3 = Cross(cx, cy, ax, ay, x, y);
  // Three cross products of one sign mean inside; accepting both signs makes the winding
  // irrelevant.
  bool inside = (c1 >= 0 && c2 >= 0 && c3 >= 0) || (c1 <= 0 && c2 <= 0 && c3 <= 0);
  return inside ? -d : d;
}

float Segment(float x, float y, float ax, float ay, float bx, float by, float width) {
  return SegmentDistance(x, y, ax, ay, bx, by) - width / 2;
}

// A one-pixel ramp centred on the edge: -0.5 gives 1, 0 gives 0.5 and 0.5 gives 0.
float Coverage(float distance) { return std::clamp(0.5f - distance, 0.0f, 1.0f); }

float SmoothStep(float edge0, float edge1, float x) {
  float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

}  // namespace image_gen
