#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Months of a keeper's life in minutes, on the gateway lab: MAPPINGS saved mappings with a
# lease of LEASE seconds (so a renewal of each every LEASE/2 s), and, in the second half of the
# run, the gateway restarting as a router does (lab.sh reboot), this computer's address on the
# LAN changing (10.77.0.2 <-> 10.77.0.3) and the saved set being edited. Every SAMPLE seconds
# it prints the keeper's resident memory (VmRSS), its open descriptors and its work so far.
# The first half has renewals only: a keeper that keeps something per renewal grows there,
# while a restart (which makes it read the gateway's description again) could hide it.
# HELD=N adds N kept NAT-PMP mappings (ports 25000 and up; NAT-PMP lifetimes are not clamped,
# PCP's are at least 120 s on this gateway) and N kept UPnP IPv6 pinholes (ports 26000 and up)
# with the same lifetime, on a gateway lab with NAT-PMP, PCP and IPv6: the held keeper's
# renewals, restarts and address changes beside the saved mappings'.
# Needs root (the lab's namespaces).
#   [HELD=N] bench/keeper-months.sh [SECONDS (600)] [MAPPINGS (6)] [LEASE (3)] [SAMPLE (30)]
# VELMORA_CLI=PATH runs a velmora-cli already built; else it builds one in release mode.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
duration=${1:-600}
mappings=${2:-6}
lease=${3:-3}
sample=${4:-30}
for n in "$duration" "$mappings" "$lease" "$sample"; do
    [[ $n =~ ^[0-9]+$ && $n -ge 1 ]] || {
        echo "usage: bench/keeper-months.sh [SECONDS] [MAPPINGS] [LEASE] [SAMPLE]" >&2
        exit 2
    }
done
# Events of the second half, one every so many seconds.
reboot_every=${REBOOT_EVERY:-3}
address_every=${ADDRESS_EVERY:-20}
edit_every=${EDIT_EVERY:-7}

held=${HELD:-0}
[[ $held =~ ^[0-9]+$ ]] || { echo "keeper-months.sh: HELD is a number" >&2; exit 2; }
source bench/lab-common.sh
if ((held > 0)); then
    lab_bench keeper-months.sh vlab-months --natpmp --igd2 --ipv6
else
    lab_bench keeper-months.sh vlab-months
fi
in_lan() { ip netns exec "$lan_ns" "$@"; }

# The saved set: TCP ports 22000 and up to this computer; `edit` names the edit it carries
# (a changed description, and every other edit one mapping more).
save() {
    local edit=$1 count=$mappings
    ((edit % 2 == 0)) || count=$((mappings + 1))
    {
        echo '{ "version": 1, "mappings": ['
        for ((i = 0; i < count; i++)); do
            [ $i = 0 ] || echo ','
            printf '{ "router": { "udn": "uuid:7c1f6a52-3e0d-4b8e-9a41-5d2c8b7e0f13", "friendlyName": "Velmora Lab Gateway", "location": "%s" },' "$location"
            printf ' "protocol": "TCP", "externalPort": %d, "internalPort": %d, "internalHost": "this computer",' $((22000 + i)) $((22000 + i))
            printf ' "description": "months %d edit %d", "lease": %d, "remoteHost": "", "enabled": true }\n' $i "$edit" "$lease"
        done
        echo '] }'
    } >"$work/mappings.json.new"
    # As an editor saves: a whole new file renamed over the old one.
    mv "$work/mappings.json.new" "$work/mappings.json"
}
save 0

# The held record: NAT-PMP mappings and UPnP pinholes, ended, so the keeper makes them at start.
if ((held > 0)); then
    lan_ip6=$(sed -n 's/^VLAB_LAN_IP6=//p' <<<"$settings")
    umask 077
    {
        echo '{ "version": 1, "held": ['
        for ((i = 0; i < held; i++)); do
            printf '{ "kind": "mapping", "gateway": "pcp:10.77.0.1", "via": "NAT-PMP", "protocol": "TCP",'
            printf ' "internalClient": "10.77.0.2", "internalPort": %d, "externalPort": %d, "externalAddress": "",' $((25000 + i)) $((25000 + i))
            printf ' "remoteHost": "", "description": "", "lifetime": %d, "expires": 0, "keep": true },
' "$lease"
            printf '{ "kind": "pinhole", "gateway": "uuid:7c1f6a52-3e0d-4b8e-9a41-5d2c8b7e0f13", "via": "UPnP", "location": "%s",' "$location"
            printf ' "protocol": "TCP", "internalClient": "%s", "internalPort": %d, "externalPort": %d,' "$lan_ip6" $((26000 + i)) $((26000 + i))
            printf ' "externalAddress": "", "remoteHost": "", "description": "", "lifetime": %d, "expires": 0, "uniqueId": 0, "keep": true }' "$lease"
            ((i == held - 1)) || echo ','
        done
        echo '] }'
    } >"$work/mappings.json.held"
    umask 022
fi

# This computer's address: deleting the primary address promotes the other one rather than
# taking it along; the default route is put back as the deletion drops it.
in_lan sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1
address=10.77.0.2
move_address() {
    local next=10.77.0.3
    [ "$address" = 10.77.0.2 ] || next=10.77.0.2
    in_lan ip addr add "$next/24" dev eth0
    in_lan ip addr del "$address/24" dev eth0
    in_lan ip route replace default via 10.77.0.1
    address=$next
}

"$lab" exec lan --id "$id" "$cli" keep --saved-set "$work/mappings.json" 2>"$work/keep.log" &
keeper=$!
sleep 1
[ -d "/proc/$keeper" ] || { cat "$work/keep.log" >&2; echo "keeper-months.sh: the keeper did not start" >&2; exit 1; }

count() { grep -c -- "$1" "$work/keep.log" || true; }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$keeper/status"; }
hwm() { awk '/^VmHWM/ { print $2 }' "/proc/$keeper/status"; }
fds() { ls "/proc/$keeper/fd" | wc -l; }
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$keeper/stat"; }
reboots=0
moves=0
edits=0
printf '%6s %-8s %9s %9s %4s %8s %6s %8s %8s %6s %6s %6s\n' \
    seconds phase "RSS kB" "peak kB" fds renewed added restarts "address" edits lines "CPU s"
report() {
    printf '%6d %-8s %9d %9d %4d %8d %6d %8d %8d %6d %6d %6s\n' "$1" "$2" "$(rss)" "$(hwm)" "$(fds)" \
        "$(count '^renewed: ')" "$(count '^added: ')" "$reboots" "$moves" "$edits" \
        "$(wc -l <"$work/keep.log")" "$(cpu)"
}

start=$SECONDS
next_sample=0
last_reboot=0
last_move=0
last_edit=0
while :; do
    elapsed=$((SECONDS - start))
    ((elapsed < duration)) || break
    [ -d "/proc/$keeper" ] || { tail -20 "$work/keep.log" >&2; echo "keeper-months.sh: the keeper ended" >&2; exit 1; }
    phase=renewals
    if ((elapsed >= duration / 2)); then
        phase=events
        if ((elapsed - last_reboot >= reboot_every)); then
            "$lab" reboot --id "$id" >/dev/null
            reboots=$((reboots + 1))
            last_reboot=$elapsed
        fi
        if ((elapsed - last_move >= address_every)); then
            move_address
            moves=$((moves + 1))
            last_move=$elapsed
        fi
        if ((elapsed - last_edit >= edit_every)); then
            edits=$((edits + 1))
            save "$edits"
            last_edit=$elapsed
        fi
    fi
    if ((elapsed >= next_sample)); then
        report "$elapsed" "$phase"
        next_sample=$((next_sample + sample))
    fi
    sleep 0.5
done
report "$((SECONDS - start))" end
listed=$(in_lan upnpc -u "$location" -l 2>/dev/null | grep -c "'months [0-9]* edit" || true)
kill -TERM "$keeper"
wait "$keeper" 2>/dev/null || true
keeper=""
echo "mappings the gateway held at the end: $listed (saved: $mappings or $((mappings + 1)))"
if ((held > 0)); then
    rules=$("$lab" exec gw --id "$id" nft list ruleset 2>/dev/null)
    echo "NAT-PMP mappings the gateway held at the end: $(grep -c -E 'dport 25[0-9]{3} ' <<<"$rules" || true)," \
        "pinholes: $(grep -c -E 'dport 26[0-9]{3} ' <<<"$rules" || true) (kept: $held and $held)"
fi
echo "log lines by kind:"
sed -E 's/^([a-z][a-z '"'"']*[a-z]).*/\1/' "$work/keep.log" | sort | uniq -c | sort -rn | head -15 | sed 's/^/  /'
grep -o 'stopped after.*' "$work/keep.log" | sed 's/^/keeper: /'
[ "$held" = 0 ] || { echo "the keeper's first lines:"; head -5 "$work/keep.log" | cut -c1-160 | sed 's/^/  /'; }
