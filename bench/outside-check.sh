#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check --from on the gateway lab with 10 mappings of the LAN host (5 TCP, 5 UDP, nothing
# listening: velmora-cli listens on each for the test): wall time per run and the requests
# sent to the probe server. Root.
#   bench/outside-check.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
. bench/lab-common.sh
lab_bench outside-check vbo --outside "$PWD/build/bench/src/cli/velmora-cli"
# The lab's probe server is the release build lab_bench made.
probe=$(sed -n 's/^VLAB_PROBE_URL=//p' <<<"$settings")
for i in $(seq 10); do
    ip netns exec "$lan_ns" upnpc -u "$location" -e "bench $i" -a 10.77.0.2 $((9000 + i)) $((9000 + i)) \
        $([ $((i % 2)) = 0 ] && echo UDP || echo TCP) 0 >/dev/null
done
total=0
for i in $(seq "$runs"); do
    start=$(date +%s%N)
    out=$(ip netns exec "$lan_ns" env XDG_CONFIG_HOME="$work" "$cli" -u "$location" --json check --from "$probe" || true)
    end=$(date +%s%N)
    ms=$(((end - start) / 1000000))
    total=$((total + ms))
    requests=$(python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["outside"]["requests"], sum(1 for m in d["mappings"] if "outside" in m), sum(1 for m in d["mappings"] if m.get("outside", {}).get("verdict") == "reachable"))' <<<"$out")
    echo "run $i: ${ms} ms, requests sent, mappings tested, reachable: $requests"
done
echo "mean: $((total / runs)) ms"
