#!/usr/bin/env bash
# Installs, builds and runs the whole test suite: CTest under a virtual X
# display, then every libFuzzer target for a fixed number of inputs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QLN_BUILD_DIR:-$ROOT/build}"
FUZZ_DIR="${QLN_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
FUZZ_RUNS="${QLN_FUZZ_RUNS:-20000}"

bash "$ROOT/scripts/build.sh"

echo "== tests"
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300

echo "== fuzzers ($FUZZ_RUNS inputs each)"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$FUZZ_DIR" -DQLN_FUZZ=ON -DQLN_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$FUZZ_DIR" --target qln_fuzz_all -j "$(nproc)" -- --no-print-directory >/dev/null
shopt -s nullglob
for fuzzer in "$FUZZ_DIR"/fuzz/*; do
  [ -x "$fuzzer" ] || continue
  name="$(basename "$fuzzer")"
  seeds="$ROOT/tests/fuzz/corpus/$name"
  corpus="$(mktemp -d)"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "-- $name"
  (cd "$FUZZ_DIR" && "$fuzzer" -runs="$FUZZ_RUNS" -max_total_time=120 -rss_limit_mb=4096 \
     "$corpus" 2>"$FUZZ_DIR/$name.log") || { tail -50 "$FUZZ_DIR/$name.log"; exit 1; }
  rm -rf "$corpus"
done
echo "== all tests passed"
