/*
 * Holds the font handle in a static that is initialised once.
 */
#include "client/ui/ui_font.h"

#include "kit/font.h"

int SharedFont15() {
  static const int font = kit::CreateFont(L"UmePlus P Gothic", 15, 1, kit::kFontAntialiased);
  return font;
}
