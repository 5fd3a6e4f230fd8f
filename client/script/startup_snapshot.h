// The start-up snapshot of a script environment: the heap of a context in
// which both libraries have already run, made by the build's snapshot tool
// into the library folder. Starting from it skips compiling and running the
// libraries in every new environment.
//
// V8 cannot mix isolates made from different snapshots in one process, so
// the first environment of a process fixes the snapshot for all: later ones
// start from the same blob, and where their folder holds other libraries,
// from its bare context with the libraries loaded as usual.
//
// File layout: the line "QLN script snapshot 1", the V8 version line, the
// checksum of the two library files it was made from, the number of native
// functions it refers to, the checksum and size of the blob, then the blob. A missing, stale or damaged file is logged once
// per library folder and not used; the environment then loads the libraries
// itself.
#pragma once

#include <string>

#include <v8.h>

class StartupSnapshot {
 public:
  static constexpr char kFileName[] = "environment.snapshot";

  // The blob's context 0 holds the libraries; its default context is bare.
  static constexpr size_t kLibrariesContext = 0;

  struct Use {
    const v8::StartupData* blob = nullptr;  // nullptr: V8's own start-up data
    bool with_libraries = false;             // start from kLibrariesContext
  };

  // How an environment of `library_dir` starts. The blob is loaded and
  // checked once per process and kept for its life. `references` is the
  // number of native functions the blob refers to by index: a snapshot made
  // for another table is stale.
  static Use For(const std::string& library_dir, int references);

  // Writes `blob` with its header into `library_dir`, through a temporary
  // file so a reader never sees half of it. False on failure.
  static bool Write(const std::string& library_dir, const std::string& blob, int references);

  // FNV-1a of both library files' contents; 0 when one is missing.
  static unsigned long long LibraryChecksum(const std::string& library_dir);
};
