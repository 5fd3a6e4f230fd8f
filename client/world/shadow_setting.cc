#include "client/world/shadow_setting.h"

std::optional<Shadows> ParseShadows(const std::string& text) {
  if (text == "off") return Shadows::kOff;
  if (text == "ground") return Shadows::kGround;
  if (text == "full") return Shadows::kFull;
  return std::nullopt;
}

const char* ShadowsName(Shadows shadows) {
  switch (shadows) {
    case Shadows::kOff: return "off";
    case Shadows::kGround: return "ground";
    default: return "full";
  }
}

Shadows AffordableShadows(float median_ms, float frame_target) {
  // The shadow map costs about a quarter more where it is drawn at all.
  if (median_ms <= frame_target * 0.6f) return Shadows::kFull;
  if (median_ms <= frame_target) return Shadows::kGround;
  return Shadows::kOff;
}
