#!/usr/bin/env bash
# Builds the Debian package into build/ and checks it: its file list, the
# desktop entry, the AppStream metainfo and the server's systemd unit.
#   scripts/package.sh          build and check build/quillane_<version>_amd64.deb
#   scripts/package.sh --test   also install it into a fresh Debian 12 chroot
#                               (debootstrap, kept in build/chroot) and start
#                               the server and the client there
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QLN_BUILD_DIR:-$ROOT/build}"
MIRROR="${QLN_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
die() { echo "package: $*" >&2; exit 1; }

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
need=()
for tool in desktop-file-validate:desktop-file-utils appstreamcli:appstream \
            systemd-analyze:systemd dpkg-deb:dpkg ss:iproute2; do
  command -v "${tool%%:*}" >/dev/null || need+=("${tool##*:}")
done
[ "${1:-}" = --test ] && ! command -v debootstrap >/dev/null && need+=(debootstrap)
if [ ${#need[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

bash "$ROOT/scripts/build.sh"
rm -f "$BUILD_DIR"/quillane_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null) || die "cpack failed"
deb="$(ls "$BUILD_DIR"/quillane_*_amd64.deb)"
echo "package: $deb"

# The file list holds the programs, the resources and the desktop files.
list="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for path in ./opt/quillane/Client ./opt/quillane/server/Server ./opt/quillane/qln-model \
            ./opt/quillane/qln-script ./opt/quillane/resources/js/environment.snapshot \
            ./opt/quillane/resources/images/loading.png ./opt/quillane/resources/motions/ \
            ./opt/quillane/resources/models/ ./opt/quillane/cards/ \
            ./opt/quillane/qln-bot ./usr/bin/qln-bot ./opt/quillane/qln-admin ./usr/bin/qln-admin \
            ./usr/lib/sysusers.d/quillane-server.conf \
            ./usr/bin/quillane ./usr/bin/qln-server ./usr/bin/qln-script ./usr/bin/qln-model \
            ./usr/share/applications/quillane.desktop \
            ./usr/share/metainfo/io.github.quillane.Quillane.metainfo.xml \
            ./usr/share/icons/hicolor/256x256/apps/quillane.png \
            ./lib/systemd/system/quillane-server.service; do
  grep -qxF "$path" <<<"$list" || die "the package lacks $path"
done
if dpkg-deb -c "$deb" | grep -q 'qln_log.txt\|account.xml'; then die "the package holds run-time files"; fi

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
dpkg-deb -x "$deb" "$stage"
desktop-file-validate "$stage/usr/share/applications/quillane.desktop"
appstreamcli validate --no-net --explain "$stage/usr/share/metainfo/io.github.quillane.Quillane.metainfo.xml"
# The unit names /opt/quillane/server/Server: check it against the staged copy.
sed "s#/opt/quillane#$stage/opt/quillane#" "$stage/lib/systemd/system/quillane-server.service" \
  > "$stage/quillane-server.service"
SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$stage/quillane-server.service" 2>&1 |
  grep -v -e 'Failed to setup working directory' -e 'Cannot add dependency job' \
         -e 'Failed to connect to bus' -e 'Failed to.*journal' >&2 && die "systemd-analyze verify failed" || true
echo "package: file list, desktop entry, metainfo and unit checked"

[ "${1:-}" = --test ] || exit 0

# A clean Debian 12 to install into, made once and reused.
chroot="$BUILD_DIR/chroot"
if [ ! -x "$chroot/usr/bin/apt-get" ]; then
  rm -rf "$chroot"
  $SUDO debootstrap --variant=minbase bookworm "$chroot" "$MIRROR" >/dev/null || die "debootstrap failed"
fi
in_chroot() { $SUDO chroot "$chroot" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
for fs in proc sys dev dev/pts; do
  mountpoint -q "$chroot/$fs" || $SUDO mount --bind "/$fs" "$chroot/$fs"
done
trap 'for fs in dev/pts dev sys proc; do $SUDO umount -l "$chroot/$fs" 2>/dev/null || true; done; rm -rf "$stage"' EXIT
cp "$deb" "$chroot/tmp/quillane.deb"
in_chroot apt-get update -qq
DEBIAN_FRONTEND=noninteractive in_chroot apt-get install -y -qq /tmp/quillane.deb xvfb xauth >/dev/null ||
  die "the package does not install"
in_chroot getent passwd quillane-server >/dev/null || die "the package did not make the server's user"
in_chroot sh -c 'id player >/dev/null 2>&1 || useradd -m player'

# The server, stand-alone in a folder of its own (the shell and the wrapper
# exec it, so the job's pid is the server's).
# A port nothing on this machine listens on (not the default one, which
# other programs here may take): the chroot shares the network.
port=$((20000 + RANDOM % 20000))
while ss -ltnu 2>/dev/null | grep -q ":$port "; do port=$((20000 + RANDOM % 20000)); done
mkdir -p "$chroot/srv/world"
rm -f "$chroot/srv/world/qln_log.txt"
echo "{\"port\": $port}" > "$chroot/srv/world/config.json"
$SUDO chroot "$chroot" /usr/bin/env -i PATH=/usr/bin:/bin sh -c 'cd /srv/world && exec qln-server > server.out 2>&1' &
server=$!
for _ in $(seq 60); do grep -q 'Stand-alone Mode' "$chroot/srv/world/qln_log.txt" 2>/dev/null && break; sleep 0.5; done
grep -q 'Stand-alone Mode' "$chroot/srv/world/qln_log.txt" || die "qln-server did not start"
if in_chroot test -x /usr/bin/qln-bot; then
  in_chroot qln-bot --port "$port" --users 2 --duration 3 --keys /tmp/bot-keys >/dev/null || die "qln-bot could not use the server"
  echo "package: qln-bot logged in to qln-server in the chroot"
fi
in_chroot sh -c 'cd /srv/world && qln-admin list' >/dev/null || die "qln-admin could not reach the server"
echo "package: qln-admin listed the users of qln-server in the chroot"
kill "$server"; wait "$server" || true
grep -q 'Stop Server' "$chroot/srv/world/qln_log.txt" || die "qln-server did not stop on SIGTERM"

# The client, as a user, for a few seconds: its folder is seeded.
in_chroot su player -c 'cd && timeout 15 xvfb-run -a quillane' || true
data=/home/player/.local/share/quillane
for path in config.json cards resources/js/environment.snapshot resources/models/velloa/info.json \
            server/Server server/config.json qln_log.txt; do
  in_chroot test -e "$data/$path" || die "the client's folder lacks $path"
done
data="$chroot$data"
grep -q 'Stand-alone Mode\|Quillane Server' "$data/server/qln_log.txt" || die "the client's local server did not start"
grep -q '^ERROR' "$data/qln_log.txt" && { cat "$data/qln_log.txt"; die "the client logged an error"; }
echo "package: installed and started in a clean Debian 12 chroot"
