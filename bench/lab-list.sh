#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times `velmora-cli list` on a gateway it knows (from the saved mappings: one description
# fetch, then the listing, no search) against `upnpc -l` (a search, then the listing) on
# the gateway lab (tests/lab/lab.sh, a real miniupnpd holding the lab's 3 mappings and one
# kept by velmora-cli), taking turns in one run. Also times both with the description URL
# given (-u) and ours with a search, so the share of the search shows. Prints the medians
# and the ratio ours (known) / upnpc -l.
#   bench/lab-list.sh [ROUNDS]      needs root; default 10 rounds
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
rounds=${1:-10}
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_APP=OFF >/dev/null
cmake --build "$build" --target velmora-cli >/dev/null
ours=$PWD/$build/src/cli/velmora-cli

lab=tests/lab/lab.sh
id=vlab-list-$$
trap '"$lab" down --id "$id" >/dev/null 2>&1 || true' EXIT
settings=$("$lab" up --mappings --id "$id" --owner $$)
location=$(sed -n 's/^VLAB_LOCATION=//p' <<<"$settings")

# Everything below runs on the lab's LAN host; times in milliseconds.
"$lab" exec lan --id "$id" bash -s "$location" "$rounds" "$ours" <<'LAN'
set -euo pipefail
location=$1 rounds=$2 ours=$3
known=$(mktemp -d)   # a saved set that knows the gateway
empty=$(mktemp -d)   # none: ours searches
trap 'rm -rf "$known" "$empty"' EXIT
XDG_CONFIG_HOME=$known "$ours" -u "$location" add tcp 7600 -d bench --keep >/dev/null
ms() {
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || echo "failed: $*" >&2
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000000))
}
declare -A times
round() {
    times[ours_known]+="$(ms env XDG_CONFIG_HOME="$known" "$ours" list) "
    times[upnpc_search]+="$(ms upnpc -l) "
    times[ours_url]+="$(ms env XDG_CONFIG_HOME="$empty" "$ours" -u "$location" list) "
    times[upnpc_url]+="$(ms upnpc -u "$location" -l) "
    times[ours_search]+="$(ms env XDG_CONFIG_HOME="$empty" "$ours" list) "
}
for r in $(seq 1 "$rounds"); do round; done
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
range() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { printf "%d-%d", v[1], v[NR] }'; }
for k in ours_known upnpc_search ours_url upnpc_url ours_search; do
    printf '%-14s median %5d ms (%s) of %d\n' "$k" "$(median <<<"${times[$k]}")" "$(range <<<"${times[$k]}")" "$rounds"
done
o=$(median <<<"${times[ours_known]}")
t=$(median <<<"${times[upnpc_search]}")
awk -v o="$o" -v t="$t" 'BEGIN { printf "ratio: velmora-cli list on a known gateway / upnpc -l = %.3f\n", o / t }'
LAN
