#!/usr/bin/env bash
# Soak test, run by hand (scripts/test.sh does not): a server with raised
# read limits and USERS bots (200) walking and chatting every 2 s for MINUTES
# (10). It passes when no message is missing or duplicated, no bot was
# refused, banished or lost, and the server's resident memory at the end is
# within 10 % of what it was one minute after everybody arrived.
#
# Usage: scripts/soak.sh [USERS] [MINUTES]    (build first: scripts/build.sh)
# QLN_SOAK_PORT picks the port (39480).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QLN_BUILD_DIR:-$ROOT/build}"
[ -d "$BUILD_DIR" ] && BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
RUN="$BUILD_DIR/run"
USERS="${1:-200}"
MINUTES="${2:-10}"
PORT="${QLN_SOAK_PORT:-39480}"
SECONDS_TOTAL=$((MINUTES * 60))
[ -x "$RUN/qln-bot" ] && [ -x "$RUN/server/Server" ] || { echo "soak: build first (scripts/build.sh)"; exit 2; }
[ "$SECONDS_TOTAL" -gt 90 ] || { echo "soak: run for two minutes at least"; exit 2; }
if ss -Hltn "sport = :$PORT" | grep -q .; then echo "soak: port $PORT is taken (set QLN_SOAK_PORT)"; exit 2; fi

work="$(mktemp -d)"
server_pid="" bot_pid=""
cleanup() {
  [ -n "$bot_pid" ] && kill "$bot_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

mkdir "$work/server"
# Every bot comes from 127.0.0.1 and each sends more than a person types.
cat > "$work/server/config.json" <<JSON
{"port": $PORT, "max_total_read_average": 2000000000, "max_session_read_average": 1000000000,
 "max_sessions_per_address": 100000, "max_unproven_per_address": 100000,
 "max_connects_per_minute": 0, "handshake_timeout": 120}
JSON
(cd "$work/server" && XDG_RUNTIME_DIR="$work/server" exec "$RUN/server/Server" >/dev/null) &
server_pid=$!
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }
arrived() { grep -q "users $USERS in, 0 connecting" "$work/progress.txt" 2>/dev/null; }
for _ in $(seq 300); do
  ss -Hltn "sport = :$PORT" | grep -q . && break
  sleep 0.1
done

# The server is new, and so is its key: the bots must not refuse it for a
# key remembered from an earlier soak on this port.
rm -f "$BUILD_DIR/soak_keys/known_servers.txt"
echo "soak: $USERS bots for $MINUTES minutes against the server in $work/server"
# In the work folder, which then holds the bots' log too.
(cd "$work" && exec "$RUN/qln-bot" --port "$PORT" --users "$USERS" --duration "$SECONDS_TOTAL" \
  --chat-every 2 --keys "$BUILD_DIR/soak_keys" --json) >"$work/report.json" \
  2> >(tee "$work/progress.txt" >&2) &
bot_pid=$!

# Key generation on a first run comes before anybody connects.
until arrived; do
  kill -0 "$bot_pid" 2>/dev/null || break
  sleep 1
done
start=$SECONDS
sleep 60
rss_first=$(rss)
echo "soak: server resident memory after the first minute: $rss_first kB"
# A line a minute shows whether memory levels off or keeps growing.
for minute in $(seq 2 "$MINUTES"); do
  left=$((minute * 60 - (SECONDS - start)))
  # The last sample comes just before the bots leave.
  [ "$minute" -lt "$MINUTES" ] || left=$((left - 5))
  [ "$left" -le 0 ] || sleep "$left"
  rss_end=$(rss)
  echo "soak: server resident memory after minute $minute: $rss_end kB"
done
status=0
wait "$bot_pid" || status=$?
bot_pid=""
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=""

field() { sed -n "s/.*\"$1\":\([^,}]*\).*/\1/p" "$work/report.json"; }
if [ ! -s "$work/report.json" ]; then
  echo "soak: qln-bot gave no report (status $status):"
  tail -5 "$work/progress.txt"
  exit 1
fi
growth=$(awk -v a="$rss_first" -v b="$rss_end" 'BEGIN { printf "%.1f", (b - a) * 100 / a }')
echo "soak: logged in $(field logged_in) of $USERS, refused $(field refused), banished $(field banished), failed $(field failed)"
echo "soak: messages sent $(field sent), copies delivered $(field delivered) of $(field expected), missing $(field missing), duplicated $(field duplicated)"
echo "soak: latency p50 $(field latency_p50_ms) ms, p99 $(field latency_p99_ms) ms, max $(field latency_max_ms) ms"
echo "soak: server memory $rss_first kB -> $rss_end kB ($growth %)"
# The log may have been rotated meanwhile: oldest file first.
for log in "$work/server"/qln_log.3.txt "$work/server"/qln_log.2.txt "$work/server"/qln_log.1.txt \
  "$work/server/qln_log.txt"; do
  [ ! -f "$log" ] || grep -h "INFO: Load:" "$log"
done | tail -2 | sed 's/^/soak: server: /'

memory_ok=$(awk -v g="$growth" 'BEGIN { print (g <= 10 && g >= -10) ? 1 : 0 }')
if [ "$status" -eq 0 ] && [ "$memory_ok" -eq 1 ]; then
  echo "soak: PASSED"
  rm -rf "$work"
else
  echo "soak: FAILED (qln-bot status $status; files kept in $work)"
  exit 1
fi
