#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The keeper (velmora-cli keep) on the gateway lab, release build:
#  1. the gateway reboots as a router does (lab.sh reboot); for each of MAPPINGS saved
#     mappings, the time from the gateway's first answer after the reboot until the keeper
#     logged it added again, then checked with upnpc -l;
#  2. then IDLE seconds with nothing to do: the keeper's wake-ups (context switches, and its
#     own count by cause), CPU time and resident memory.
# Needs root (the lab's namespaces).
#   bench/lab-keep.sh [IDLE_SECONDS (600)] [MAPPINGS (10)]
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
idle=${1:-600}
mappings=${2:-10}
[[ $idle =~ ^[0-9]+$ && $mappings =~ ^[0-9]+$ && $mappings -ge 1 ]] || {
    echo "usage: bench/lab-keep.sh [IDLE_SECONDS] [MAPPINGS]" >&2
    exit 2
}
source bench/lab-common.sh
lab_bench lab-keep.sh vlab-keep
in_lan() { "$lab" exec lan --id "$id" "$@"; }

# The saved set: TCP ports 21000 and up to this computer.
{
    echo '{ "version": 1, "mappings": ['
    for ((i = 0; i < mappings; i++)); do
        [ $i = 0 ] || echo ','
        printf '{ "router": { "udn": "uuid:7c1f6a52-3e0d-4b8e-9a41-5d2c8b7e0f13", "friendlyName": "Velmora Lab Gateway", "location": "%s" },' "$location"
        printf ' "protocol": "TCP", "externalPort": %d, "internalPort": %d, "internalHost": "this computer",' $((21000 + i)) $((21000 + i))
        printf ' "description": "bench %d", "lease": 0, "remoteHost": "", "enabled": true }\n' $i
    done
    echo '] }'
} >"$work/mappings.json"

now() { date +%s.%N; }
listed() { in_lan upnpc -u "$location" -l 2>/dev/null | grep -c "'bench [0-9]*'" || true; }

# Each log line with the time it was written; the keeper itself writes no times.
mkfifo "$work/log.fifo"
while IFS= read -r line; do echo "$(now) $line"; done <"$work/log.fifo" >"$work/keep.log" &
# Not through in_lan: a function in the background is a subshell, and $! would be its pid.
"$lab" exec lan --id "$id" "$cli" keep --saved-set "$work/mappings.json" 2>"$work/log.fifo" &
keeper=$!
for _ in $(seq 100); do
    [ "$(listed)" = "$mappings" ] && break
    sleep 0.1
done
[ "$(listed)" = "$mappings" ] || { cat "$work/keep.log" >&2; echo "lab-keep.sh: the keeper did not add them" >&2; exit 1; }

# 1. Reboot. lab.sh returns as soon as the gateway accepts a connection again (it polls
#    every 50 ms): that is the first answer. Nothing else asks the gateway anything until
#    the keeper has logged every add.
added() { grep -c ' added: ' "$work/keep.log" || true; }
before=$(added)
"$lab" reboot --id "$id"
answered=$(now)
for _ in $(seq 200); do
    [ "$(added)" -ge $((before + mappings)) ] && break
    sleep 0.05
done
echo "reboot: $(listed) of $mappings mappings back (upnpc -l)"
awk -v t0="$answered" '$2 == "added:" && $1 > t0 - 1 { d = $1 - t0; if (d > max) max = d; s = s sprintf(" %.2f", d) }
    END { printf "seconds from the first answer to each add:%s\nlast one after %.2f s\n", s, max }' "$work/keep.log"
grep -m1 'router restarted' "$work/keep.log" | awk -v t0="$answered" '{ printf "NOTIFY acted on %.2f s after the first answer\n", $1 - t0 }'

# 2. Idle.
stat_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$keeper/stat"; }
switches() { awk '/ctxt_switches/ { n += $2 } END { print n }' "/proc/$keeper/status"; }
cpu0=$(stat_cpu)
sw0=$(switches)
sleep "$idle"
cpu1=$(stat_cpu)
sw1=$(switches)
rss=$(awk '/VmRSS/ { print $2 }' "/proc/$keeper/status")
hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$keeper/status")
kill -TERM "$keeper"
wait "$keeper" 2>/dev/null || true
keeper=""
wait
echo "idle ${idle} s: $((sw1 - sw0)) context switches, CPU $(awk -v a="$cpu1" -v b="$cpu0" 'BEGIN { printf "%.3f", a - b }') s, resident ${rss} kB (peak ${hwm} kB)"
echo "keeper's own count over its whole run:"
grep -o 'stopped after.*' "$work/keep.log" | sed 's/^/  /'
