#!/usr/bin/env bash
# A world on several servers, for a try on this machine: a nats-server with
# JetStream and N fronts of the world "try", until Ctrl+C stops them all.
#
# Usage: scripts/cluster.sh [N]    (2 fronts; build first: scripts/build.sh)
# QLN_CLUSTER_PORT picks the first front's port (39400, then 39401, ...),
# QLN_NATS_PORT the port of NATS (39499). Everything lives in build/cluster/:
# front1/qln_log.txt ..., nats/ (the accounts: they outlive a restart) and
# world_key, the fronts' shared key.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QLN_BUILD_DIR:-$ROOT/build}"
[ -d "$BUILD_DIR" ] && BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
RUN="$BUILD_DIR/run"
FRONTS="${1:-2}"
BASE_PORT="${QLN_CLUSTER_PORT:-39400}"
NATS_PORT="${QLN_NATS_PORT:-39499}"
DIR="$BUILD_DIR/cluster"

die() { echo "cluster: $*" >&2; exit 2; }
[[ "$FRONTS" =~ ^[0-9]+$ ]] && [ "$FRONTS" -ge 1 ] && [ "$FRONTS" -le 32 ] ||
  die "usage: scripts/cluster.sh [N], N from 1 to 32"
[ -x "$RUN/server/Server" ] || die "build first (scripts/build.sh)"
NATS="$(command -v nats-server || true)"
[ -n "$NATS" ] || NATS=/usr/sbin/nats-server
[ -x "$NATS" ] || die "nats-server is missing (scripts/install.sh installs it)"
taken() { ss -Hltn "sport = :$1" | grep -q .; }
taken "$NATS_PORT" && die "port $NATS_PORT is taken (set QLN_NATS_PORT)"
for ((i = 0; i < FRONTS; i++)); do
  taken $((BASE_PORT + i)) && die "port $((BASE_PORT + i)) is taken (set QLN_CLUSTER_PORT)"
done

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

mkdir -p "$DIR/nats"
# The world's key, shared by its fronts: made once, kept with the accounts.
if [ ! -f "$DIR/world_key" ]; then
  (umask 077 && head -c 32 /dev/urandom > "$DIR/world_key")
fi
"$NATS" -js -a 127.0.0.1 -p "$NATS_PORT" -sd "$DIR/nats" -l "$DIR/nats/nats.log" &
pids+=($!)
for ((i = 1; i <= FRONTS; i++)); do
  port=$((BASE_PORT + i - 1))
  mkdir -p "$DIR/front$i"
  # Raised limits, so qln-bot's users, all from this machine, get in.
  cat > "$DIR/front$i/config.json" <<JSON
{"port": $port, "nats_url": "nats://127.0.0.1:$NATS_PORT", "world_name": "try",
 "world_key_file": "$DIR/world_key",
 "max_total_read_average": 2000000000, "max_session_read_average": 1000000000,
 "max_sessions_per_address": 100000, "max_unproven_per_address": 100000,
 "max_connects_per_minute": 0, "handshake_timeout": 120}
JSON
  (cd "$DIR/front$i" && XDG_RUNTIME_DIR="$DIR/front$i" exec "$RUN/server/Server" >/dev/null) &
  pids+=($!)
done

hosts=""
for ((i = 0; i < FRONTS; i++)); do hosts+="${hosts:+,}127.0.0.1:$((BASE_PORT + i))"; done
echo "cluster: NATS on 127.0.0.1:$NATS_PORT, $FRONTS fronts of the world \"try\": $hosts"
echo "cluster: logs in $DIR/front*/qln_log.txt; Ctrl+C stops everything"
echo "cluster: a client connects to any of them (its config.json \"port\"), or try"
echo "         $RUN/qln-bot --users 20 --hosts $hosts"
wait
