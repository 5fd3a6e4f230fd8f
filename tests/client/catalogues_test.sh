#!/bin/bash
# Every text the client and the shipped cards show has its translation in
# every catalogue: one missing would leave an English text among the others.
set -u
cd "$1" || exit 1
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
fail=0
xgettext --language=C++ --keyword=Tr --keyword=TrUtf8 --keyword=N_ --keyword=Refused --from-code=UTF-8 -o "$tmp/client.pot" \
  $(find client -name '*.cc' | sort) || exit 1
for po in po/*.po; do
  msgcmp "$po" "$tmp/client.pot" || fail=1
done
for card in cards/*/; do
  rm -f "$tmp/card.pot"
  xgettext --language=JavaScript --keyword=translate --from-code=UTF-8 -o "$tmp/card.pot" \
    "$card"*.js || exit 1
  [ -f "$tmp/card.pot" ] || continue  # a card without texts
  for lang in po/*.po; do
    po="$card/po/$(basename "$lang")"
    if [ ! -f "$po" ]; then
      echo "$po is missing"
      fail=1
      continue
    fi
    msgcmp "$po" "$tmp/card.pot" || fail=1
  done
done
exit $fail
