#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How long the keeper takes to have every kept item back after its gateway restarted, on the
# gateway lab (a real miniupnpd with NAT-PMP and PCP): ITEMS kept UPnP mappings and ITEMS kept
# NAT-PMP mappings, ROUNDS of each of
#   announced  the gateway restarts as a router does (lab.sh reboot) and multicasts its restart
#              to 224.0.0.1:5350;
#   silent     the same restart with those announcements dropped in the gateway (an nft rule on
#              UDP port 5350): only the keeper's one cheap request per check interval
#              (--check-interval CHECK) can see the NAT-PMP gateway's new epoch;
#   moved      the gateway restarts serving its description on another port (lab.sh reboot
#              --port), as a router that moved: found where its ssdp:alive says it is.
# Each time runs from the end of the restart (lab.sh reboot returns once the gateway answers)
# until the gateway's NAT rules hold every kept item again (polled every 20 ms), with the
# keeper's own line for its last one.
# Needs root. VELMORA_CLI names a built velmora-cli; else it is built in build/bench.
#   bench/keeper-restarts.sh [ROUNDS (3)] [ITEMS (4)] [CHECK (10)]
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
rounds=${1:-3}
items=${2:-4}
check=${3:-10}
for n in "$rounds" "$items" "$check"; do
    [[ $n =~ ^[0-9]+$ && $n -ge 1 ]] || {
        echo "usage: bench/keeper-restarts.sh [ROUNDS] [ITEMS] [CHECK]" >&2
        exit 2
    }
done
source bench/lab-common.sh
lab_bench keeper-restarts.sh vlab-restarts --natpmp
port=$(sed -n 's/^VLAB_PORT=//p' <<<"$settings")
lan_ip=$(sed -n 's/^VLAB_LAN_IP=//p' <<<"$settings")
umask 077

# UPnP mappings on ports 23000 and up, NAT-PMP ones on 24000 and up (written as a NAT-PMP
# gateway's client would have recorded them, ended: the keeper makes them at its start).
{
    echo '{ "version": 1, "mappings": ['
    for ((i = 0; i < items; i++)); do
        [ $i = 0 ] || echo ','
        printf '{ "router": { "udn": "uuid:7c1f6a52-3e0d-4b8e-9a41-5d2c8b7e0f13", "friendlyName": "Velmora Lab Gateway", "location": "%s" },' "$location"
        printf ' "protocol": "TCP", "externalPort": %d, "internalPort": %d, "internalHost": "this computer",' $((23000 + i)) $((23000 + i))
        printf ' "description": "restarts %d", "lease": 0, "remoteHost": "", "enabled": true }\n' $i
    done
    echo '] }'
} >"$work/mappings.json"
{
    echo '{ "version": 1, "held": ['
    for ((i = 0; i < items; i++)); do
        [ $i = 0 ] || echo ','
        printf '{ "kind": "mapping", "gateway": "pcp:10.77.0.1", "via": "NAT-PMP", "protocol": "TCP",'
        printf ' "internalClient": "%s", "internalPort": %d, "externalPort": %d, "externalAddress": "",' "$lan_ip" $((24000 + i)) $((24000 + i))
        printf ' "remoteHost": "", "description": "", "lifetime": 3600, "expires": 0, "keep": true }\n'
    done
    echo '] }'
} >"$work/mappings.json.held"

held() {
    "$lab" exec gw --id "$id" nft list chain inet filter prerouting_miniupnpd 2>/dev/null |
        grep -c -E 'dport 2[34][0-9]{3} ' || true
}
all_back() {
    local until=$((SECONDS + 120))
    while ((SECONDS < until)); do
        [ "$(held)" -ge $((2 * items)) ] && return 0
        sleep 0.02
    done
    return 1
}

mkfifo "$work/log.fifo"
while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done <"$work/log.fifo" >"$work/keep.log" &
"$lab" exec lan --id "$id" "$cli" keep --saved-set "$work/mappings.json" --check-interval "$check" \
    2>"$work/log.fifo" &
keeper=$!
all_back || { cat "$work/keep.log" >&2; echo "keeper-restarts.sh: the kept items were not made" >&2; exit 1; }

silence() {
    "$lab" exec gw --id "$id" nft -f - <<'NFT'
table inet vbench {
    chain out {
        type filter hook output priority 0;
        udp dport 5350 drop
    }
}
NFT
}
speak() { "$lab" exec gw --id "$id" nft delete table inet vbench 2>/dev/null || true; }

printf '%-10s %5s %9s  %s\n' kind round "back (s)" "how the keeper saw it; its last line"
declare -A times
for kind in announced silent moved; do
    for ((r = 1; r <= rounds; r++)); do
        # The keeper makes a gateway's entries again at most once in 5 s; a silent restart
        # comes at a random point of the check interval, as it would.
        sleep 6
        [ "$kind" != silent ] || sleep $((RANDOM % check))
        from=$(($(wc -l <"$work/keep.log") + 1))
        case $kind in
        announced) "$lab" reboot --id "$id" >/dev/null ;;
        silent)
            silence
            "$lab" reboot --id "$id" >/dev/null
            ;;
        moved)
            port=$((port + 1))
            "$lab" reboot --id "$id" --port "$port" >/dev/null
            ;;
        esac
        start=$EPOCHREALTIME
        if all_back; then
            took=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')
        else
            took=never
        fi
        [ "$kind" != silent ] || speak
        last=$(tail -n +"$from" "$work/keep.log" | grep -E ' (made again|added|router found|router restarted)' | tail -1 |
            cut -d' ' -f2- | cut -c1-70)
        seen=$(tail -n +"$from" "$work/keep.log" | grep -o 'router restarted: NAT-PMP gateway [0-9.]*, [^:]*' | head -1 |
            sed 's/.*gateway [0-9.]*, //')
        printf '%-10s %5d %9s  %s\n' "$kind" "$r" "$took" "NAT-PMP restart seen by: ${seen:-nothing}; $last"
        times[$kind]+="$took "
    done
done
for kind in announced silent moved; do
    echo "$kind: ${times[$kind]}" | awk '{ n = 0; s = 0; m = 0; for (i = 2; i <= NF; i++) if ($i != "never") { n++; s += $i; if ($i > m) m = $i }
        printf "%-10s mean %.3f s, worst %.3f s over %d rounds\n", $1, n ? s / n : 0, m, n }'
done
kill -TERM "$keeper"
wait "$keeper" 2>/dev/null || true
keeper=""
grep -o 'stopped after.*' "$work/keep.log" | sed 's/^/keeper: /'
