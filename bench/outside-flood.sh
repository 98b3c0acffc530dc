#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The probe server under a flood in the gateway lab: SOURCES addresses on the WAN host send
# requests of 4 ports back to back for SECONDS, while an honest client in the LAN host
# (velmora-cli probe, one port) asks every 10 s. Samples the server's CPU time, resident memory and open descriptors every
# half second, and prints the per-source answer counts and the honest client's results. Root.
#   bench/outside-flood.sh [SECONDS] [SOURCES]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
sources=${2:-100}
. bench/lab-common.sh
lab_bench outside-flood vbf --outside "$PWD/build/bench/src/cli/velmora-cli"
probe=$(sed -n 's/^VLAB_PROBE_URL=//p' <<<"$settings")
wan_ns=$(sed -n 's/^VLAB_WAN_NS=//p' <<<"$settings")
pid=$(cat "/run/velmora-lab/$id/probe.pid")
addresses=()
for i in $(seq "$sources"); do
    a=11.22.33.$((100 + i % 150))
    [ "$i" -le 150 ] || a=11.22.34.$((i - 150))
    addresses+=("$a")
    ip -n "$wan_ns" addr add "$a/32" dev lo 2>/dev/null || true
done
hz=$(getconf CLK_TCK)
cpu() { awk -v hz="$hz" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$pid/stat"; }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$pid/status"; }
fds() { ls "/proc/$pid/fd" | wc -l; }
echo "before: cpu $(cpu) s, rss $(rss) kB, fds $(fds)"
cpu0=$(cpu)
(
    end=$((SECONDS + seconds))
    max_rss=0 max_fds=0
    while [ $SECONDS -lt $end ]; do
        r=$(rss) f=$(fds)
        [ "$r" -le "$max_rss" ] || max_rss=$r
        [ "$f" -le "$max_fds" ] || max_fds=$f
        sleep 0.5
    done
    echo "during: most rss $max_rss kB, most fds $max_fds"
) &
sampler=$!
ip netns exec "$wan_ns" python3 bench/outside-flood.py "$probe" "$seconds" 4 "${addresses[@]}" >"$work/flood" &
flooder=$!
honest_ok=0 honest_all=0
end=$((SECONDS + seconds))
while [ $SECONDS -lt $end ]; do
    honest_all=$((honest_all + 1))
    out=$(ip netns exec "$lan_ns" env XDG_CONFIG_HOME="$work" "$cli" --json probe tcp 20001 --from "$probe" 2>&1 || true)
    if grep -q '"verdict"' <<<"$out"; then honest_ok=$((honest_ok + 1)); else echo "honest client: $out"; fi
    sleep 10
done
wait "$flooder"
wait "$sampler"
cat "$work/flood"
echo "honest client answered: $honest_ok of $honest_all"
echo "after: cpu $(cpu) s ($(awk -v a="$(cpu)" -v b="$cpu0" -v s="$seconds" 'BEGIN { printf "%.0f", (a - b) / s * 100 }') % of one core), rss $(rss) kB, fds $(fds)"
