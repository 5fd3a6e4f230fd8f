// FreeType fonts with a shared glyph atlas (see font.h).
// Glyphs are rendered at the font's size times the 2D scale into 1024 × 1024
// grey pages on any thread; the drawing
// thread uploads the rows that changed before it draws. The pages are R8
// textures swizzled to (1, 1, 1, coverage), so the 2D shader treats them like
// any image with alpha.
#include "kit/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kit/graphics2d.h"
#include "kit/internal2d.h"
#include "network/text.h"

namespace kit {
namespace {

// Side of a page in texels, and the stride of its pixel rows; a glyph wider or taller than this
// gets no place in the atlas.
constexpr int kPage = 1024;

struct Page {
  std::vector<unsigned char> pixels = std::vector<unsigned char>(kPage * kPage, 0);
  // Glyphs fill a page in shelves from the top; these are the next free column, the top of the
  // open shelf and the height of its tallest glyph so far.
  int shelf_x = 0, shelf_y = 0, shelf_h = 0;
  // Half-open range; y1 >= y2 means nothing is pending, so kPage and 0 let the first min and max
  // set both ends.
  int dirty_y1 = kPage, dirty_y2 = 0;  // rows not yet uploaded
  GLuint texture = 0;
};

struct Glyph {
  int page = -1;  // -1: nothing to draw (space, control character)
  int x = 0, y = 0, w = 0, h = 0;
  int left = 0, top = 0, advance = 0;
};

// The glyphs of one pixel size.
struct Sized {
  int ascender = 0;
  // Found by character code; references to entries survive rehashing, so GetGlyph can hand them
  // out.
  std::unordered_map<char32_t, Glyph> glyphs;
};

// Rendered at its size times the 2D scale; each scale seen keeps its glyphs.
struct Font {
  FT_Face face = nullptr;
  bool antialiased = true;
  int size = 0;
  int pixel_size = 0;  // the face's current size
  std::map<int, Sized> sizes;
  // Points into sizes, whose map nodes stay put when further sizes are added.
  Sized* current = nullptr;
};

struct Registered {
  std::string path;
  std::string family;
};

struct State {
  // Taken by the public functions and FontsReleaseGL; the helpers below rely on the caller holding
  // it and must not lock it again.
  std::mutex mutex;
  FT_Library library = nullptr;
  std::vector<Registered> files;
  // A font's handle is its index here, so entries must not be removed or reordered.
  std::vector<std::unique_ptr<Font>> fonts;
  std::vector<std::unique_ptr<Page>> pages;
};

State& S() {
  static State state;
  return state;
}

bool Library() {
  State& s = S();
  return s.library || FT_Init_FreeType(&s.library) == 0;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Places a w × h bitmap in a page; returns the page index.
int Place(int w, int h, int* x, int* y) {
  State& s = S();
  if (w > kPage || h > kPage) return -1;
  for (;;) {
    if (s.pages.empty()) s.pages.push_back(std::make_unique<Page>());
    Page& p = *s.pages.back();
    if (p.shelf_x + w > kPage) {
      // The extra row and the extra column below keep neighbouring glyphs one texel apart: after a
      // shelf at 0 with height 20, the next starts at 21.
      p.shelf_y += p.shelf_h + 1;
      p.shelf_x = 0;
      p.shelf_h = 0;
    }
    if (p.shelf_y + h <= kPage) {
      *x = p.shelf_x;
      *y = p.shelf_y;
      p.shelf_x += w + 1;
      p.shelf_h = std::max(p.shelf_h, h);
      return static_cast<int>(s.pages.size() - 1);
    }
    s.pages.push_back(std::make_unique<Page>());
  }
}

// Sets the face to the size the 2D scale asks for.
Sized& Use(Font& font, double scale) {
  const int pixel_size = std::max(1, static_cast<int>(std::lround(font.size * scale)));
  if (pixel_size != font.pixel_size || !font.current) {
    FT_Set_Pixel_Sizes(font.face, 0, static_cast<FT_UInt>(pixel_size));
    font.pixel_size = pixel_size;
    auto [it, fresh] = font.sizes.try_emplace(pixel_size);
    // FreeType metrics are in 1/64 pixel; adding 32 before the shift rounds to the nearest pixel,
    // so 1000 (15.6 pixels) becomes 16.
    if (fresh) it->second.ascender = static_cast<int>((font.face->size->metrics.ascender + 32) >> 6);
    font.current = &it->second;
  }
  return *font.current;
}

// Returns the cached glyph of the current size or renders it into a page. Control characters and
// failed loads are cached too, as empty glyphs with no advance, so they are not tried again.
const Glyph& GetGlyph(Font& font, char32_t code) {
  Sized& sized = *font.current;
  auto found = sized.glyphs.find(code);
  if (found != sized.glyphs.end()) return found->second;
  Glyph glyph;
  if (code >= 0x20 && code != 0x7F) {
    FT_Int32 flags = FT_LOAD_RENDER |
                     (font.antialiased ? FT_LOAD_TARGET_NORMAL : FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME);
    if (FT_Load_Char(font.face, code, flags) == 0) {
      FT_GlyphSlot slot = font.face->glyph;
      const FT_Bitmap& bitmap = slot->bitmap;
      // Stored before a place is sought, so spaces and glyphs too large for a page still move the
      // pen.
      glyph.advance = static_cast<int>((slot->advance.x + 32) >> 6);
      glyph.left = slot->bitmap_left;
      glyph.top = slot->bitmap_top;
      int w = static_cast<int>(bitmap.width), h = static_cast<int>(bitmap.rows);
      if (w > 0 && h > 0) {
        glyph.page = Place(w, h, &glyph.x, &glyph.y);
        if (glyph.page >= 0) {
          Page& page = *S().pages[glyph.page];
          for (int row = 0; row < h; ++row) {
            // Rows are stepped by pitch because FreeType may pad them beyond the glyph's width.
            const unsigned char* src = bitmap.buffer + row * bitmap.pitch;
            unsigned char* dst = page.pixels.data() + (glyph.y + row) * kPage + glyph.x;
            for (int col = 0; col < w; ++col) {
              // Monochrome bitmaps pack eight pixels to a byte, leftmost in the high bit: column
              // 10 is byte 1, mask 0x20. They are widened to 0 or 255 so both kinds share a page
              // format.
              if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO)
                dst[col] = (src[col >> 3] & (0x80 >> (col & 7))) ? 255 : 0;
              else
                dst[col] = src[col];
            }
          }
          page.dirty_y1 = std::min(page.dirty_y1, glyph.y);
          page.dirty_y2 = std::max(page.dirty_y2, glyph.y + h);
          glyph.w = w;
          glyph.h = h;
        }
      }
    }
  }
  return sized.glyphs.emplace(code, glyph).first->second;
}

// Drawing thread: brings every page's texture up to date.
void UploadPages() {
  for (auto& page_ptr : S().pages) {
    Page& page = *page_ptr;
    // A page without a texture is new or had it released; the whole of it is sent from the copy in
    // memory, which also covers any dirty rows.
    if (!page.texture) {
      glGenTextures(1, &page.texture);
      glBindTexture(GL_TEXTURE_2D, page.texture);
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, kPage, kPage, 0, GL_RED, GL_UNSIGNED_BYTE,
                   page.pixels.data());
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
      glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
      page.dirty_y1 = kPage;
      page.dirty_y2 = 0;
    } else if (page.dirty_y1 < page.dirty_y2) {
      glBindTexture(GL_TEXTURE_2D, page.texture);
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
      // Whole rows are sent, so the source is contiguous and needs no row length.
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, page.dirty_y1, kPage, page.dirty_y2 - page.dirty_y1,
                      GL_RED, GL_UNSIGNED_BYTE, page.pixels.data() + page.dirty_y1 * kPage);
      page.dirty_y1 = kPage;
      page.dirty_y2 = 0;
    }
  }
}

Font* Find(int handle) {
  State& s = S();
  if (handle < 0 || handle >= static_cast<int>(s.fonts.size())) return nullptr;
  return s.fonts[handle].get();
}

}  // namespace

int RegisterFontFile(const std::string& path) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!Library()) return -1;
  FT_Face face = nullptr;
  if (FT_New_Face(s.library, path.c_str(), 0, &face) != 0) return -1;
  std::string family = face->family_name ? face->family_name : "";
  FT_Done_Face(face);
  s.files.push_back({path, family});
  return 0;
}

int CreateFont(const std::wstring& face_name, int size, int, int type) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.files.empty() || size <= 0 || !Library()) return -1;
  std::string wanted = Lower(WideToUtf8(face_name));
  const Registered* file = &s.files.front();
  // The search does not stop at a match, so of several files with the same family the last
  // registered wins; with no match the first file stays chosen.
  for (const Registered& r : s.files)
    if (Lower(r.family) == wanted) file = &r;
  auto font = std::make_unique<Font>();
  // Each font opens its own face, since the pixel size is state of the face.
  if (FT_New_Face(s.library, file->path.c_str(), 0, &font->face) != 0) return -1;
  font->size = size;
  font->antialiased = type == kFontAntialiased;
  s.fonts.push_back(std::move(font));
  return static_cast<int>(s.fonts.size() - 1);
}

int GetTextWidth(const std::wstring& text, int handle) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  Font* font = Find(handle);
  if (!font) return 0;
  const double scale = Get2DScale();
  Use(*font, scale);
  int width = 0;
  for (wchar_t c : text) width += GetGlyph(*font, static_cast<char32_t>(c)).advance;
  // Advances are summed in whole pixels and converted to 2D units once, so rounding does not build
  // up per character: 100 pixels at scale 1.5 give 67.
  return static_cast<int>(std::lround(width / scale));
}

int DrawText(int x, int y, const std::wstring& text, unsigned color, int handle) {
  if (!detail::OnDrawingThread()) return -1;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  Font* font = Find(handle);
  if (!font) return -1;
  const double scale = Get2DScale();
  const Sized& sized = Use(*font, scale);
  // All glyphs are rendered before the upload, so the loop below finds them cached and every page
  // it draws from has an up-to-date texture.
  for (wchar_t c : text) GetGlyph(*font, static_cast<char32_t>(c));
  UploadPages();
  // Glyphs land on whole pixels, one texel to a pixel, whatever the scale.
  const float unit = static_cast<float>(1.0 / scale);
  int pen = static_cast<int>(std::lround(x * scale));
  const int top = static_cast<int>(std::lround(y * scale)) + sized.ascender;
  for (wchar_t c : text) {
    const Glyph& g = GetGlyph(*font, static_cast<char32_t>(c));
    if (g.page >= 0) {
      // The pen and bearings are in pixels; unit turns them back into 2D units. FreeType's top
      // counts upwards from the baseline, hence the subtraction.
      const float gx = (pen + g.left) * unit, gy = (top - g.top) * unit;
      detail::PushQuad(s.pages[g.page]->texture, kPage, kPage, gx, gy, gx + g.w * unit,
                       gy + g.h * unit, g.x, g.y, g.x + g.w, g.y + g.h, color, false);
    }
    pen += g.advance;
  }
  return 0;
}

namespace detail {

// Glyphs and page pixels are kept; the zeroed names make the next UploadPages create the textures
// again.
void FontsReleaseGL() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& page : s.pages) {
    if (page->texture) glDeleteTextures(1, &page->texture);
    page->texture = 0;
  }
}

}  // namespace detail

}  // namespace kit
