#!/usr/bin/env bash
# A world on several servers, for a try on this machine: a nats-server with
# JetStream and N fronts of the world "try", until Ctrl+C stops them all.
#
# Usage: scripts/cluster.sh [N]    (2 fronts; build first: scripts/build.sh)
#        scripts/cluster.sh --table
#   --table runs qln-bot's users (QLN_TABLE_USERS, "1000 4000 10000") on 1, 4
#   and 8 fronts (QLN_TABLE_FRONTS) in turn, each on a fresh world walking with
#   interest_radius 100 (on a square that grows with the crowd, so each has
#   as many within reach) and chatting every 10 s for QLN_TABLE_SECONDS (20),
#   and writes build/cluster/table.md: the machine's load, the bots' CPU and
#   each front's CPU (cores), chat and position p99, missing and dropped.
# QLN_CLUSTER_PORT picks the first front's port (39400, then 39401, ...),
# QLN_NATS_PORT the port of NATS (39499). Everything lives in build/cluster/:
# front1/qln_log.txt ..., nats/ (the accounts: they outlive a restart) and
# world_key, the fronts' shared key, nats_password and tls/ (the CA and the
# certificate of NATS, which listens on 127.0.0.1 only).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QLN_BUILD_DIR:-$ROOT/build}"
[ -d "$BUILD_DIR" ] && BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
RUN="$BUILD_DIR/run"
BASE_PORT="${QLN_CLUSTER_PORT:-39400}"
NATS_PORT="${QLN_NATS_PORT:-39499}"
NATS_MONITOR_PORT="${QLN_NATS_MONITOR_PORT:-39498}"
DIR="$BUILD_DIR/cluster"

die() { echo "cluster: $*" >&2; exit 2; }
TABLE=0
if [ "${1:-}" = "--table" ]; then TABLE=1; FRONTS=8; else FRONTS="${1:-2}"; fi
[[ "$FRONTS" =~ ^[0-9]+$ ]] && [ "$FRONTS" -ge 1 ] && [ "$FRONTS" -le 32 ] ||
  die "usage: scripts/cluster.sh [N], N from 1 to 32, or scripts/cluster.sh --table"
[ -x "$RUN/server/Server" ] || die "build first (scripts/build.sh)"
NATS="$(command -v nats-server || true)"
[ -n "$NATS" ] || NATS=/usr/sbin/nats-server
[ -x "$NATS" ] || die "nats-server is missing (scripts/install.sh installs it)"
taken() { ss -Hltn "sport = :$1" | grep -q .; }
taken "$NATS_PORT" && die "port $NATS_PORT is taken (set QLN_NATS_PORT)"
taken "$NATS_MONITOR_PORT" && die "port $NATS_MONITOR_PORT is taken (set QLN_NATS_MONITOR_PORT)"
for ((i = 0; i < FRONTS; i++)); do
  taken $((BASE_PORT + i)) && die "port $((BASE_PORT + i)) is taken (set QLN_CLUSTER_PORT)"
done

pids=()
front_pids=()
stop_world() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
  front_pids=()
}
trap stop_world EXIT
trap 'exit 0' INT TERM

# start_world N DIR [EXTRA_SETTINGS]: NATS and N fronts in DIR; sets $hosts.
start_world() {
  local fronts="$1" dir="$2" extra="${3:-}"
  mkdir -p "$dir/nats" "$dir/tls"
  # Made once and kept with the accounts, all owner-only: the world's key,
  # shared by its fronts; the password the fronts log in to NATS with; and a
  # private CA with the certificate NATS shows the fronts over TLS.
  (
    umask 077
    [ -f "$dir/world_key" ] || head -c 32 /dev/urandom > "$dir/world_key"
    [ -f "$dir/nats_password" ] || od -An -tx1 -N24 /dev/urandom | tr -d ' \n' > "$dir/nats_password"
    if [ ! -f "$dir/tls/nats.pem" ]; then
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
        -subj "/CN=Quillane try CA" -keyout "$dir/tls/ca.key" -out "$dir/tls/ca.pem" 2>/dev/null
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
        -keyout "$dir/tls/nats.key" -out "$dir/tls/nats.csr" 2>/dev/null
      printf 'subjectAltName=IP:127.0.0.1\n' > "$dir/tls/san.txt"
      openssl x509 -req -days 3650 -in "$dir/tls/nats.csr" -CA "$dir/tls/ca.pem" \
        -CAkey "$dir/tls/ca.key" -CAcreateserial -extfile "$dir/tls/san.txt" \
        -out "$dir/tls/nats.pem" 2>/dev/null
    fi
  ) || die "cannot make the keys and certificates in $dir (is openssl installed?)"
  local PASSWORD
  PASSWORD="$(cat "$dir/nats_password")"
  # On loopback only, with a user and TLS; the password in a file of its own
  # rather than on a command line everyone's ps shows.
  (umask 077 && cat > "$dir/nats.conf") <<CONF
listen: "127.0.0.1:$NATS_PORT"
jetstream { store_dir: "$dir/nats" }
authorization { user: "front", password: "$PASSWORD" }
tls { cert_file: "$dir/tls/nats.pem", key_file: "$dir/tls/nats.key" }
# Its own counters (slow consumers, what waits for each front), on loopback.
http: "127.0.0.1:$NATS_MONITOR_PORT"
CONF
  "$NATS" -c "$dir/nats.conf" -l "$dir/nats/nats.log" &
  pids+=($!)
  nats_pid=$!
  for ((i = 1; i <= fronts; i++)); do
    local port=$((BASE_PORT + i - 1))
    mkdir -p "$dir/front$i"
    # Raised limits, so qln-bot's users, all from this machine, get in.
    (umask 077 && cat > "$dir/front$i/config.json") <<JSON
{"port": $port, "nats_url": "tls://front:$PASSWORD@127.0.0.1:$NATS_PORT", "world_name": "try",
 "world_key_file": "$dir/world_key", "nats_ca_file": "$dir/tls/ca.pem",
 "max_total_read_average": 2000000000, "max_session_read_average": 1000000000,
 "max_sessions_per_address": 100000, "max_unproven_per_address": 100000,
 "max_connects_per_minute": 0, "handshake_timeout": 120$extra}
JSON
    (cd "$dir/front$i" && XDG_RUNTIME_DIR="$dir/front$i" exec "$RUN/server/Server" >/dev/null) &
    pids+=($!)
    front_pids+=($!)
  done
  hosts=""
  for ((i = 0; i < fronts; i++)); do hosts+="${hosts:+,}127.0.0.1:$((BASE_PORT + i))"; done
  # Every front has joined the world.
  for ((i = 1; i <= fronts; i++)); do
    for _ in $(seq 300); do
      grep -q "Joined world" "$dir/front$i/qln_log.txt" 2>/dev/null && break
      sleep 0.1
    done
  done
}

# CPU ticks (user + system) a process has used.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

if [ "$TABLE" = 0 ]; then
  start_world "$FRONTS" "$DIR"
  echo "cluster: NATS on 127.0.0.1:$NATS_PORT, $FRONTS fronts of the world \"try\": $hosts"
  echo "cluster: logs in $DIR/front*/qln_log.txt; Ctrl+C stops everything"
  echo "cluster: a client connects to any of them (its config.json \"port\"), or try"
  echo "         $RUN/qln-bot --users 20 --hosts $hosts"
  wait
  exit 0
fi

USERS_LIST="${QLN_TABLE_USERS:-1000 4000 10000}"
FRONTS_LIST="${QLN_TABLE_FRONTS:-1 4 8}"
SECONDS_RUN="${QLN_TABLE_SECONDS:-20}"
HZ="$(getconf CLK_TCK)"
TABLE_FILE="$DIR/table.md"
mkdir -p "$DIR"
{
  echo "| fronts | users | load before / after | bots' cores (ramp, steady) | fronts' cores (each) | nats-server's cores, slow consumers, most bytes pending | ramp | chat p99 | position p99 | missing | dropped |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
} > "$TABLE_FILE"
for users in $USERS_LIST; do
  for fronts in $FRONTS_LIST; do
    run_dir="$DIR/table-$fronts-$users"
    rm -rf "$run_dir" && mkdir -p "$run_dir"
    start_world "$fronts" "$run_dir" ', "interest_radius": 100, "position_rings": 4'
    load_before="$(cut -d' ' -f1 /proc/loadavg)"
    declare -A before=()
    for pid in "${front_pids[@]}" "$nats_pid"; do before[$pid]="$(ticks "$pid")"; done
    # What NATS holds for its slowest front, every 2 s while the bots run.
    (while sleep 2; do
       curl -s "http://127.0.0.1:$NATS_MONITOR_PORT/connz" | python3 -c \
         'import json,sys; print(max([c.get("pending_bytes",0) for c in json.load(sys.stdin)["connections"]] or [0]))' \
         2>/dev/null || true
     done > "$run_dir/nats_pending.txt") &
    sampler=$!
    # Every world's fronts make new keys on ports that come round again.
    rm -f "$DIR/bot_keys/known_servers.txt"
    # As many users on a square metre as 1,000 on qln-bot's 600 x 600: the
    # stage grows with the crowd, so a user has as many within reach.
    area="$(awk -v u="$users" 'BEGIN { printf "%.0f", 300 * sqrt(u / 1000) }')"
    started=$(date +%s.%N)
    (cd "$run_dir" && "$RUN/qln-bot" --hosts "$hosts" --users "$users" --keys "$DIR/bot_keys" \
       --duration "$SECONDS_RUN" --chat-every 10 --ramp 1000 --area "$area" --json \
       > report.json 2> bot.err) || true
    ended=$(date +%s.%N)
    load_after="$(cut -d' ' -f1 /proc/loadavg)"
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    used() {
      awk -v a="${before[$1]}" -v b="$(ticks "$1")" -v hz="$HZ" -v s="$started" -v e="$ended" \
        'BEGIN { printf "%.2f", (b - a) / hz / (e - s) }'
    }
    cores=""
    for pid in "${front_pids[@]}"; do cores+="${cores:+ }$(used "$pid")"; done
    nats="$(used "$nats_pid"), $(curl -s "http://127.0.0.1:$NATS_MONITOR_PORT/varz" |
      python3 -c 'import json,sys; print(json.load(sys.stdin).get("slow_consumers", "?"))' \
      2>/dev/null || echo "?"), $(sort -n "$run_dir/nats_pending.txt" 2>/dev/null | tail -1)"
    unset before
    stop_world
    python3 - "$run_dir/report.json" "$fronts" "$users" "$load_before" "$load_after" "$cores" \
      "$nats" >> "$TABLE_FILE" <<'PY'
import json, sys
path, fronts, users, before, after, cores, nats = sys.argv[1:]
try:
    r = json.load(open(path))
except Exception:
    print(f"| {fronts} | {users} | {before} / {after} | no report | {cores} | {nats} | | | | |")
    sys.exit()
print(f"| {fronts} | {users} | {before} / {after} | {r['ramp']['bot_cores']:.2f}, "
      f"{r['steady']['bot_cores']:.2f} | {cores} | {nats} | {r['login_seconds']:.0f} s | "
      f"{r['steady']['chat_p99_ms']:.0f} ms | {r['steady']['position_p99_ms']:.0f} ms | "
      f"{r['missing']} | {r['users'] - r['logged_in']} |")
PY
    tail -1 "$TABLE_FILE"
  done
done
echo "cluster: the table is in $TABLE_FILE"
