// The "shadows" setting: none, a shadow on the ground under every character,
// or also a shadow map for the characters near the camera. Unset, the world
// view tries ground shadows for a few seconds and keeps what the frame times
// allow.
#pragma once

#include <optional>
#include <string>

enum class Shadows { kOff, kGround, kFull };

// "off", "ground" or "full"; anything else is no choice (measured).
std::optional<Shadows> ParseShadows(const std::string& text);
const char* ShadowsName(Shadows shadows);

// What a machine whose frames took `median_ms` with ground shadows can
// afford within `frame_target` ms.
Shadows AffordableShadows(float median_ms, float frame_target);
