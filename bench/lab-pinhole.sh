#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Opening and closing one IPv6 pinhole on the gateway lab (tests/lab/lab.sh --ipv6 --igd2
# --natpmp, a real miniupnpd), taking turns in one run: `velmora-cli pinhole add/delete`
# through the gateway's UPnP firewall service (-u with the IPv6 description URL, as upnpc
# gets it) and through PCP (-g 2001:db8:77::1), against `upnpc -6 -A` / `-D ID`. The UPnP
# path of ours is measured only where it opens a pinhole in a trial; else the script says why.
# Needs root. VELMORA_CLI names a built velmora-cli; else it is built in build/bench.
#   bench/lab-pinhole.sh [ROUNDS (10)]
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
rounds=${1:-10}
lab=tests/lab/lab.sh
reason=$("$lab" check) || { echo "lab-pinhole.sh: $reason" >&2; exit 1; }
if [ -n "${VELMORA_CLI:-}" ]; then
    cli=$(readlink -f "$VELMORA_CLI")
else
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_APP=OFF -DVELMORA_TESTS=OFF >/dev/null
    cmake --build build/bench --target velmora-cli >/dev/null
    cli=$PWD/build/bench/src/cli/velmora-cli
fi
id=vlab-pinhole-$$
trap '"$lab" down --id "$id" >/dev/null 2>&1 || true' EXIT
settings=$("$lab" up --igd2 --ipv6 --natpmp --id "$id" --owner $$)
location6=$(sed -n 's/^VLAB_LOCATION6=//p' <<<"$settings")
client6=$(sed -n 's/^VLAB_LAN_IP6=//p' <<<"$settings")

# Everything below runs on the LAN host; times in milliseconds.
"$lab" exec lan --id "$id" bash -s "$location6" "$client6" "$rounds" "$cli" <<'LAN'
set -euo pipefail
location6=$1 client6=$2 rounds=$3 cli=$4
export XDG_CONFIG_HOME
XDG_CONFIG_HOME=$(mktemp -d)
trap 'rm -rf "$XDG_CONFIG_HOME"' EXIT
ms() {
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || echo "failed: $*" >&2
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000000))
}
declare -A times
upnp=1
if ! out=$("$cli" pinhole add tcp 31999 -u "$location6" 2>&1); then
    upnp=0
    echo "ours through UPnP is not measured: velmora-cli pinhole add tcp 31999 -u $location6 says:"
    echo "  $out"
    out=$("$cli" pinhole add tcp 31999 --igd2 -t 1 2>&1) || true
    echo "and with a search (--igd2 -t 1): ${out//$'\n'/ }"
    "$cli" pinhole delete tcp 31999 >/dev/null 2>&1 || true
else
    "$cli" pinhole delete tcp 31999 >/dev/null
fi
ours_round() {
    if [ "$upnp" = 1 ]; then
        times[ours_upnp_add]+="$(ms "$cli" pinhole add tcp "$p" -u "$location6") "
        times[ours_upnp_delete]+="$(ms "$cli" pinhole delete tcp "$p") "
    fi
    times[ours_pcp_add]+="$(ms "$cli" pinhole add tcp $((p + 100)) -g 2001:db8:77::1) "
    times[ours_pcp_delete]+="$(ms "$cli" pinhole delete tcp $((p + 100))) "
}
upnpc_round() {
    local t0 t1 out uid
    t0=$(date +%s%N)
    out=$(upnpc -6 -u "$location6" -A "" 0 "$client6" $((p + 200)) TCP 7200 2>&1)
    t1=$(date +%s%N)
    times[upnpc_add]+="$(((t1 - t0) / 1000000)) "
    # upnpc exits 0 even when the gateway refuses: its output says whether an ID came back.
    uid=$(sed -n 's/.*Pinhole ID = \([0-9]*\).*/\1/p' <<<"$out")
    [ -n "$uid" ] || { echo "failed: upnpc -A: $out" >&2; return; }
    times[upnpc_delete]+="$(ms upnpc -6 -u "$location6" -D "$uid") "
}
for r in $(seq 1 "$rounds"); do
    p=$((31000 + r))
    if ((r % 2)); then ours_round; upnpc_round; else upnpc_round; ours_round; fi
done
summary() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { printf "%d ms (%d-%d)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
for k in ours_upnp_add ours_upnp_delete ours_pcp_add ours_pcp_delete upnpc_add upnpc_delete; do
    [ -n "${times[$k]:-}" ] || continue
    printf '%-17s %s of %d\n' "$k" "$(summary <<<"${times[$k]}")" "$rounds"
done
LAN
