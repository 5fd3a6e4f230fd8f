#include "tools/image_gen/toon_ramps.h"

#include <cstdio>

namespace image_gen {

namespace {

struct RampStyle {
  Color shadow;
  float edge;  // where the shadow begins, 0 top … 1 bottom
  float soft;  // width of the terminator
};

// The first is the ramp the generated characters use: a soft rose shadow
// with the terminator just past the middle, as the kit's built-in ramp.
constexpr RampStyle kStyles[] = {
    {{204, 189, 199, 1}, 0.44f, 0.09f},  // rose
    {{196, 198, 214, 1}, 0.48f, 0.05f},  // cool grey
    {{222, 196, 178, 1}, 0.45f, 0.08f},  // warm skin
    {{182, 186, 208, 1}, 0.52f, 0.03f},  // crisp blue
    {{214, 210, 190, 1}, 0.40f, 0.14f},  // pale olive
    {{166, 160, 176, 1}, 0.50f, 0.04f},  // deep violet grey
    {{230, 214, 214, 1}, 0.50f, 0.20f},  // barely shaded
    {{150, 150, 150, 1}, 0.47f, 0.02f},  // hard grey
    {{206, 180, 190, 1}, 0.36f, 0.10f},  // early rose
    {{238, 232, 226, 1}, 0.55f, 0.12f},  // nearly flat
};

}  // namespace

std::vector<ToonRamp> MakeToonRamps() {
  std::vector<ToonRamp> ramps;
  int number = 1;
  for (const RampStyle& style : kStyles) {
    char file[16];
    std::snprintf(file, sizeof file, "toon%02d.bmp", number++);
    Canvas canvas(32, 32);
    canvas.Paint([&](float, float y, Color* color) {
      const float t = SmoothStep(style.edge - style.soft, style.edge + style.soft, y / 32.0f);
      *color = Mix(Rgba(255, 255, 255), style.shadow, t);
      return 1.0f;
    });
    ramps.push_back({file, std::move(canvas)});
  }
  return ramps;
}

}  // namespace image_gen
