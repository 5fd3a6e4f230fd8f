#!/usr/bin/env bash
# The manual pages against the programs: every command the package puts on
# the PATH has a page and every page a command, and a page lists exactly the
# options its program accepts (the option names its parser compares with
# and those its usage text shows), and qln-admin's page every command.
set -euo pipefail
source_dir="$1"
run_dir="$2"
pages="$source_dir/docs/man"
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# The commands on the PATH: the run folder's own tools and the launchers
# the package installs from packaging/.
commands="$( (cd "$run_dir" && find . -maxdepth 1 -type f -executable ! -name Client -printf '%P\n')
             sed -n '/^install(PROGRAMS/,/DESTINATION usr\/bin)/p' "$source_dir/cmake/QlnPackage.cmake" |
               grep -oE '_packaging\}/[a-z-]+' | sed 's/.*\///')"
commands="$(sort -u <<<"$commands")"
for name in $commands; do
  compgen -G "$pages/$name.[0-9].scd" >/dev/null || fail "$name has no page in docs/man"
done
for page in "$pages"/*.scd; do
  name="$(basename "$page" | sed 's/\.[0-9]\.scd$//')"
  grep -qxF "$name" <<<"$commands" || fail "$(basename "$page") is the page of no installed command"
done

options() { grep -oE -- '(^|[^a-zA-Z0-9-])--?[a-z][a-z0-9-]*' | grep -oE -- '--?[a-z][a-z0-9-]*' | sort -u; }
for name in $commands; do
  sources="$source_dir/tools/${name//-/_}"
  [ -d "$sources" ] || continue
  page="$(compgen -G "$pages/$name.[0-9].scd" | head -1 || true)"
  [ -n "$page" ] || continue
  parsed="$(cat "$sources"/*.cc | grep -oE '"--?[a-z][a-z0-9-]*"' | options)"
  # The usage text, without the line that says what was wrong.
  usage="$("$run_dir/$name" --help 2>&1 | grep -v "^$name:" | options || true)"
  accepted="$(sort -u <<<"$parsed"$'\n'"$usage" | sed '/^$/d')"
  listed="$(grep -oE '\*--?[a-z][a-z0-9-]*' "$page" | tr -d '*' | sort -u)"
  missing="$(comm -23 <(echo "$accepted") <(echo "$listed"))"
  extra="$(comm -13 <(echo "$accepted") <(echo "$listed"))"
  [ -z "$missing" ] || fail "$(basename "$page") lacks $(echo $missing)"
  [ -z "$extra" ] || fail "$(basename "$page") lists $(echo $extra), which $name does not accept"
done

# qln-admin's commands, as its usage text lists them.
admin_page="$(compgen -G "$pages/qln-admin.[0-9].scd" | head -1 || true)"
for command in $("$run_dir/qln-admin" --help | sed -n 's/^  \([a-z][a-z]*\)\( .*\)\{0,1\}$/\1/p'); do
  grep -qE "^\*$command\*" "$admin_page" || fail "$(basename "$admin_page") lacks the command $command"
done
exit "$failed"
