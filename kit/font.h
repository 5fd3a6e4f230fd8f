// Fonts of the graphics kit, rendered with FreeType. Registering a font file
// stands in for the private font registration of Windows: the file's family
// name becomes a face that CreateFont finds. Glyphs are rendered once into a
// shared texture atlas; text is measured and drawn character by character
// (advance widths, no kerning). An unknown face falls back to the first
// registered file. Limits: thickness is ignored; "anti-aliased" types give
// grey-level glyphs, the others monochrome ones.
// Depends on: FreeType, libepoxy (atlas upload).
#pragma once

#include <string>

namespace kit {

enum FontType {
  kFontNormal = 0,
  kFontAntialiased = 2,
};

// 0, or -1 when the file cannot be read as a font.
int RegisterFontFile(const std::string& path);

// A font handle, or -1 when no face is registered at all. Any thread.
int CreateFont(const std::wstring& face, int size, int thickness, int type);

// Sizes and positions are in 2D units (kit/graphics2d.h): the glyphs are
// rendered at the size times the 2D scale.
// Width of the text in the font; 0 for an invalid handle. Any thread.
int GetTextWidth(const std::wstring& text, int font);
// The text with the top left of its line box at (x, y); line feeds are not
// interpreted. Main thread.
int DrawText(int x, int y, const std::wstring& text, unsigned color, int font);

}  // namespace kit
