#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A keeper (velmora-cli keep, release build) on the gateway lab under a flood of SSDP NOTIFY
# messages that say its router restarted (a new BOOTID.UPNP.ORG each): COUNT messages from the
# gateway's own LAN address, then COUNT from another address on the LAN naming the gateway's
# UDN. For each flood: how long sending took, the keeper's CPU time, the requests it sent to the
# gateway (its own count) and its log lines.
# Needs root (the lab's namespaces).
#   bench/notify-flood.sh [COUNT (5000)] [MAPPINGS (5)]
# VELMORA_CLI=PATH runs a velmora-cli already built; else it builds one in release mode.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
total=${1:-5000}
mappings=${2:-5}
[[ $total =~ ^[0-9]+$ && $mappings =~ ^[0-9]+$ && $mappings -ge 1 ]] || {
    echo "usage: bench/notify-flood.sh [COUNT] [MAPPINGS]" >&2
    exit 2
}
source bench/lab-common.sh
lab_bench notify-flood.sh vlab-flood
udn=uuid:7c1f6a52-3e0d-4b8e-9a41-5d2c8b7e0f13
{
    echo '{ "version": 1, "mappings": ['
    for ((i = 0; i < mappings; i++)); do
        [ $i = 0 ] || echo ','
        printf '{ "router": { "udn": "%s", "friendlyName": "Velmora Lab Gateway", "location": "%s" },' "$udn" "$location"
        printf ' "protocol": "TCP", "externalPort": %d, "internalPort": %d, "internalHost": "this computer",' $((23000 + i)) $((23000 + i))
        printf ' "description": "flood %d", "lease": 0, "remoteHost": "", "enabled": true }\n' $i
    done
    echo '] }'
} >"$work/mappings.json"

"$lab" exec lan --id "$id" "$cli" keep --saved-set "$work/mappings.json" 2>"$work/keep.log" &
keeper=$!
for _ in $(seq 100); do
    [ "$(grep -c '^added: ' "$work/keep.log" || true)" -ge "$mappings" ] && break
    sleep 0.1
done
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$keeper/stat"; }

# The sender: bash's /dev/udp from the gateway's namespace, out of its LAN side from `source`.
ip -n "$gw_ns" addr add 10.77.0.66/24 dev lan0
flood() { # source first-boot-id
    ip -n "$gw_ns" route replace 224.0.0.0/4 dev lan0 src "$1"
    ip netns exec "$gw_ns" bash -c '
        for ((b = '"$2"'; b < '"$2"' + '"$total"'; b++)); do
            printf "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: %s\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nUSN: %s::upnp:rootdevice\r\nBOOTID.UPNP.ORG: %d\r\n\r\n" \
                "'"$location"'" "'"$udn"'" "$b" >/dev/udp/239.255.255.250/1900
        done'
}
printf '%-26s %8s %8s %10s %10s\n' sender "send s" "CPU s" "requests" "log lines"
measure() { # label source first-boot-id
    local c0 l0 t0 t1 c1 l1
    c0=$(cpu)
    l0=$(wc -l <"$work/keep.log")
    t0=$(date +%s.%N)
    flood "$2" "$3"
    t1=$(date +%s.%N)
    sleep 1 # what it still had queued
    c1=$(cpu)
    l1=$(wc -l <"$work/keep.log")
    printf '%-26s %8.2f %8.3f %10s %10d\n' "$1" "$(echo "$t1 - $t0" | bc)" "$(echo "$c1 - $c0" | bc)" \
        "$(grep -c '^added: ' "$work/keep.log")" $((l1 - l0))
}
measure "the router (10.77.0.1)" 10.77.0.1 1000
sleep 6 # past the spacing, so each flood starts with a check allowed
measure "another host (10.77.0.66)" 10.77.0.66 100000
kill -TERM "$keeper"
wait "$keeper" 2>/dev/null || true
keeper=""
echo "(requests: the keeper's adds so far, $mappings of them at start; each check of a restarted router adds every mapping once)"
grep -o 'stopped after.*' "$work/keep.log" | sed 's/^/keeper: /'
