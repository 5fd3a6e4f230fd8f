// The interface scale: how many pixels one unit of the 2D interface (boards,
// text, tips, balloons, the mini map, the menu, the cards' panels) takes.
// Everything 2D is laid out for an 800 × 600 window, so by default the scale
// follows the window's height, 1 at 600 lines.
#pragma once

// The scale the `interface_scale` setting gives in a window `window_height`
// pixels high: the setting itself (kept within kMin … kMax), or with 0 or
// less, the height over 600 (kept within kMinAuto … kMax).
double InterfaceScale(double setting, int window_height);

// Sets the kit's 2D scale from the setting and the drawing area's height.
void ApplyInterfaceScale(double setting);

constexpr double kMinInterfaceScale = 0.5;
// Below it text gets too small to read.
constexpr double kMinAutoInterfaceScale = 0.75;
constexpr double kMaxInterfaceScale = 4.0;
