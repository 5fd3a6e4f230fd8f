#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QLN_BUILD_DIR:-$ROOT/build}"
QLN_BUILD_DIR="$BUILD_DIR" bash "$ROOT/scripts/install.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" -- --no-print-directory >/dev/null ||
  cmake --build "$BUILD_DIR" -j 1 -- --no-print-directory # show the error readably
