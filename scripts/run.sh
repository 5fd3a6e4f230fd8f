#!/usr/bin/env bash
# Installs, builds and starts the client from its run folder (the client starts
# its own local server from server/Server).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QLN_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/build.sh"
cd "$BUILD_DIR/run"
if [ -x ./Client ]; then
  exec ./Client
fi
echo "run: the client is not built yet; starting the server alone (Ctrl+C stops it)"
cd server && exec ./Server
