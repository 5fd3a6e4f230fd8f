#!/usr/bin/env bash
# Fails when an include in client/ or server/ goes up a layer: each folder
# includes only itself and the folders below it (kit/ and network/ are outside
# both programs).
# Usage: check_layers.sh [SOURCE_ROOT]; prints file:line and the rule broken.
set -euo pipefail
ROOT="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"

declare -A client_layers=(
  [scene]="cards managers world ui network script audio base"
  [cards]="managers world ui script audio base"
  [managers]="world ui network audio base"
  [world]="audio base"
  [ui]="script base"
  [network]=""
  [script]=""
  [audio]=""
  [base]=""
)
declare -A server_layers=(
  [operator]="protocol cluster world accounts content net"
  [protocol]="world accounts content net"
  [cluster]="world accounts net"
  [world]="accounts net"
  [accounts]="net"
  [content]="net"
  [net]=""
)

broken=0
cd "$ROOT"

# check PROGRAM: the folder PROGRAM/ against the table PROGRAM_layers.
check() {
  local program="$1"
  local -n may_include="${program}_layers"
  local file from line target to rule
  [ -d "$program" ] || return 0
  while IFS= read -r -d '' file; do
    from="${file#"$program"/}"
    if [[ "$from" != */* ]]; then
      if [[ "$from" != main.cc ]]; then
        echo "$file: only main.cc belongs at $program/'s root"
        broken=1
      fi
      continue  # the entry point sits above every layer
    fi
    from="${from%%/*}"
    if [[ -z "${may_include[$from]+set}" ]]; then
      echo "$file: $program/$from/ is not one of the $program's layers"
      broken=1
      continue
    fi
    while IFS=: read -r line target; do
      target="${target#"$program"/}"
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
        rule="$from/ may include nothing of the $program"
      fi
      echo "$file:$line: includes $program/$target, but $from/ sits below it ($rule)"
      broken=1
    done < <(grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$program/" "$file" |
               sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/' || true)
  done < <(find "$program" -type f \( -name "*.h" -o -name "*.cc" \) -print0 | sort -z)
}

check client
check server
exit "$broken"
