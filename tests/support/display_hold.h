// Keeps one client connected to the shared X display ($DISPLAY, the test
// script's xvfb-run) for a whole test process.
//
// An X server started without -noreset resets whenever its last client
// leaves, and a connection made in that moment is refused: a test that ends
// its window and opens another, or a test that starts just as another one
// closes the last window, would see no display. While this hold is
// connected the display never resets.
//
// Header-only, for test executables that link SDL2 (through qln_kit).
// Register once per executable: a file with
//   const auto* kHold = ::testing::AddGlobalTestEnvironment(new qln::test::DisplayHold);
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qln::test {

class DisplayHold : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) return;
    int ready[2], hold[2];
    // Close-on-exec: programs the tests start must not keep the hold open.
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      Hold(ready[1], hold[0]);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_fd_ = hold[1];
    // One byte once connected; EOF if it gave up. The limit only guards
    // against a hang.
    pollfd wait{ready[0], POLLIN, 0};
    char connected = 0;
    if (::poll(&wait, 1, 60000) == 1 && ::read(ready[0], &connected, 1) == 1) {
      connected_ = true;
    }
    ::close(ready[0]);
    if (!connected_) std::fprintf(stderr, "DisplayHold: could not connect to %s\n", std::getenv("DISPLAY"));
  }

  void TearDown() override {
    if (hold_fd_ >= 0) ::close(hold_fd_);
    hold_fd_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  bool connected() const { return connected_; }

 private:
  // In the child: connects through SDL's X11 driver (retrying while the
  // display is resetting), reports it, then stays until the parent closes
  // its end of `hold` (or dies).
  [[noreturn]] static void Hold(int ready, int hold) {
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool up = false;
    while (!(up = SDL_Init(SDL_INIT_VIDEO) == 0) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (up) {
      const char byte = 1;
      if (::write(ready, &byte, 1) != 1) ::_exit(1);
    }
    ::close(ready);
    char byte;
    while (up && ::read(hold, &byte, 1) > 0) {
    }
    ::_exit(0);  // no SDL_Quit: the connection goes with the process
  }

  pid_t pid_ = -1;
  int hold_fd_ = -1;
  bool connected_ = false;
};

}  // namespace qln::test
