// Procedural textures: the character atlas, the town's surfaces and the sky.
#include <cmath>
#include <cstdint>

#include "tools/model_gen/gen_model.h"

namespace model_gen {

namespace {

// Paints textures pixel by pixel from formulas over x and y, each into an RGBA image of its own
// with four bytes a pixel. A builder starts from a filled canvas, works out a colour in floats and
// stores it through GenImage::Set, which clamps and rounds. Variation comes from an integer hash
// with fixed seeds, smoothed into noise and summed over octaves, so repeated runs give the same
// picture. The builders share no state and can run in any order. Where shapes overlap, the later
// assignment covers the earlier one, so the order of the tests is part of the picture.
GenImage Blank(int w, int h, Vec4 c) {
  GenImage img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.Set(x, y, c);
  return img;
}

// Unsigned arithmetic wraps by definition, so large products and negative coordinates are fine.
// The low 24 bits divided by their maximum give 0 to 1, both ends included.
float Hash(int x, int y, int seed) {
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u +
               static_cast<uint32_t>(seed) * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return ((h ^ (h >> 16)) & 0xFFFFFF) / 16777215.0f;
}

// Value noise that tiles with the given period.
float Noise(float x, float y, int period, int seed) {
  int xi = static_cast<int>(std::floor(x)), yi = static_cast<int>(std::floor(y));
  float fx = x - xi, fy = y - yi;
  // Corners wrap into 0 to period - 1, negative ones too: with period 8, -1 % 8 is -1, and adding
  // 8 gives 7. The period must be above zero.
  auto at = [&](int a, int b) {
    return Hash(((a % period) + period) % period, ((b % period) + period) % period, seed);
  };
  // Smoothstep weights are flat at the lattice lines, which hides the creases that plain linear
  // blending would show.
  float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  float top = at(xi, yi) + (at(xi + 1, yi) - at(xi, yi)) * sx;
  float bottom = at(xi, yi + 1) + (at(xi + 1, yi + 1) - at(xi, yi + 1)) * sx;
  return top + (bottom - top) * sy;
}

float Fbm(float x, float y, int period, int seed, int octaves) {
  float sum = 0, amp = 0.5f, norm = 0;
  for (int i = 0; i < octaves; ++i) {
    sum += amp * Noise(x, y, period, seed + i);
    norm += amp;
    x *= 2;
    y *= 2;
    // The period doubles along with the coordinates, so each octave still repeats over the same
    // stretch of the caller's input.
    period *= 2;
    amp *= 0.5f;
  }
  // Dividing by the summed strengths (0.875 for three octaves) keeps the result within 0 to 1.
  // With no octaves this would be 0/0.
  return sum / norm;
}

Vec4 Mix(Vec4 a, Vec4 b, float t) {
  // The clamp lets callers pass ramps that run past either end, as the mortar and the eye outline
  // do.
  t = std::fmin(1.0f, std::fmax(0.0f, t));
  return {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t,
          a[3] + (b[3] - a[3]) * t};
}

// Alpha is left alone. Factors above 1 are allowed, because Set cuts the channels off at 1.
Vec4 Shade(Vec4 c, float f) { return {c[0] * f, c[1] * f, c[2] * f, c[3]}; }

// Gives the squared distance in units of the radii: 0 at the centre, below 1 inside, 1 on the
// outline. The radii must not be zero.
float Ellipse(float x, float y, float cx, float cy, float rx, float ry) {
  float dx = (x - cx) / rx, dy = (y - cy) / ry;
  return dx * dx + dy * dy;
}

// BuildBodyTexture fills this by position, so the field order must match both of its initialiser
// lists.
struct Palette {
  Vec4 skin, blush, hair, hair_light, iris, iris_dark, cloth, trim, skirt, shoe;
};

}  // namespace

GenImage BuildBodyTexture(bool fallback) {
  const Palette p = fallback
      ? Palette{{1.0f, 0.86f, 0.76f, 1}, {1.0f, 0.6f, 0.6f, 1}, {0.45f, 0.26f, 0.16f, 1},
                {0.7f, 0.48f, 0.3f, 1},  {0.25f, 0.6f, 0.3f, 1}, {0.08f, 0.25f, 0.1f, 1},
                {0.82f, 0.95f, 0.84f, 1}, {0.85f, 0.45f, 0.2f, 1}, {0.55f, 0.35f, 0.2f, 1},
                {0.3f, 0.2f, 0.15f, 1}}
      : Palette{{1.0f, 0.89f, 0.82f, 1}, {1.0f, 0.62f, 0.66f, 1}, {0.18f, 0.36f, 0.6f, 1},
                {0.45f, 0.68f, 0.9f, 1},  {0.35f, 0.45f, 0.9f, 1}, {0.1f, 0.12f, 0.4f, 1},
                {0.97f, 0.97f, 1.0f, 1},  {0.9f, 0.3f, 0.4f, 1},   {0.22f, 0.28f, 0.55f, 1},
                {0.2f, 0.18f, 0.3f, 1}};
  // The block at x 256..384, y 256..384 is painted by none of the passes below and keeps this skin
  // fill.
  GenImage img = Blank(512, 512, p.skin);
  // Face (0..256, 0..256). One pixel is 16.3/256 units across and 5.9/256
  // units down the head, so shapes are drawn in head units.
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      const float u = (x + 0.5f - 128.0f) / 256.0f * 16.3f;
      // The eye line is the top edge of row 141. v grows upwards while y grows downwards, from
      // about 3.2 in row 0 to -2.6 in row 255.
      const float v = (141.0f - y - 0.5f) / 256.0f * 5.9f;
      Vec4 c = p.skin;
      for (float side : {-1.0f, 1.0f}) {
        const float ex = 0.95f * side;
        float cheek = Ellipse(u, v, 1.35f * side, -0.75f, 0.5f, 0.22f);
        if (cheek < 1) c = Mix(c, p.blush, 0.45f * (1 - cheek));
        float e = Ellipse(u, v, ex, 0.0f, 0.42f, 0.55f);
        // Fades from the dark colour at e = 1 to the face at e = 1.25; 1.125 gives an even mix.
        // Inside the eye this is painted over next.
        if (e < 1.25f) c = Mix(p.iris_dark, c, (e - 1.0f) * 4);  // soft outline
        if (e < 1.0f) {
          // Iris: darker at the top, a pupil and two highlights.
          c = Mix(p.iris, p.iris_dark, (v + 0.55f) / 1.1f * 0.7f + 0.15f);
          if (Ellipse(u, v, ex, -0.05f, 0.16f, 0.22f) < 1) c = p.iris_dark;
          // Subtracting 0.14 * side moves the large highlight towards the nose on both eyes, so
          // the face is mirrored.
          if (Ellipse(u, v, ex - 0.14f * side, 0.22f, 0.11f, 0.13f) < 1) c = {1, 1, 1, 1};
          if (Ellipse(u, v, ex + 0.14f * side, -0.28f, 0.06f, 0.07f) < 1) c = {1, 1, 1, 1};
        }
        // Upper lash line and brow.
        if (std::fabs(v - 0.55f - 0.06f * std::cos((u - ex) * 3)) < 0.07f && std::fabs(u - ex) < 0.55f)
          c = p.iris_dark;
        if (std::fabs(v - 1.05f - 0.08f * std::cos((u - ex) * 2.5f)) < 0.05f && std::fabs(u - ex) < 0.45f)
          c = Shade(p.hair, 0.8f);
      }
      // Mouth: a small smile.
      if (std::fabs(u) < 0.32f && std::fabs(v + 1.32f - 0.9f * u * u) < 0.045f)
        c = Mix(p.blush, p.iris_dark, 0.4f);
      img.Set(x, y, c);
    }
  }
  // Hair (256..512, 0..256): strands along the fall with a glossy band.
  for (int y = 0; y < 256; ++y) {
    for (int x = 256; x < 512; ++x) {
      float strand = 0.5f + 0.5f * std::sin(x * 0.9f + 3 * Fbm(x * 0.05f, y * 0.01f, 16, 3, 3));
      // A bell curve around row 70, waving by up to 10 rows along x. Twelve rows from its centre
      // the gloss has dropped to about 0.37.
      float gloss = std::exp(-std::pow((y - 70 - 10 * std::sin(x * 0.1f)) / 12.0f, 2));
      Vec4 c = Shade(p.hair, 0.85f + 0.2f * strand);
      c = Mix(c, p.hair_light, gloss * 0.7f);
      img.Set(x, y, c);
    }
  }
  // Clothes (0..256, 256..512): a blouse with a coloured collar, ribbon and hem.
  for (int y = 256; y < 512; ++y) {
    for (int x = 0; x < 256; ++x) {
      const float t = 1.0f - (y - 256) / 256.0f;  // 0 at the waist, 1 at the top
      Vec4 c = Shade(p.cloth, 0.95f + 0.05f * Noise(x * 0.2f, y * 0.2f, 52, 7));
      if (t > 0.82f && t < 0.9f) c = p.trim;
      if (t < 0.07f) c = Shade(p.trim, 0.9f);
      const float front = std::fabs(x - 128.0f);
      // The half width tapers from 16 pixels at t = 0.82 to 8 at t = 0.62.
      if (t > 0.62f && t < 0.82f && front < 16 - (0.82f - t) * 40) c = p.trim;  // ribbon
      if (front < 1.5f && t < 0.62f) c = Shade(p.cloth, 0.8f);                  // button line
      img.Set(x, y, c);
    }
  }
  // Shoes (384..512, 256..384).
  for (int y = 256; y < 384; ++y)
    for (int x = 384; x < 512; ++x)
      img.Set(x, y, (y - 256) < 12 ? p.trim : Shade(p.shoe, 0.9f + 0.1f * Noise(x * 0.3f, y * 0.3f, 39, 9)));
  // Skirt (256..512, 384..512): pleats and a white hem line.
  for (int y = 384; y < 512; ++y) {
    for (int x = 256; x < 512; ++x) {
      // Sixteen whole waves over 256 columns make pleats 16 pixels wide, and the pattern joins up
      // at the side edges.
      float pleat = 0.5f + 0.5f * std::sin((x - 256) / 256.0f * 2 * 3.14159265f * 16);
      Vec4 c = Shade(p.skirt, 0.8f + 0.25f * pleat);
      if (y - 384 < 24 && y - 384 > 10) c = {0.95f, 0.95f, 0.95f, 1};
      img.Set(x, y, c);
    }
  }
  return img;
}

GenImage BuildGroundTexture() {
  // Cobblestones: a jittered cell pattern with dark mortar.
  GenImage img = Blank(256, 256, {0, 0, 0, 1});
  // Eight cells of 32 pixels fill the 256 pixel image exactly. The divisor 32 below has to change
  // together with this count.
  const int cells = 8;
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      float fx = x / 32.0f, fy = y / 32.0f;
      float best = 9, second = 9;
      int best_id = 0;
      for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
          int cx = static_cast<int>(std::floor(fx)) + i, cy = static_cast<int>(std::floor(fy)) + j;
          // The wrapped cell picks the random offset while the unwrapped one places the stone.
          // Cell -1 thus repeats the stone of cell 7 just outside the left edge, which makes the
          // picture tile.
          int wx = ((cx % cells) + cells) % cells, wy = ((cy % cells) + cells) % cells;
          float px = cx + 0.2f + 0.6f * Hash(wx, wy, 1), py = cy + 0.2f + 0.6f * Hash(wx, wy, 2);
          float d = std::hypot(fx - px, fy - py);
          if (d < best) {
            second = best;
            best = d;
            // Unique per cell, since wy stays below 31, so a stone has one tone throughout.
            best_id = wx * 31 + wy;
          } else if (d < second) {
            second = d;
          }
        }
      float tone = 0.75f + 0.2f * Hash(best_id, 0, 3) + 0.08f * Noise(x * 0.15f, y * 0.15f, 38, 4);
      Vec4 stone = Shade({0.78f, 0.72f, 0.62f, 1}, tone);
      Vec4 mortar{0.42f, 0.4f, 0.36f, 1};
      // The two nearest centres are equally far on a border, so the difference is 0 there and
      // gives pure mortar. From 0.125 on it is pure stone.
      img.Set(x, y, Mix(mortar, stone, (second - best) * 8));
    }
  }
  return img;
}

GenImage BuildStoneTexture() {
  GenImage img = Blank(128, 128, {0, 0, 0, 1});
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x) {
      // The second course is shifted by half a block: its upright joints start at x = 32 and 96,
      // those of the first at 0 and 64.
      bool joint = (y % 64) < 2 || ((x + (y / 64) * 32) % 64) < 2;
      // 128 / 16 equals the period of 8, so the grain meets itself at the edges.
      float n = Fbm(x / 16.0f, y / 16.0f, 8, 11, 3);
      Vec4 c = Shade({0.85f, 0.84f, 0.8f, 1}, 0.8f + 0.25f * n);
      img.Set(x, y, joint ? Vec4{0.5f, 0.5f, 0.48f, 1} : c);
    }
  return img;
}

GenImage BuildWallTexture() {
  // Plaster over brick courses.
  GenImage img = Blank(128, 128, {0, 0, 0, 1});
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x) {
      int row = y / 16;
      bool joint = (y % 16) < 2 || ((x + (row % 2) * 16) % 32) < 2;
      float n = Noise(x / 6.0f, y / 6.0f, 21, 21);
      Vec4 brick = Shade({0.93f, 0.82f, 0.66f, 1}, 0.85f + 0.15f * n + 0.05f * Hash(x / 32, row, 5));
      img.Set(x, y, joint ? Vec4{0.7f, 0.66f, 0.6f, 1} : brick);
    }
  return img;
}

GenImage BuildRoofTexture() {
  GenImage img = Blank(128, 128, {0, 0, 0, 1});
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x) {
      int row = y / 16;
      float in_tile = (y % 16) / 16.0f;
      // Zero at the sides of a tile and 1 in its middle. Multiplied by in_tile, it leaves the top
      // of each row dark, as if the row above cast a shadow.
      float arc = std::fabs(std::sin(((x + (row % 2) * 8) % 16) / 16.0f * 3.14159265f));
      Vec4 c = Shade({0.75f, 0.3f, 0.22f, 1}, 0.65f + 0.35f * in_tile * arc);
      img.Set(x, y, c);
    }
  return img;
}

GenImage BuildSkyTexture() {
  // Rows run from the zenith (top) through the horizon (middle) downwards.
  // Towering clouds stand on the horizon and thin out towards the zenith.
  GenImage img = Blank(512, 256, {0, 0, 0, 1});
  const Vec4 zenith{0.18f, 0.42f, 0.85f, 1}, horizon{0.72f, 0.86f, 0.98f, 1}, below{0.8f, 0.85f, 0.88f, 1};
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 512; ++x) {
      const float h = 1.0f - y / 128.0f;  // 1 at the zenith, 0 at the horizon
      // Leaving here also keeps a negative h out of the pow below, which would give NaN.
      if (h <= 0) {
        img.Set(x, y, Mix(horizon, below, -h * 3));
        continue;
      }
      Vec4 c = Mix(horizon, zenith, std::pow(h, 0.6f));
      // Separate towers where the low-frequency noise is high.
      float base = Fbm(x / 51.2f, 0.5f, 10, 31, 3);
      // This and base depend on x alone, so a column has one cloud height. 512 / 12.8 equals the
      // period of 40, which closes the sky round the sides.
      float lumps = 0.55f + 0.9f * Fbm(x / 12.8f, 0.3f, 40, 51, 2);
      // A base of 0.6 with lumps of 1 gives a tower of 0.4, while a base of 0.4 or less leaves the
      // column clear.
      float tower = std::fmax(0.0f, base - 0.4f) * 2.0f * lumps;  // cloud top height
      if (tower > 0.0f) {
        float n = Fbm(x / 16.0f, y / 16.0f, 32, 41, 4);
        // The noise term adds up to 1 either way, which shifts the cloud's edge by up to 0.1 in h,
        // about 13 rows.
        float density = (tower - h) * 10.0f + (n - 0.5f) * 2.0f;
        if (density > 0) {
          // Sunlit tops, greyer bases.
          float light = 0.86f + 0.14f * std::fmin(1.0f, h / std::fmax(tower, 0.05f)) + 0.25f * (n - 0.5f);
          Vec4 cloud = Shade({1, 1, 1, 1}, std::fmin(1.0f, light));
          // The grey haze is half strength at the horizon and gone at h = 1/12, roughly 11 rows
          // up.
          cloud = Mix(cloud, {0.78f, 0.82f, 0.9f, 1}, std::fmax(0.0f, 0.5f - h * 6));
          c = Mix(c, cloud, std::fmin(1.0f, density * 1.5f));
        }
      }
      img.Set(x, y, c);
    }
  }
  return img;
}

}  // namespace model_gen
