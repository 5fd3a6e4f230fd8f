// SDL2 window with an OpenGL 3.3 core context (see window.h).
// The drawing thread is the one that called Init. Failures of Init write one
// line to standard error only: the client's log must hold nothing but the
// version line when the kit cannot start.
#include "kit/window.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "kit/graphics2d.h"
#include "kit/icon.h"
#include "kit/internal2d.h"
#include "network/text.h"

namespace kit {
namespace {

// Opens, runs and tears down the process's SDL window and its GL context. The setters store their
// values in one shared state that Init reads; title and size are also applied at once to an open
// window. In each frame ProcessMessages drains SDL's queue and passes the events on to the input
// modules, ClearScreen starts the picture and Flip shows it. End releases what Init made, and Init
// also calls it to clean up after a failure part-way.
struct Settings {
  std::wstring title = L"Quillane";
  int icon = -1;
  bool windowed = false;
  bool allow_second_instance = true;
  int width = 640;
  int height = 480;
  int samples = 0;
  bool visible = true;
};

// The context decides IsInitialized and OnDrawingThread, while the window decides whether the
// frame-loop calls go ahead. Nothing here is locked.
struct State {
  Settings settings;
  SDL_Window* window = nullptr;
  SDL_GLContext context = nullptr;
  int instance_socket = -1;
  bool closed = false;
  bool accept_drops = false;
  std::vector<std::wstring> dropped;
  std::thread::id drawing_thread;
  std::chrono::steady_clock::time_point last_flip;
};

// Built on first use, so the setters work before Init.
State& S() {
  static State state;
  return state;
}

// Binds an abstract Unix socket named after the working directory. It exists
// only while this process lives, however it ends, and leaves no file behind.
int ClaimWorkingDirectory() {
  std::error_code ec;
  std::string dir = std::filesystem::current_path(ec).string();
  if (ec) return -1;
  std::string name = "quillane-client:" + dir;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The extra byte is the leading zero that marks an abstract name. With Linux's 108-byte sun_path
  // and the 16-byte prefix, paths of up to 91 bytes are used as they are.
  if (name.size() + 1 > sizeof(address.sun_path)) {
    // Too long for a socket name: use a 64-bit FNV-1a digest of the path.
    unsigned long long hash = 14695981039346656037ull;
    for (unsigned char c : dir) hash = (hash ^ c) * 1099511628211ull;
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx", hash);
    name = std::string("quillane-client#") + digest;
  }
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // In an abstract name every byte counts, so the length stops at the last character; passing the
  // whole struct would make the padding zeros part of the name.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Fails when a live process already holds the name, which is how a second instance is noticed.
  // The descriptor has to stay open, since closing it gives the name up.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

SDL_Surface* MakeIcon() {
  const int n = 32;
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, n, n, 32, SDL_PIXELFORMAT_RGBA32);
  if (!surface) return nullptr;
  const std::vector<unsigned char> icon = DrawIcon(n);
  auto* pixels = static_cast<unsigned char*>(surface->pixels);
  // Copied row by row because the surface's pitch may exceed the 128 bytes of a row.
  for (int y = 0; y < n; ++y) std::memcpy(pixels + y * surface->pitch, &icon[y * n * 4], n * 4);
  return surface;
}

// Call it before End, whose own SDL calls could replace the error text.
void Fail(const char* what) {
  std::fprintf(stderr, "kit: %s: %s\n", what, SDL_GetError());
}

}  // namespace

int SetWindowTitle(const std::wstring& title) {
  S().settings.title = title;
  if (S().window) SDL_SetWindowTitle(S().window, WideToUtf8(title).c_str());
  return 0;
}
// Only the sign matters: a negative id leaves the window without an icon, any other shows the one
// MakeIcon draws.
int SetWindowIcon(int resource_id) {
  S().settings.icon = resource_id;
  return 0;
}
int SetWindowed(bool windowed) {
  S().settings.windowed = windowed;
  return 0;
}
int SetAlwaysRun(bool) { return 0; }
int SetMultiThread(bool) { return 0; }
int SetAllowSecondInstance(bool allow) {
  S().settings.allow_second_instance = allow;
  return 0;
}
// Sizes of zero or less are refused and the old ones stay, which keeps the divisors in
// DrawToWindow above zero.
int SetGraphMode(int width, int height, int, int) {
  if (width <= 0 || height <= 0) return -1;
  S().settings.width = width;
  S().settings.height = height;
  if (S().window) SDL_SetWindowSize(S().window, width, height);
  return 0;
}
// One sample or fewer is stored as 0, the value Init takes as no multisampling.
int SetAntialias(int samples, int) {
  S().settings.samples = samples > 1 ? samples : 0;
  return 0;
}
int SetWindowVisible(bool visible) {
  S().settings.visible = visible;
  return 0;
}

// A repeated call returns 0 at once, without applying settings changed since the window was
// opened.
int Init() {
  State& s = S();
  if (s.window) return 0;
  if (!s.settings.allow_second_instance) {
    s.instance_socket = ClaimWorkingDirectory();
    if (s.instance_socket < 0) return -1;
  }
  SDL_SetHint(SDL_HINT_IME_SHOW_UI, "1");
  // Makes long compositions arrive as SDL_TEXTEDITING_EXT events, whose text ProcessMessages has
  // to free.
  SDL_SetHint(SDL_HINT_IME_SUPPORT_EXTENDED_TEXT, "1");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    Fail("SDL_Init");
    End();
    return -1;
  }
  // Without a display SDL falls back to drivers that show nothing; a window
  // the user cannot see counts as a failure unless it was asked to be hidden.
  const char* driver = SDL_GetCurrentVideoDriver();
  std::string name = driver ? driver : "";
  if (s.settings.visible && (name == "offscreen" || name == "dummy")) {
    std::fprintf(stderr, "kit: no display to open a window on\n");
    End();
    return -1;
  }
  // GL attributes affect only windows and contexts created after them, so they come before the
  // loop below.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
  Uint32 flags = SDL_WINDOW_OPENGL | (s.settings.visible ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN);
  if (!s.settings.windowed) flags |= SDL_WINDOW_FULLSCREEN;
  std::string title = WideToUtf8(s.settings.title);
  // Multisampling first when asked for; without it if the display refuses.
  for (int samples : {s.settings.samples, 0}) {
    // The pixel format is fixed when a window is created, so each try needs a new window. With 4
    // samples asked for, the loop tries 4 and then 0; with 0 it stops after one try.
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, samples ? 1 : 0);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, samples);
    s.window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                s.settings.width, s.settings.height, flags);
    if (s.window) s.context = SDL_GL_CreateContext(s.window);
    if (s.context) break;
    if (s.window) SDL_DestroyWindow(s.window);
    s.window = nullptr;
    if (!samples) break;
  }
  if (!s.context) {
    Fail("window");
    End();
    return -1;
  }
  SDL_GL_MakeCurrent(s.window, s.context);
  SDL_GL_SetSwapInterval(1);
  if (s.settings.icon >= 0) {
    if (SDL_Surface* icon = MakeIcon()) {
      SDL_SetWindowIcon(s.window, icon);
      SDL_FreeSurface(icon);
    }
  }
  s.drawing_thread = std::this_thread::get_id();
  s.closed = false;
  if (!detail::Graphics2DOpen()) {
    std::fprintf(stderr, "kit: 2D drawing could not be set up\n");
    End();
    return -1;
  }
  detail::InputOpen();
  detail::TextInputOpen();
  s.last_flip = std::chrono::steady_clock::now();
  return 0;
}

// Each part is checked before its release, so this also works after an Init that stopped half-way.
// The GL objects go first, because deleting them needs the context.
int End() {
  State& s = S();
  if (s.context) {
    detail::Graphics2DClose();
    detail::ImagesReleaseGL();
    detail::FontsReleaseGL();
    detail::InputClose();
    SDL_GL_DeleteContext(s.context);
    s.context = nullptr;
  }
  if (s.window) {
    SDL_DestroyWindow(s.window);
    s.window = nullptr;
  }
  if (SDL_WasInit(0)) SDL_Quit();
  // Released last, so the directory stays claimed until the window is gone.
  if (s.instance_socket >= 0) {
    close(s.instance_socket);
    s.instance_socket = -1;
  }
  s.drawing_thread = std::thread::id();
  return 0;
}

bool IsInitialized() { return S().context != nullptr; }

int SetDrawTargetBackBuffer() { return 0; }
int SetAcceptDroppedFiles(bool on) {
  S().accept_drops = on;
  return 0;
}
int ClearDroppedFiles() {
  S().dropped.clear();
  return 0;
}
std::vector<std::wstring> TakeDroppedFiles() {
  std::vector<std::wstring> files;
  files.swap(S().dropped);
  return files;
}

int ProcessMessages() {
  State& s = S();
  if (!s.window) return -1;
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
    switch (event.type) {
      case SDL_QUIT:
        // Only noted here, so the rest of the queue is still handled. The flag stays set, and
        // every later call returns -1 until Init opens a new window.
        s.closed = true;
        break;
      case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) s.closed = true;
        break;
      case SDL_DROPFILE:
        if (s.accept_drops && event.drop.file) s.dropped.push_back(Utf8ToWide(event.drop.file));
        // The receiver owns the string SDL allocated, so it is freed even when drops are not
        // accepted.
        SDL_free(event.drop.file);
        break;
      case SDL_DROPTEXT:
        SDL_free(event.drop.file);
        break;
      default:
        break;
    }
    detail::InputHandleEvent(event);
    detail::TextInputHandleEvent(event);
    // A second switch, because the text may be freed only after the handlers above have read it.
    switch (event.type) {
      case SDL_TEXTEDITING_EXT:
        SDL_free(event.editExt.text);
        break;
      default:
        break;
    }
  }
  return s.closed ? -1 : 0;
}

int Flip() {
  State& s = S();
  if (!s.window) return -1;
  // Queued 2D drawing has to reach the back buffer before the swap.
  Flush2D();
  SDL_GL_SwapWindow(s.window);
  // Keeps to about 60 frames a second where the display does not wait for
  // vertical sync (Xvfb, some drivers).
  using namespace std::chrono;
  auto now = steady_clock::now();
  auto frame = microseconds(16600);
  // A frame that took 10000 µs sleeps for 6600 µs. At 60 Hz vertical sync about 16667 µs have
  // already passed, so nothing is added. The time is taken again afterwards so that the sleep is
  // not counted towards the next frame.
  if (now - s.last_flip < frame) std::this_thread::sleep_for(frame - (now - s.last_flip));
  s.last_flip = steady_clock::now();
  return 0;
}

int ClearScreen() {
  State& s = S();
  if (!s.window) return -1;
  // Drops 2D drawing still queued, which would otherwise land on the cleared picture.
  detail::Discard2D();
  // glClear obeys the scissor box and the write masks, so state left by earlier drawing could
  // leave parts uncleared.
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 1);
  glClearDepth(1.0);
  glDepthMask(GL_TRUE);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  return 0;
}

int GetDrawSize(int* width, int* height) {
  if (width) *width = S().settings.width;
  if (height) *height = S().settings.height;
  return 0;
}

namespace detail {
SDL_Window* Window() { return S().window; }
// With a 640-wide drawing area in a 1280-wide window, x = 500 becomes 500 * 640 / 1280 = 250. The
// product is formed in 64 bits so that it cannot overflow.
void WindowToDraw(int* x, int* y) {
  int ww = 0, wh = 0;
  if (!S().window) return;
  SDL_GetWindowSize(S().window, &ww, &wh);
  if (ww > 0 && wh > 0 && (ww != S().settings.width || wh != S().settings.height)) {
    *x = static_cast<int>(static_cast<long long>(*x) * S().settings.width / ww);
    *y = static_cast<int>(static_cast<long long>(*y) * S().settings.height / wh);
  }
}
// The inverse of WindowToDraw, except that both round towards zero: with a 1000-wide window and a
// 640-wide area, 999 becomes 639 and returns as 998.
void DrawToWindow(int* x, int* y) {
  int ww = 0, wh = 0;
  if (!S().window) return;
  SDL_GetWindowSize(S().window, &ww, &wh);
  if (ww > 0 && wh > 0 && (ww != S().settings.width || wh != S().settings.height)) {
    *x = static_cast<int>(static_cast<long long>(*x) * ww / S().settings.width);
    *y = static_cast<int>(static_cast<long long>(*y) * wh / S().settings.height);
  }
}
// False on every thread while there is no context.
bool OnDrawingThread() {
  return S().context && std::this_thread::get_id() == S().drawing_thread;
}
}  // namespace detail

}  // namespace kit
