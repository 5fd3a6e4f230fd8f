#!/usr/bin/env bash
# The launcher against a stand-in installation whose Client only records
# where it was started: the first start seeds the user's folder, a later one
# keeps what the user changed and picks up what the installation added.
set -euo pipefail
launcher="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
share="$work/opt"
data="$work/home/quillane"
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$share"/{cards/chat,server,resources/{js,images,locale,motions,fonts},resources/models/velloa}
echo '{"port": 39390}' > "$share/config.json"
echo '{"port": 39390}' > "$share/server/config.json"
echo 'shipped chat' > "$share/cards/chat/main.js"
echo 'lib' > "$share/resources/js/qln.js"
echo '{"name": "char:Velloa"}' > "$share/resources/models/velloa/info.json"
printf '#!/bin/sh\nexit 0\n' > "$share/server/Server"
printf '#!/bin/sh\npwd > "%s/started_in"\necho "$@" > "%s/arguments"\n' "$work" "$work" > "$share/Client"
chmod +x "$share/Client" "$share/server/Server"

start() { QUILLANE_SHARE="$share" XDG_DATA_HOME="$work/home" HOME="$work/nohome" sh "$launcher" "$@"; }

start --first
[ "$(cat "$work/started_in")" = "$data" ] || fail "the client did not start in $data"
[ "$(cat "$work/arguments")" = "--first" ] || fail "arguments were not passed on"
[ "$(cat "$data/config.json")" = '{"port": 39390}' ] || fail "config.json not seeded"
[ "$(cat "$data/cards/chat/main.js")" = 'shipped chat' ] || fail "cards not seeded"
[ -L "$data/resources/js" ] && [ "$(cat "$data/resources/js/qln.js")" = lib ] || fail "resources/js not linked"
[ -L "$data/resources/models/velloa" ] || fail "shipped model not linked"
[ -L "$data/server/Server" ] && [ -f "$data/server/config.json" ] || fail "server folder not made"
for dir in storage screenshot resources/models; do
  [ -d "$data/$dir" ] && [ ! -L "$data/$dir" ] || fail "$dir is not a folder of the user's"
done
[ "$(stat -c %a "$data")" = 700 ] || fail "the user's folder is readable by others"

# The user changes things; the installation gains a model and changes its cards.
echo '{"port": 40000}' > "$data/config.json"
echo '<account/>' > "$data/account.xml"
echo 'my chat' > "$data/cards/chat/main.js"
mkdir -p "$data/cards/mine" "$data/resources/models/dropped" "$share/resources/models/tavrine"
echo 'shipped chat 2' > "$share/cards/chat/main.js"
start
[ "$(cat "$data/config.json")" = '{"port": 40000}' ] || fail "config.json was overwritten"
[ "$(cat "$data/account.xml")" = '<account/>' ] || fail "account.xml was touched"
[ "$(cat "$data/cards/chat/main.js")" = 'my chat' ] || fail "the user's card was overwritten"
[ -d "$data/cards/mine" ] && [ -d "$data/resources/models/dropped" ] || fail "the user's files went"
[ -L "$data/resources/models/tavrine" ] || fail "a newly installed model is not linked"

# An installation that lacks a file the client reads: the launcher names it
# and starts nothing, rather than a client without its settings.
rm -f "$work/started_in" "$share/config.json"
if QUILLANE_SHARE="$share" XDG_DATA_HOME="$work/other" HOME="$work/nohome" sh "$launcher" \
     2>"$work/error"; then
  fail "the launcher started without the installed config.json"
fi
grep -qF "$share/config.json is missing" "$work/error" || fail "the launcher did not name the missing file"
[ ! -e "$work/started_in" ] || fail "the client was started without its config.json"
echo "launcher: ok"
