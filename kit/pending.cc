// Bodies of the 2D half that have not landed yet; replaced file by file.
#include "kit/font.h"
#include "kit/gl.h"
#include "kit/graphics2d.h"
#include "kit/image.h"
#include "kit/input.h"
#include "kit/screenshot.h"
#include "kit/text_input.h"
#include "kit/window.h"

namespace kit {
// Gives the 2D, input, font and text functions bodies that need no window, so code calling them
// links and runs. Window and drawing setters drop their arguments and return 0, while calls that
// would hand back an image, font or text input handle return -1. The free functions keep no state
// between calls, so a setter never changes what a getter reports. Real results come from
// MakeColor, which packs a colour, and from the TextBuffer setters, which store into the object's
// own fields.
int SetWindowTitle(const std::wstring&) { return 0; }
int SetWindowIcon(int) { return 0; }
int SetWindowed(bool) { return 0; }
int SetAlwaysRun(bool) { return 0; }
int SetMultiThread(bool) { return 0; }
int SetAllowSecondInstance(bool) { return 0; }
int SetGraphMode(int, int, int, int) { return 0; }
int SetAntialias(int, int) { return 0; }
int SetWindowVisible(bool) { return 0; }
// Agrees with IsInitialized, which stays false whatever was called before.
int Init() { return -1; }
int End() { return 0; }
bool IsInitialized() { return false; }
int SetDrawTargetBackBuffer() { return 0; }
int SetAcceptDroppedFiles(bool) { return 0; }
int ClearDroppedFiles() { return 0; }
int SetModelLoadGravity(float) { return 0; }
int SetModelLoadPhysicsMode(int) { return 0; }
int ProcessMessages() { return -1; }
int Flip() { return -1; }
int ClearScreen() { return -1; }
// A fixed, nonzero size keeps layout arithmetic defined; either pointer may be null when only one
// side is wanted.
int GetDrawSize(int* w, int* h) { if (w) *w = 800; if (h) *h = 600; return 0; }

// Packs as 0xRRGGBB, so (255, 128, 0) gives 0xFF8000. The masks wrap instead of clamping: 256
// becomes 0 and -1 becomes 255.
unsigned MakeColor(int r, int g, int b) { return (unsigned(r & 255) << 16) | (unsigned(g & 255) << 8) | unsigned(b & 255); }
int SetBlendMode(int, int) { return 0; }
int SetBrightness(int, int, int) { return 0; }
int SetClipRect(int, int, int, int) { return 0; }
int DrawBox(int, int, int, int, unsigned, bool) { return 0; }
int DrawCircle(int, int, int, unsigned, bool) { return 0; }
int DrawLine(int, int, int, int, unsigned, int) { return 0; }
int DrawImage(int, int, int, bool) { return -1; }
int DrawImageRectStretched(float, float, float, float, int, int, int, int, int, bool) { return -1; }
void Flush2D() {}

int LoadImage(const std::wstring&) { return -1; }
int LoadImageFromMemory(const void*, std::size_t) { return -1; }
// The handle array is left unwritten, so its contents mean nothing after the -1.
int LoadDividedImage(const std::wstring&, int, int, int, int, int, int*) { return -1; }
int LoadDividedImageFromMemory(const void*, std::size_t, int, int, int, int, int, int*) { return -1; }
int GetImageSize(int, int*, int*) { return -1; }

int RegisterFontFile(const std::string&) { return -1; }
int CreateFont(const std::wstring&, int, int, int) { return -1; }
int GetTextWidth(const std::wstring&, int) { return 0; }
int DrawText(int, int, const std::wstring&, unsigned, int) { return -1; }
int GetFontLineHeight(int) { return 0; }

int ScancodeToKeyCode(int) { return 0; }
// Writes a defined point even though it returns -1, which covers callers that ignore the result.
int GetMousePosition(int* x, int* y) { if (x) *x = 0; if (y) *y = 0; return -1; }
int GetMouseButtons() { return 0; }
int GetMouseWheel(bool) { return 0; }
// The parameter is really a plain pointer, so the caller must own 256 writable bytes. Clearing
// them makes every key read as released.
int GetAllKeyStates(char keys[256]) { for (int i = 0; i < 256; ++i) keys[i] = 0; return -1; }
int GetJoypadCount() { return 0; }
int GetJoypadRawState(JoypadRawState* s) { if (s) *s = JoypadRawState(); return -1; }
int GetJoypadHat(int) { return -1; }
unsigned GetJoypadBits() { return 0; }
int SetMouseCursorVisible(bool) { return 0; }
bool IsMouseCursorVisible() { return true; }
int SetMousePosition(int, int) { return 0; }
bool IsWindowActive() { return false; }

// Puts the cursor behind the last wchar_t and drops the selection: L"abc" gives cursor 3 and both
// selection ends -1.
void TextBuffer::SetText(const std::wstring& t) { text_ = t; cursor_ = int(t.size()); sel_start_ = sel_end_ = -1; }
// Stored without clamping to the text length, so the range is the caller's to keep.
void TextBuffer::SetCursor(int p) { cursor_ = p; }
void TextBuffer::SetSelection(int s, int e) { sel_start_ = s; sel_end_ = e; }
void TextBuffer::Insert(const std::wstring&) {}
void TextBuffer::Backspace() {}
void TextBuffer::Delete() {}
void TextBuffer::MoveLeft(bool) {}
void TextBuffer::MoveRight(bool) {}
void TextBuffer::MoveHome(bool) {}
void TextBuffer::MoveEnd(bool) {}
void TextBuffer::SelectAll() {}
std::wstring TextBuffer::SelectedText() const { return {}; }
int CreateTextInput(int) { return -1; }
int DeleteTextInput(int) { return -1; }
int SetActiveTextInput(int) { return 0; }
int GetActiveTextInput() { return -1; }
int CheckTextInputEnded(int) { return -1; }
int ReactivateTextInput(int) { return -1; }
std::wstring GetTextInputText(int) { return {}; }
int SetTextInputText(int, const std::wstring&) { return -1; }
int GetTextInputCursor(int) { return -1; }
int SetTextInputCursor(int, int) { return -1; }
int SetTextInputSelection(int, int, int) { return -1; }
int GetTextInputSelection(int, int*, int*) { return -1; }
int SetImeEnabled(bool) { return 0; }
bool IsImeEnabled() { return false; }
int GetImeState(ImeState* s) { if (s) *s = ImeState(); return 0; }
int SetImeCaretRect(int, int, int, int) { return 0; }

int SaveScreenPng(int, int, int, int, const std::wstring&) { return -1; }
}  // namespace kit

