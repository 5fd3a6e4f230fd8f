// qln-snapshot LIBRARY_DIR: run by the build after the libraries are in the
// run folder; writes the script environments' start-up snapshot beside them.
#include <cstdio>
#include <string>

#include "client/script/script_environment.h"
#include "client/script/startup_snapshot.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qln-snapshot LIBRARY_DIR\n");
    return 2;
  }
  const std::string library_dir = argv[1];
  const std::string blob = ScriptEnvironment::CreateSnapshot(library_dir);
  if (blob.empty()) {
    std::fprintf(stderr, "qln-snapshot: the libraries in %s did not load\n", library_dir.c_str());
    return 1;
  }
  if (!StartupSnapshot::Write(library_dir, blob, ScriptEnvironment::SnapshotReferenceCount())) {
    std::fprintf(stderr, "qln-snapshot: cannot write the snapshot into %s\n", library_dir.c_str());
    return 1;
  }
  return 0;
}
