#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# STUN against the reference client on the gateway lab: velmora-cli check --stun asks coturn's
# two addresses from one local port, then `stun` (stun-client) asks the first from that same
# port; both must see the same address and port. Prints each run's answers and wall times. Root.
#   bench/outside-stun.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
. bench/lab-common.sh
lab_bench outside-stun vbs --outside "$PWD/build/bench/src/cli/velmora-cli"
stun1=$(sed -n 's/^VLAB_STUN1=//p' <<<"$settings")
stun2=$(sed -n 's/^VLAB_STUN2=//p' <<<"$settings")
same=0
for i in $(seq "$runs"); do
    start=$(date +%s%N)
    out=$(ip netns exec "$lan_ns" env XDG_CONFIG_HOME="$work" "$cli" -u "$location" --json check \
        --stun "$stun1" --stun "$stun2" || true)
    ours_ms=$((($(date +%s%N) - start) / 1000000))
    read -r port ours behaviour < <(python3 -c 'import json,sys; d=json.load(sys.stdin)["stun"]; print(d["localPort"], d["answers"][0]["mapped"], d["mappingBehaviour"])' <<<"$out")
    start=$(date +%s%N)
    # stun exits with its NAT type bits, never 0 here.
    theirs=$(ip netns exec "$lan_ns" stun "${stun1%:*}" -v -p "$port" 2>&1 | sed -n "s/.*MappedAddress = \([0-9.:]*\).*/\1/p" | head -1 || true)
    theirs_ms=$((($(date +%s%N) - start) / 1000000))
    [ "$ours" != "$theirs" ] || same=$((same + 1))
    echo "run $i: local port $port; ours $ours ($behaviour, ${ours_ms} ms for the whole check); stun $theirs (${theirs_ms} ms)"
done
echo "same address and port: $same of $runs"
