#!/usr/bin/env bash
# Fails when an include in client/ goes up a layer: each folder includes only
# itself and the folders below it (kit/ and network/ are outside the client).
# Usage: check_layers.sh [SOURCE_ROOT]; prints file:line and the rule broken.
set -euo pipefail
ROOT="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"

declare -A may_include=(
  [scene]="cards managers world ui network script base"
  [cards]="managers world ui script base"
  [managers]="world ui network base"
  [world]="base"
  [ui]="script base"
  [network]=""
  [script]=""
  [base]=""
)

broken=0
cd "$ROOT"
while IFS= read -r -d '' file; do
  from="${file#client/}"
  if [[ "$from" != */* ]]; then
    if [[ "$from" != main.cc ]]; then
      echo "$file: only main.cc belongs at client/'s root"
      broken=1
    fi
    continue  # the entry point sits above every layer
  fi
  from="${from%%/*}"
  if [[ -z "${may_include[$from]+set}" ]]; then
    echo "$file: client/$from/ is not one of the client's layers"
    broken=1
    continue
  fi
  while IFS=: read -r line target; do
    target="${target#client/}"
    if [[ "$target" != */* ]]; then
      to="(root)"
    else
      to="${target%%/*}"
    fi
    [[ "$to" == "$from" ]] && continue
    [[ " ${may_include[$from]} " == *" $to "* ]] && continue
    if [[ -n "${may_include[$from]}" ]]; then
      rule="$from/ may include only ${may_include[$from]}"
    else
      rule="$from/ may include nothing of the client"
    fi
    echo "$file:$line: includes client/$target, but $from/ sits below it ($rule)"
    broken=1
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"client/' "$file" |
             sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/' || true)
done < <(find client -type f \( -name "*.h" -o -name "*.cc" \) -print0 | sort -z)
exit "$broken"
