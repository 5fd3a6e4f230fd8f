#!/usr/bin/env bash
# Every link between the docs (README.md and docs/*.md) reaches its file and,
# with #anchor, a heading of that file, by the anchors markdown viewers make
# of headings: lower case, punctuation other than - and _ dropped, spaces as -.
# Text moves between the pages; a link left behind fails here.
set -euo pipefail
root="$1"
cd "$root"
failed=0
anchors() { sed -n 's/^#\{1,6\} //p' "$1" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'; }
for page in README.md docs/*.md; do
  dir="$(dirname "$page")"
  for target in $(grep -oE '\]\([^) ]+\)' "$page" | sed 's/^](//; s/)$//'); do
    case "$target" in http://* | https://* | mailto:*) continue ;; esac
    file="${target%%#*}"
    anchor=""
    [ "$file" = "$target" ] || anchor="${target#*#}"
    if [ -z "$file" ]; then file="$page"; else file="$dir/$file"; fi
    if [ ! -e "$file" ]; then
      echo "FAIL: $page links to $target: no $file" >&2; failed=1; continue
    fi
    if [ -n "$anchor" ] && ! anchors "$file" | grep -qxF "$anchor"; then
      echo "FAIL: $page links to $target: $file has no heading for #$anchor" >&2; failed=1
    fi
  done
done
exit "$failed"
