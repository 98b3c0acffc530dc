#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times adding and deleting one mapping on the gateway lab (tests/lab/lab.sh, a real
# miniupnpd) holding 100 mappings: ours against upnpc, taking turns in one run. Each
# action starts from the description, as a first action of either client does, and on a
# gateway that has finished the work of the action before. Then counts the turns of the
# gateway's main loop that one action of each client costs (strace on miniupnpd).
#   bench/lab-actions.sh [ROUNDS]      needs root; default 10 rounds
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
rounds=${1:-10}
ours=$(bench/program.sh velmora_lab_action)

lab=tests/lab/lab.sh
id=vlab-bench-$$
trap '"$lab" down --id "$id" >/dev/null 2>&1 || true' EXIT
settings=$("$lab" up --id "$id" --owner $$)
location=$(sed -n 's/^VLAB_LOCATION=//p' <<<"$settings")
client=$(sed -n 's/^VLAB_LAN_IP=//p' <<<"$settings")

# Everything below runs on the lab's LAN host; times in milliseconds.
"$lab" exec lan --id "$id" bash -s "$location" "$client" "$rounds" "$ours" <<'LAN'
set -euo pipefail
location=$1 client=$2 rounds=$3 ours=$4
for i in $(seq 1 100); do
    upnpc -u "$location" -e "m$i" -a "$client" $((20000 + i)) $((20000 + i)) TCP 0 >/dev/null
done
ms() {
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || echo "failed: $*" >&2
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000000))
}
declare -A times
# After a change of its mappings miniupnpd is busy for a while; an action started then
# would be timed with that wait, whoever caused it.
settle() { sleep 2; }
ours_round() {
    settle
    times[ours_add]+="$(ms "$ours" "$location" add $port TCP bench) "
    settle
    times[ours_delete]+="$(ms "$ours" "$location" delete $port TCP) "
}
upnpc_round() {
    settle
    times[upnpc_add]+="$(ms upnpc -u "$location" -e bench -a "$client" $port $port TCP 0) "
    settle
    times[upnpc_delete]+="$(ms upnpc -u "$location" -d $port TCP) "
}
# The clients take turns at going first, so that neither always follows the other's work.
for r in $(seq 1 "$rounds"); do
    port=$((30000 + r))
    if ((r % 2)); then
        ours_round
        upnpc_round
    else
        upnpc_round
        ours_round
    fi
done
summary() { # median (min-max) of the numbers given
    sort -n | awk '{ v[NR] = $1 } END { printf "%d ms (%d-%d)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
# TCP connections each action opens to the gateway: each costs the gateway at least one turn.
connections() {
    local log
    log=$(mktemp)
    strace -f -qq -e trace=connect -o "$log" "$@" >/dev/null 2>&1 || echo "failed: $*" >&2
    grep -c 'connect(.*AF_INET,' "$log" || true
    rm -f "$log"
}
port=39999
echo "connections: ours add $(connections "$ours" "$location" add $port TCP bench)," \
    "delete $(connections "$ours" "$location" delete $port TCP);" \
    "upnpc add $(connections upnpc -u "$location" -e bench -a "$client" $port $port TCP 0)," \
    "delete $(connections upnpc -u "$location" -d $port TCP)"
for action in add delete; do
    o=$(tr ' ' '\n' <<<"${times[ours_$action]}" | grep . | summary)
    t=$(tr ' ' '\n' <<<"${times[upnpc_$action]}" | grep . | summary)
    echo "$action at 100 mappings, median (min-max) of $rounds: ours $o, upnpc $t"
done
LAN

# Turns of the gateway's loop (its pselect6 calls) during one action of each client.
gateway=$(pgrep -f "miniupnpd.*$id" | head -1)
turns() {
    local log tracer
    log=$(mktemp)
    strace -f -p "$gateway" -e trace=pselect6 -o "$log" 2>/dev/null &
    tracer=$!
    sleep 2
    "$lab" exec lan --id "$id" "$@" >/dev/null 2>&1 || echo "failed: $*" >&2
    sleep 1
    kill "$tracer"
    wait "$tracer" 2>/dev/null || true
    grep -c 'pselect6(.* = [1-9]' "$log" || true
    rm -f "$log"
}
port=39998
echo "gateway turns: ours add $(turns "$ours" "$location" add $port TCP bench)," \
    "delete $(turns "$ours" "$location" delete $port TCP);" \
    "upnpc add $(turns upnpc -u "$location" -e bench -a "$client" $port $port TCP 0)," \
    "delete $(turns upnpc -u "$location" -d $port TCP)"
