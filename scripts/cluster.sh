#!/usr/bin/env bash
# A world on several servers, for a try on this machine: a nats-server with
# JetStream and N fronts of the world "try", until Ctrl+C stops them all.
#
# Usage: scripts/cluster.sh [N]    (2 fronts; build first: scripts/build.sh)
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

mkdir -p "$DIR/nats" "$DIR/tls"
# Made once and kept with the accounts, all owner-only: the world's key,
# shared by its fronts; the password the fronts log in to NATS with; and a
# private CA with the certificate NATS shows the fronts over TLS.
(
  umask 077
  [ -f "$DIR/world_key" ] || head -c 32 /dev/urandom > "$DIR/world_key"
  [ -f "$DIR/nats_password" ] || od -An -tx1 -N24 /dev/urandom | tr -d ' \n' > "$DIR/nats_password"
  if [ ! -f "$DIR/tls/nats.pem" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
      -subj "/CN=Quillane try CA" -keyout "$DIR/tls/ca.key" -out "$DIR/tls/ca.pem" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
      -keyout "$DIR/tls/nats.key" -out "$DIR/tls/nats.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\n' > "$DIR/tls/san.txt"
    openssl x509 -req -days 3650 -in "$DIR/tls/nats.csr" -CA "$DIR/tls/ca.pem" \
      -CAkey "$DIR/tls/ca.key" -CAcreateserial -extfile "$DIR/tls/san.txt" \
      -out "$DIR/tls/nats.pem" 2>/dev/null
  fi
) || die "cannot make the keys and certificates in $DIR (is openssl installed?)"
PASSWORD="$(cat "$DIR/nats_password")"
# On loopback only, with a user and TLS; the password in a file of its own
# rather than on a command line everyone's ps shows.
(umask 077 && cat > "$DIR/nats.conf") <<CONF
listen: "127.0.0.1:$NATS_PORT"
jetstream { store_dir: "$DIR/nats" }
authorization { user: "front", password: "$PASSWORD" }
tls { cert_file: "$DIR/tls/nats.pem", key_file: "$DIR/tls/nats.key" }
CONF
"$NATS" -c "$DIR/nats.conf" -l "$DIR/nats/nats.log" &
pids+=($!)
for ((i = 1; i <= FRONTS; i++)); do
  port=$((BASE_PORT + i - 1))
  mkdir -p "$DIR/front$i"
  # Raised limits, so qln-bot's users, all from this machine, get in.
  (umask 077 && cat > "$DIR/front$i/config.json") <<JSON
{"port": $port, "nats_url": "tls://front:$PASSWORD@127.0.0.1:$NATS_PORT", "world_name": "try",
 "world_key_file": "$DIR/world_key", "nats_ca_file": "$DIR/tls/ca.pem",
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
