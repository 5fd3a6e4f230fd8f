#!/usr/bin/env bash
# The layer check on a small tree: includes that go down or stay in their
# folder pass, and each one that goes up is reported with file, line and rule.
set -euo pipefail
CHECK="$1"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/client/{ui,world,network,scene,extra}
printf '#include "client/ui/a.h"\n#include "client/base/b.h"\n  #include "client/cards/card.h"\n' \
  >"$tree/client/ui/x.cc"
printf '// #include "client/scene/init.h" in a comment\n#include "client/managers/m.h"\n' \
  >"$tree/client/world/y.h"
printf '#include <vector>\n#include "client/base/input_state.h"\n' >"$tree/client/network/n.cc"
printf '#include "client/cards/card.h"\n#include "client/network/client.h"\n' >"$tree/client/scene/s.cc"
printf '#include "client/scene/init.h"\n' >"$tree/client/main.cc"
touch "$tree/client/stray.h" "$tree/client/extra/z.cc"
mkdir -p "$tree"/server/{cluster,world,net}
printf '#include "server/world/world.h"\n#include "server/protocol/server_command_handler.h"\n' \
  >"$tree/server/cluster/relay.cc"
printf '#include "server/net/server.h"\n' >"$tree/server/world/world.h"
printf '#include "server/operator/admin_commands.h"\n' >"$tree/server/main.cc"

status=0
out="$(bash "$CHECK" "$tree")" || status=$?
expected="client/extra/z.cc: client/extra/ is not one of the client's layers
client/network/n.cc:2: includes client/base/input_state.h, but network/ sits below it (network/ may include nothing of the client)
client/stray.h: only main.cc belongs at client/'s root
client/ui/x.cc:3: includes client/cards/card.h, but ui/ sits below it (ui/ may include only script base)
client/world/y.h:2: includes client/managers/m.h, but world/ sits below it (world/ may include only audio base)
server/cluster/relay.cc:2: includes server/protocol/server_command_handler.h, but cluster/ sits below it (cluster/ may include only world accounts net)"
if [[ "$status" -eq 0 || "$out" != "$expected" ]]; then
  printf 'status %s, output:\n%s\n\nexpected:\n%s\n' "$status" "$out" "$expected"
  exit 1
fi

# The same tree without the faults passes.
rm "$tree/client/stray.h" "$tree/client/extra/z.cc" "$tree/client/network/n.cc"
sed -i 3d "$tree/client/ui/x.cc"
sed -i 2d "$tree/client/world/y.h"
sed -i 2d "$tree/server/cluster/relay.cc"
bash "$CHECK" "$tree"
