// Window, GL context and frame loop of the graphics kit.
// Stands in for the Windows kit's window and device set-up: an SDL2 window
// with an OpenGL 3.3 core context (functions through libepoxy).
// Limits: one window per process; the window icon is drawn by the kit itself
// (no resource files on Linux); "run while
// inactive" and "use from several threads" are always on. The second-instance
// check holds per working directory (an abstract Unix socket named after it).
// A visible window needs an X11 or Wayland display; a hidden one (tools) may
// render offscreen without. SDL turns SIGINT and SIGTERM into a closed window
// unless the program installed its own handlers first. Without vertical sync
// Flip keeps to about 60 frames a second.
// Depends on: SDL2, libepoxy.
#pragma once

#include <string>
#include <vector>

namespace kit {

// Settings, taken into account by Init. Each returns 0.
int SetWindowTitle(const std::wstring& title);
int SetWindowIcon(int resource_id);
int SetWindowed(bool windowed);
int SetAlwaysRun(bool on);
int SetMultiThread(bool on);
int SetAllowSecondInstance(bool allow);
int SetGraphMode(int width, int height, int color_bits, int refresh_rate);
int SetAntialias(int samples, int quality);
// Not in the original kit: lets tools render without showing a window.
int SetWindowVisible(bool visible);

// Opens the window and the GL context. -1 on failure (also when another
// client holds the same working directory and second instances are off).
int Init();
// Releases everything Init made; safe to call when not initialised.
int End();
bool IsInitialized();

// A no-op kept for the start-up sequence: all drawing goes to the back buffer.
int SetDrawTargetBackBuffer();
// The physics of models loaded from then on (kit/model.h): gravity along y
// in model units per second² (default -100), and the mode (0 and 1 simulate
// in real time, 2 off). Each returns 0; a mode outside 0 … 2 gives -1.
int SetModelLoadGravity(float gravity);
int SetModelLoadPhysicsMode(int mode);

// Files and folders dropped on the window (paths as the desktop gives them)
// are listed while accepting is on; dropped text is ignored.
int SetAcceptDroppedFiles(bool on);
int ClearDroppedFiles();
// The paths dropped since the last call, oldest first; the list is emptied.
std::vector<std::wstring> TakeDroppedFiles();
// Frame loop. ProcessMessages: 0 keeps running, -1 when the window was closed
// or the kit is not initialised. Flip and ClearScreen: 0 or -1.
int ProcessMessages();
int Flip();
int ClearScreen();

// The drawing area in pixels (the graph mode), also before Init.
int GetDrawSize(int* width, int* height);

}  // namespace kit
