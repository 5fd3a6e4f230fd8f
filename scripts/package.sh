#!/usr/bin/env bash
# Builds the Debian package into build/ and checks it: its file list against
# the run folder and the launcher, the programs' libraries, the desktop entry,
# the AppStream metainfo and the server's systemd unit.
#   scripts/package.sh          build and check build/quillane_<version>_amd64.deb
#   scripts/package.sh --test   also install it into two Debian 12 chroots, a
#                               clean one and one whose nodejs is not Debian's,
#                               and start the server and the client there
# The chroots are made with debootstrap (kept in build/chroot) from the Debian
# archive the machine's apt sources name, or from QLN_DEBIAN_MIRROR.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QLN_BUILD_DIR:-$ROOT/build}"
RUN_DIR="$BUILD_DIR/run"
die() { echo "package: $*" >&2; exit 1; }
TEST=0
case "${1:-}" in
  --test) TEST=1 ;;
  "") ;;
  *) die "usage: scripts/package.sh [--test]" ;;
esac

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
[ "$TEST" -eq 0 ] || [ "$(id -u)" -eq 0 ] || die "--test needs root (debootstrap, chroot, mounts)"
tools=(desktop-file-validate:desktop-file-utils appstreamcli:appstream systemd-analyze:systemd
       dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev file:file objdump:binutils)
[ "$TEST" -eq 1 ] && tools+=(debootstrap:debootstrap unshare:util-linux ip:iproute2 python3:python3-minimal)
need=()
for tool in "${tools[@]}"; do
  command -v "${tool%%:*}" >/dev/null || need+=("${tool##*:}")
done
if [ ${#need[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

bash "$ROOT/scripts/build.sh"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")"
[ -n "$version" ] || die "no project version in $BUILD_DIR/CMakeCache.txt"
deb="$BUILD_DIR/quillane_${version}_amd64.deb"
rm -f "$BUILD_DIR"/quillane_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null) || die "cpack failed"
[ -f "$deb" ] || die "cpack made no $deb"
echo "package: $deb"
# The docs name the package they tell you to build and install, of this version.
named="$(cd "$ROOT" && grep -rhoE --include='*.md' 'quillane_[0-9][0-9.]*_amd64\.deb' README.md docs | sort -u)"
[ "$named" = "quillane_${version}_amd64.deb" ] ||
  die "the docs name ${named:-no package}, not quillane_${version}_amd64.deb"

# Libraries come from Debian's packages, never its nodejs: that one cannot
# be installed beside a nodejs from elsewhere.
depends="$(dpkg-deb -f "$deb" Depends)"
grep -qE '(^|[ ,])(libnode[0-9]*|nodejs|node-[a-z-]+)( |,|$)' <<<"$depends" &&
  die "the package depends on Debian's Node.js: $depends"

# The file list: every program of the run folder (tools also on the PATH),
# the private engine library, the desktop files; nothing running it left.
list="$(dpkg-deb -c "$deb" | awk '{print $6}')"
expect=(./opt/quillane/lib/libnode.so.108 ./opt/quillane/lib/libnode108.copyright
        ./usr/bin/quillane ./usr/bin/qln-server
        ./usr/share/applications/quillane.desktop
        ./usr/share/metainfo/io.github.quillane.Quillane.metainfo.xml
        ./usr/share/icons/hicolor/256x256/apps/quillane.png
        ./lib/systemd/system/quillane-server.service
        ./usr/lib/sysusers.d/quillane-server.conf)
while IFS= read -r program; do
  expect+=("./opt/quillane/$program")
  case "$program" in */* | Client) ;; *) expect+=("./usr/bin/$program") ;; esac
done < <(cd "$RUN_DIR" && find . -type f -executable -printf '%P\n' | sort)
for path in "${expect[@]}"; do
  grep -qxF "$path" <<<"$list" || die "the package lacks $path"
done
# Every command on the PATH has its manual page.
for path in "${expect[@]}"; do
  case "$path" in ./usr/bin/*) ;; *) continue ;; esac
  grep -qE "^\./usr/share/man/man[0-9]/${path#./usr/bin/}\.[0-9]\.gz$" <<<"$list" ||
    die "the package has no manual page for ${path#./usr/bin/}"
done
# The pages the service unit points at are in the package.
for page in $(grep -o 'man:[a-z-]*([0-9])' "$ROOT/packaging/quillane-server.service"); do
  name="${page#man:}"; section="${name#*(}"; section="${section%)}"; name="${name%(*}"
  grep -qxF "./usr/share/man/man$section/$name.$section.gz" <<<"$list" ||
    die "the service unit points at $page, which the package lacks"
done
if grep -q 'qln_log.txt\|account.xml' <<<"$list"; then die "the package holds run-time files"; fi

stage="$(mktemp -d)"
cleanup() { rm -rf "$stage"; }
trap cleanup EXIT
dpkg-deb -x "$deb" "$stage"
opt="$stage/opt/quillane"

# The programs find the private libnode beside them and no build folder.
while IFS= read -r elf; do
  runpath="$(objdump -p "$elf" | awk '$1 == "RUNPATH" || $1 == "RPATH" {print $2}')"
  case ":$runpath:" in *:/*) die "${elf#"$stage"} looks for libraries in $runpath" ;; esac
  # Output is read whole before grep -q looks at it: with pipefail, a writer
  # cut off by grep's early exit would fail the test.
  if grep -q 'NEEDED *libnode\.so\.108' <<<"$(objdump -p "$elf")"; then
    grep -qF "libnode.so.108 => $opt/lib/libnode.so.108" <<<"$(ldd "$elf")" ||
      die "${elf#"$stage"} does not find the private libnode"
  fi
done < <(find "$opt" -type f -executable -exec sh -c 'file -b "$1" | grep -q "^ELF"' sh {} \; -print)

# The launcher, run against the package with a stand-in client, finds every
# file it reads there; the folder it makes has no link that leads nowhere.
mv "$opt/Client" "$stage/Client.real"
printf '#!/bin/sh\npwd > "%s/started_in"\n' "$stage" > "$opt/Client"
chmod +x "$opt/Client"
QUILLANE_SHARE="$opt" XDG_DATA_HOME="$stage/home" HOME="$stage/home" \
  sh "$stage/usr/bin/quillane" || die "the launcher does not find what it needs in the package"
[ "$(cat "$stage/started_in")" = "$stage/home/quillane" ] || die "the launcher did not start the client"
broken="$(find -L "$stage/home/quillane" -type l ! -path '*/resources/fonts/*' -print)"
[ -z "$broken" ] || die "the launcher linked missing files: $broken"
mv "$stage/Client.real" "$opt/Client"

desktop-file-validate "$stage/usr/share/applications/quillane.desktop"
metainfo="$stage/usr/share/metainfo/io.github.quillane.Quillane.metainfo.xml"
grep -qF "<release version=\"$version\"" "$metainfo" || die "the metainfo does not name release $version"
# Addresses in the metainfo are checked for real where the network is needed anyway.
if [ "$TEST" -eq 1 ]; then net=(); else net=(--no-net); fi
appstreamcli validate "${net[@]}" --explain "$metainfo"
# The unit names /opt/quillane/server/Server: check it against the staged copy.
sed "s#/opt/quillane#$opt#" "$stage/lib/systemd/system/quillane-server.service" \
  > "$stage/quillane-server.service"
SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$stage/quillane-server.service" 2>&1 |
  grep -v -e 'Failed to setup working directory' -e 'Cannot add dependency job' \
         -e 'Failed to connect to bus' -e 'Failed to.*journal' >&2 && die "systemd-analyze verify failed" || true
echo "package: file list, libraries, launcher, desktop entry, metainfo and unit checked"

[ "$TEST" -eq 1 ] || exit 0

# The Debian 12 archive this machine's apt is set up with (apt reads both
# sources.list forms), unless QLN_DEBIAN_MIRROR names one.
debian_mirror() {
  local uri
  uri="$(apt-get indextargets --format '$(REPO_URI)' 'Release: bookworm' 'Component: main' \
           'Created-By: Packages' 2>/dev/null | sed -n 1p)"
  [ -n "$uri" ] || uri="$(apt-get indextargets --format '$(REPO_URI)' 'Label: Debian' \
                            'Component: main' 'Created-By: Packages' 2>/dev/null | sed -n 1p)"
  echo "$uri"
}
mirror="${QLN_DEBIAN_MIRROR:-$(debian_mirror)}"
[ -n "$mirror" ] || die "no Debian archive in /etc/apt/sources.list(.d); set QLN_DEBIAN_MIRROR"

chroots="$BUILD_DIR/chroot"
base="$chroots/base"
archives="$chroots/apt-archives"
mounted=()
# Unmounts what was mounted into a root, so nothing of the host is removed
# with it, then removes it.
drop_root() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    case "${mounted[i]}" in "$1"/*) umount -l "${mounted[i]}" 2>/dev/null || true ;; esac
  done
  if grep -q "^$1/" <<<"$(awk '{print $2}' /proc/mounts)"; then die "$1 still has mounts; not removing it"; fi
  rm -rf --one-file-system "$1"
}
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  rm -rf "$stage"
}

# A Debian 12 made once and kept unchanged; each run installs into copies.
if [ ! -x "$base/usr/bin/apt-get" ]; then
  drop_root "$base"
  mkdir -p "$chroots"
  echo "package: debootstrap bookworm from $mirror"
  debootstrap --variant=minbase bookworm "$base" "$mirror" >/dev/null || die "debootstrap failed"
fi
mkdir -p "$archives/partial"

# A root copied from the base, with the host's devices and a shared
# download cache.
fresh_root() {
  local root="$chroots/$1" fs
  drop_root "$root"
  cp -a "$base" "$root"
  for fs in proc sys dev dev/pts; do
    mount --bind "/$fs" "$root/$fs"
    mounted+=("$root/$fs")
  done
  mount --bind "$archives" "$root/var/cache/apt/archives"
  mounted+=("$root/var/cache/apt/archives")
}
in_root() { # root, command...
  local root="$1"; shift
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# The same in a network of its own with only loopback, so the programs' ports
# and X displays meet nothing else on this machine.
isolated() { # root, command...
  unshare --net -- sh -c 'ip link set lo up && exec chroot "$@"' sh \
    "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "${@:2}"
}

# A nodejs as other vendors ship it: the same name, no Multi-Arch, so
# nothing that asks for nodejs:any can be installed beside it.
nodejs_stand_in() { # folder for the .deb
  local tree
  tree="$(mktemp -d)"
  mkdir -p "$tree/DEBIAN" "$tree/usr/bin"
  cat > "$tree/DEBIAN/control" <<'EOF'
Package: nodejs
Version: 20.0.0-1standin
Architecture: amd64
Maintainer: Quillane maintainers <maintainers@quillane.invalid>
Provides: nodejs-dev, nodejs-doc, nodejs-legacy, npm
Conflicts: nodejs-dev, nodejs-doc, nodejs-legacy, npm
Replaces: nodejs-dev, nodejs-doc, nodejs-legacy, npm
Description: stand-in for a Node.js that does not come from Debian
EOF
  printf '#!/bin/sh\necho v20.0.0\n' > "$tree/usr/bin/node"
  chmod 755 "$tree/usr/bin/node"
  dpkg-deb --root-owner-group -b "$tree" "$1/nodejs-standin.deb" >/dev/null
  rm -rf "$tree"
}

# Whether an Xvfb frame buffer (-fbdir, an XWD file) shows the client's
# title: its background, and the host's text in the field.
title_shown() {
  python3 - "$1" <<'EOF'
import struct, sys
try:
    data = open(sys.argv[1], "rb").read()
    header = struct.unpack(">25I", data[:100])
except (OSError, struct.error):
    sys.exit(1)
start, line = header[0] + 12 * header[19], header[12]
def rgb(x, y):
    at = start + y * line + x * 4
    v = int.from_bytes(data[at:at + 4], "little")
    return (v >> 16) & 255, (v >> 8) & 255, v & 255
dark = sum(sum(rgb(x, y)) < 300 for y in range(280, 297) for x in range(300, 500))
sys.exit(0 if rgb(10, 10) == (157, 212, 187) and dark > 30 else 1)
EOF
}

# Installs the package into a fresh root and starts the server, a bot and
# the client there as a user would.
install_and_start() { # name, what the root is
  local name="$1" what="$2" root="$chroots/$1" data
  fresh_root "$name"
  cp "$deb" "$root/tmp/quillane.deb"
  if [ "$name" = nodejs ]; then
    nodejs_stand_in "$root/tmp"
    in_root "$root" dpkg -i /tmp/nodejs-standin.deb >/dev/null || die "the nodejs stand-in does not install"
  fi
  in_root "$root" apt-get update -qq
  in_root "$root" apt-get install -y -qq /tmp/quillane.deb >"$root/tmp/install.log" 2>&1 ||
    { cat "$root/tmp/install.log" >&2; die "the package does not install on $what"; }
  in_root "$root" getent passwd quillane-server >/dev/null || die "the package did not make the server's user on $what"
  if [ "$name" = nodejs ]; then
    [ "$(in_root "$root" dpkg-query -W -f='${Version}' nodejs)" = 20.0.0-1standin ] ||
      die "installing the package replaced the other nodejs"
  fi
  # What the package depends on is all the programs need, before anything else is added.
  in_root "$root" sh -c 'for f in /opt/quillane/Client /opt/quillane/server/Server /opt/quillane/qln-*; do
                           ldd "$f" | grep "not found" | sed "s#^#$f: #"; done' > "$root/tmp/ldd.out"
  [ ! -s "$root/tmp/ldd.out" ] || { cat "$root/tmp/ldd.out" >&2; die "libraries missing on $what"; }
  in_root "$root" apt-get install -y -qq xvfb >"$root/tmp/xvfb.log" 2>&1 ||
    { cat "$root/tmp/xvfb.log" >&2; die "xvfb does not install on $what"; }
  in_root "$root" useradd -m player

  # The server, stand-alone in a folder of its own with the shipped settings,
  # a bot logged in to it, the admin tool's list, then SIGTERM.
  mkdir -p "$root/srv/world"
  cp "$root/opt/quillane/server/config.json" "$root/srv/world/config.json"
  cat > "$root/tmp/server_test.sh" <<'EOF'
cd /srv/world
qln-server > server.out 2>&1 &
server=$!
for _ in $(seq 120); do grep -q 'Stand-alone Mode' qln_log.txt 2>/dev/null && break; sleep 0.5; done
grep -q 'Stand-alone Mode' qln_log.txt || { echo "qln-server did not start"; exit 1; }
qln-bot --port 39390 --users 2 --duration 3 --keys /tmp/bot-keys >/dev/null ||
  { echo "qln-bot could not use the server"; exit 1; }
qln-admin list >/dev/null || { echo "qln-admin could not reach the server"; exit 1; }
kill "$server"; wait "$server"
grep -q 'Stop Server' qln_log.txt || { echo "qln-server did not stop on SIGTERM"; exit 1; }
EOF
  isolated "$root" sh /tmp/server_test.sh || die "the server failed on $what"
  echo "package: qln-server, qln-bot and qln-admin ran on $what"

  # The client's first start, as a user, on a display of its own until it
  # shows its title with its local server listening, then SIGTERM; the local
  # server then stops by itself.
  local port
  port="$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$root/opt/quillane/server/config.json")"
  port="$(printf '%04X' "${port:-39390}")"
  mkdir -m 1777 -p "$root/tmp/.X11-unix"
  cat > "$root/tmp/client_test.sh" <<'EOF'
listening() {
  { cat /proc/net/tcp /proc/net/tcp6 2>/dev/null || true; } |
    awk -v port=":$1" 'substr($2, length($2) - 4) == port && $4 == "0A" {found = 1} END {exit !found}'
}
cd
Xvfb :1 -screen 0 800x600x24 -nolisten tcp -fbdir /tmp > xvfb.out 2>&1 &
xvfb=$!
for _ in $(seq 200); do [ -S /tmp/.X11-unix/X1 ] && break; sleep 0.1; done
DISPLAY=:1 quillane > client.out 2>&1 &
echo $! > client.pid
wait $!
for _ in $(seq 120); do listening "$1" || break; sleep 0.5; done
kill "$xvfb"; wait "$xvfb"
! listening "$1"
EOF
  isolated "$root" su player -c "sh /tmp/client_test.sh $port" &
  local test=$! shown=0 client=""
  for _ in $(seq 360); do
    [ -n "$client" ] || client="$(cat "$root/home/player/client.pid" 2>/dev/null || true)"
    # The client's own view of its network shows whether its server listens.
    if [ -n "$client" ] && title_shown "$root/tmp/Xvfb_screen0" &&
       { cat "/proc/$client/net/tcp" "/proc/$client/net/tcp6" 2>/dev/null || true; } |
         awk -v port=":$port" 'substr($2, length($2) - 4) == port && $4 == "0A" {found = 1} END {exit !found}'; then
      shown=1
      break
    fi
    kill -0 "$test" 2>/dev/null || break
    sleep 0.5
  done
  [ -z "$client" ] || kill "$client" 2>/dev/null || true
  local stopped=0
  wait "$test" && stopped=1
  [ "$shown" -eq 1 ] ||
    { cat "$root/home/player/client.out" >&2; die "the client did not show its title with its local server on $what"; }
  [ "$stopped" -eq 1 ] || die "the client's local server kept running after the client on $what"
  data=/home/player/.local/share/quillane
  for path in config.json cards resources/js/environment.snapshot resources/models/velloa/info.json \
              resources/locale/ja/LC_MESSAGES/quillane.mo cards/chat/locale/ja/LC_MESSAGES/card.mo \
              server/Server server/config.json qln_log.txt; do
    in_root "$root" test -e "$data/$path" || die "the client's folder lacks $path on $what"
  done
  data="$root$data"
  grep -q '^ERROR' "$data/qln_log.txt" && { cat "$data/qln_log.txt" >&2; die "the client logged an error on $what"; }
  echo "package: installed and started on $what"
}

install_and_start debian "a clean Debian 12"
install_and_start nodejs "a Debian 12 with a nodejs from elsewhere"
