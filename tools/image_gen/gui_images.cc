#include "tools/image_gen/gui_images.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace image_gen {
namespace {

// A rounded panel. Frames are cut into 2 × 2 (or 3 × 3) tiles and their
// edges and centre are stretched from the middle row and column, so every
// shading effect depends only on the distance to one edge and fades out
// before the middle.
struct PanelStyle {
  float radius = 6;
  Color fill;         // the centre
  Color fill_top;     // tint near the top edge
  Color fill_bottom;  // tint near the bottom edge
  float gradient = 3; // fall-off of the tints in pixels
  Color border;
  float border_width = 1;
  Color highlight;  // a line inside the border along the top
  Color shadow;     // a soft drop shadow below
  float shadow_dy = 1.5f, shadow_blur = 1.5f;
  Color glow;  // a halo outside the border
  float glow_width = 0;
};

using Shape = std::function<float(float, float)>;

void Panel(Canvas& canvas, float x0, float y0, float x1, float y1, const PanelStyle& s,
           const Shape& extra = nullptr) {
  auto body = [&](float x, float y) {
    float d = RoundRect(x, y, x0, y0, x1, y1, s.radius);
    return extra ? std::min(d, extra(x, y)) : d;
  };
  canvas.Paint([&](float x, float y, Color* c) {
    if (s.shadow.a <= 0) return 0.0f;
    float d = body(x, y - s.shadow_dy);
    *c = s.shadow;
    return 1 - SmoothStep(-s.shadow_blur, s.shadow_blur, d);
  });
  canvas.Paint([&](float x, float y, Color* c) {
    float d = body(x, y);
    if (s.glow_width <= 0 || d <= 0) return 0.0f;
    *c = s.glow;
    float t = std::max(0.0f, 1 - d / s.glow_width);
    return t * t;
  });
  canvas.Paint([&](float x, float y, Color* c) {
    float d = body(x, y);
    float wt = std::exp(-std::max(0.0f, y - y0 - s.border_width) / s.gradient);
    float wb = std::exp(-std::max(0.0f, y1 - s.border_width - y) / s.gradient);
    *c = Mix(Mix(s.fill, s.fill_top.a > 0 ? s.fill_top : s.fill, wt),
             s.fill_bottom.a > 0 ? s.fill_bottom : s.fill, wb);
    return Coverage(d);
  });
  canvas.Paint([&](float x, float y, Color* c) {
    if (s.highlight.a <= 0) return 0.0f;
    float d = body(x, y);
    *c = s.highlight;
    float ring = Coverage(std::fabs(d + s.border_width + 0.5f) - 0.5f);
    return ring * std::exp(-std::max(0.0f, y - y0 - s.border_width - 0.5f) / 1.5f);
  });
  canvas.Paint([&](float x, float y, Color* c) {
    float d = body(x, y);
    *c = s.border;
    return Coverage(std::fabs(d + s.border_width / 2) - s.border_width / 2);
  });
}

// Drawn additively over the scene (boards, the mini map, the chat box): dark
// slate lifts what lies below, a bright rim outlines it.
Canvas AdditivePanel(const Color& fill, const Color& rim) {
  Canvas c(48, 48);
  PanelStyle s;
  s.radius = 10;
  s.fill = fill;
  s.fill_top = Mix(fill, Rgba(255, 255, 255), 0.12f);
  s.fill_bottom = Mix(fill, Rgba(0, 0, 0), 0.25f);
  s.gradient = 4;
  s.border = rim;
  s.highlight = Mix(fill, rim, 0.45f);
  s.glow = Mix(Rgba(0, 0, 0), rim, 0.35f);
  s.glow_width = 1.5f;
  Panel(c, 1, 1, 47, 47, s);
  return c;
}

Canvas Board() { return AdditivePanel(Rgba(24, 34, 38), Rgba(118, 168, 156)); }
Canvas ChatBox() { return AdditivePanel(Rgba(26, 36, 44), Rgba(108, 156, 166)); }

Canvas Button() {
  Canvas c(24, 24);
  PanelStyle s;
  s.radius = 6;
  s.fill = Rgba(238, 246, 243);
  s.fill_top = Rgba(255, 255, 255);
  s.fill_bottom = Rgba(204, 224, 216);
  s.gradient = 4;
  s.border = Rgba(96, 146, 130);
  s.highlight = Rgba(255, 255, 255);
  s.shadow = Rgba(20, 60, 48, 0.28f);
  s.shadow_dy = 1;
  s.shadow_blur = 1;
  Panel(c, 0.5f, 0.5f, 23.5f, 22.5f, s);
  return c;
}

Canvas InputField() {
  Canvas c(24, 24);
  PanelStyle s;
  s.radius = 5;
  s.fill = Rgba(255, 255, 255, 0.95f);
  s.fill_top = Rgba(232, 238, 236, 0.95f);  // a faint inner shadow
  s.gradient = 2;
  s.border = Rgba(124, 158, 148);
  Panel(c, 0.5f, 0.5f, 23.5f, 23.5f, s);
  return c;
}

Canvas ImeCandidates() {
  Canvas c(24, 24);
  PanelStyle s;
  s.radius = 4;
  s.fill = Rgba(255, 252, 238, 0.97f);
  s.fill_top = Rgba(255, 255, 250, 0.97f);
  s.border = Rgba(176, 160, 112);
  s.shadow = Rgba(40, 30, 0, 0.22f);
  s.shadow_dy = 1;
  s.shadow_blur = 1;
  Panel(c, 0.5f, 0.5f, 23.5f, 22.5f, s);
  return c;
}

Canvas Tab(bool active) {
  Canvas c(24, 24);
  PanelStyle s;
  s.radius = 6;
  if (active) {
    s.fill = Rgba(248, 252, 250, 0.96f);
    s.fill_top = Rgba(255, 255, 255, 0.98f);
    s.fill_bottom = Rgba(222, 236, 230, 0.96f);
    s.border = Rgba(116, 152, 142);
    s.highlight = Rgba(255, 255, 255);
  } else {
    s.fill = Rgba(206, 222, 216, 0.6f);
    s.fill_top = Rgba(226, 236, 232, 0.62f);
    s.fill_bottom = Rgba(186, 204, 198, 0.6f);
    s.border = Rgba(140, 166, 158, 0.75f);
  }
  s.gradient = 4;
  Panel(c, 0.5f, 0.5f, 23.5f, 23.5f, s);
  return c;
}

// A console prompt on a dark chip, drawn at full brightness on the red tab.
Canvas ScriptIcon() {
  Canvas c(16, 16);
  PanelStyle s;
  s.radius = 3;
  s.fill = Rgba(46, 50, 56);
  s.fill_top = Rgba(70, 76, 84);
  s.gradient = 3;
  s.border = Rgba(24, 26, 30);
  Panel(c, 0.5f, 0.5f, 15.5f, 15.5f, s);
  c.Paint([](float x, float y, Color* col) {
    *col = Rgba(255, 255, 255);
    float chevron = std::min(Segment(x, y, 4, 5, 7.5f, 8, 1.7f), Segment(x, y, 7.5f, 8, 4, 11, 1.7f));
    float underscore = Segment(x, y, 9, 11.2f, 12.5f, 11.2f, 1.7f);
    return Coverage(std::min(chevron, underscore));
  });
  return c;
}

Canvas NameTip() {
  Canvas c(24, 24);
  PanelStyle s;
  s.radius = 6;
  s.fill = Rgba(26, 36, 42, 0.8f);
  s.fill_top = Rgba(52, 66, 72, 0.82f);
  s.gradient = 3;
  s.border = Rgba(255, 255, 255, 0.38f);
  Panel(c, 0.5f, 0.5f, 23.5f, 23.5f, s);
  return c;
}

// 3 × 3 tiles of 24: the corners in tiles 0, 2, 3 and 5, the bottom edge with
// the root of the tail in tile 4 and the tail's tip in tile 7, below it. The
// tip sits on the middle of tile 7, which the client puts over the head.
Canvas Balloon() {
  Canvas c(72, 72);
  PanelStyle s;
  s.radius = 11;
  s.fill = Rgba(255, 255, 255, 0.96f);
  s.fill_bottom = Rgba(238, 244, 242, 0.96f);
  s.gradient = 3;
  s.border = Rgba(124, 140, 138);
  s.shadow = Rgba(0, 20, 16, 0.2f);
  s.shadow_dy = 2;
  s.shadow_blur = 2;
  auto tail = [](float x, float y) { return Triangle(x, y, 28, 40, 44, 40, 36, 66); };
  Panel(c, 1.5f, 1, 70.5f, 45, s, tail);
  return c;
}

// Five frames of 145 × 23, stacked: a row of dots on a pale pill, the lit dot
// moving one place per frame with a fading trail.
Canvas Loading() {
  Canvas c(145, 23 * 5);
  for (int frame = 0; frame < 5; ++frame) {
    float top = 23.0f * frame;
    Canvas pill(145, 23);
    PanelStyle s;
    s.radius = 11;
    s.fill = Rgba(255, 255, 255, 0.42f);
    s.fill_top = Rgba(255, 255, 255, 0.6f);
    s.gradient = 3;
    s.border = Rgba(255, 255, 255, 0.85f);
    Panel(pill, 0.5f, 0.5f, 144.5f, 22.5f, s);
    for (int dot = 0; dot < 5; ++dot) {
      int age = (frame - dot + 5) % 5;  // 0: lit now, 1: lit a frame ago, ...
      float alpha = age == 0 ? 1.0f : age == 1 ? 0.6f : 0.3f;
      float radius = age == 0 ? 4.5f : 3.5f;
      float cx = 72.5f + (dot - 2) * 20.0f, cy = 11.5f;
      pill.Paint([&](float x, float y, Color* col) {
        *col = Rgba(58, 140, 118, alpha);
        return Coverage(Circle(x, y, cx, cy, radius));
      });
      if (age == 0) {
        pill.Paint([&](float x, float y, Color* col) {
          *col = Rgba(255, 255, 255, 0.8f);
          return Coverage(Circle(x, y, cx - 1.2f, cy - 1.2f, 1.3f));
        });
      }
    }
    std::vector<unsigned char> rgba = pill.Rgba8();
    for (int y = 0; y < 23; ++y) {
      for (int x = 0; x < 145; ++x) {
        const unsigned char* p = &rgba[(y * 145 + x) * 4];
        c.Blend(x, static_cast<int>(top) + y, Rgba(p[0], p[1], p[2], p[3] / 255.0f), 1);
      }
    }
  }
  return c;
}

}  // namespace

std::vector<GuiImage> MakeGuiImages() {
  std::vector<GuiImage> images;
  images.push_back({"loading.png", Loading()});
  images.push_back({"gui/gui_balloon_base.png", Balloon()});
  images.push_back({"gui/gui_board_bg.png", Board()});
  images.push_back({"gui/gui_button_base.png", Button()});
  images.push_back({"gui/gui_inputbox_bg.png", ChatBox()});
  images.push_back({"gui/gui_inputbox_ime_bg.png", ImeCandidates()});
  images.push_back({"gui/gui_inputbox_input_bg.png", InputField()});
  images.push_back({"gui/gui_inputbox_tab_bg.png", Tab(true)});
  images.push_back({"gui/gui_inputbox_tab_inactive_bg.png", Tab(false)});
  images.push_back({"gui/gui_inputbox_tab_script_icon.png", ScriptIcon()});
  images.push_back({"gui/gui_name_tip_base.png", NameTip()});
  return images;
}

}  // namespace image_gen
