#!/usr/bin/env bash
# Stability of the characters' physics: every default character under every
# default motion for 60 s (or $1 s) through qln-model physics. Prints each
# last line and exits 1 when any body became non-finite or flew off.
#   bash bench/kit_model/physics_stability.sh [SECONDS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
RUN_DIR="${QLN_RUN_DIR:-$ROOT/build/run}"
seconds="${1:-60}"
cd "$RUN_DIR"
status=0
for model in resources/models/velloa/velloa.pmx resources/models/tavrine_unknown/tavrine.pmd; do
  for motion in stand walk run wave; do
    line="$(./qln-model physics "$model" --motion "resources/motions/basic_$motion.vmd" --seconds "$seconds")" || status=1
    echo "$(basename "$model") $motion: ${line##*$'\n'}"
  done
done
exit "$status"
