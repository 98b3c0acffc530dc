#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Listing speed on the gateway lab with the version 2 description: our listing
# (GetListOfPortMappings, with the igd2 option) against the reference client's
# `upnpc -l` (GetGenericPortMappingEntry per index) on the same gateway with the
# same mappings, alternating, in one run. Prints the median wall times and their
# ratio ours/theirs. Needs root (the lab's namespaces).
#   bench/lab-igd2.sh [MAPPINGS (100)] [ROUNDS (3)]
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
mappings=${1:-100}
rounds=${2:-3}
[[ $mappings =~ ^[0-9]+$ && $rounds =~ ^[0-9]+$ && $rounds -ge 1 ]] || {
    echo "usage: bench/lab-igd2.sh [MAPPINGS] [ROUNDS]" >&2
    exit 2
}
lab=tests/lab/lab.sh
reason=$("$lab" check) || { echo "lab-igd2.sh: $reason" >&2; exit 1; }

ours_bin=$(bench/program.sh velmora_lab_listing)

id=vlab-bench-$$
trap '"$lab" down --id "$id"' EXIT
trap 'exit 130' INT TERM HUP
location=$("$lab" up --igd2 --id "$id" --owner $$ | sed -n 's/^VLAB_LOCATION=//p')
in_lan() { "$lab" exec lan --id "$id" "$@"; }

# One reference client run adds them all: TCP and UDP in turn, external ports from 20000.
args=()
for ((i = 0; i < mappings; i++)); do
    args+=($((20000 + i)) $((20000 + i)) "$([ $((i % 2)) = 0 ] && echo TCP || echo UDP)")
done
if [ "$mappings" -gt 0 ]; then
    in_lan upnpc -u "$location" -e "bench" -r "${args[@]}" >/dev/null 2>&1 || true
fi

now() { date +%s.%N; }
# Seconds between two readings of now(), and the ratio of two figures.
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
ours=()
theirs=()
for ((r = 1; r <= rounds; r++)); do
    start=$(now)
    listed=$(in_lan upnpc -u "$location" -l 2>&1 | grep -cE '^ *[0-9]+ (TCP|UDP) ') || true
    end=$(now)
    theirs+=("$(minus "$end" "$start")")
    [ "$listed" = "$mappings" ] || { echo "upnpc listed $listed of $mappings mappings" >&2; exit 1; }

    start=$(now)
    out=$(in_lan "$ours_bin" "$location" --igd2)
    end=$(now)
    ours+=("$(minus "$end" "$start")")
    [ "${out%% *}" = "$mappings" ] || { echo "we listed ${out%% *} of $mappings mappings" >&2; exit 1; }
    echo "round $r: ours ${ours[-1]} s, upnpc -l ${theirs[-1]} s"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m_ours=$(median "${ours[@]}")
m_theirs=$(median "${theirs[@]}")
echo "listing of $mappings mappings on the IGD:2 lab gateway, median of $rounds (wall time, process start to end):"
echo "  ours (GetListOfPortMappings)          $m_ours s"
echo "  upnpc -l (GetGenericPortMappingEntry) $m_theirs s"
echo "  ratio ours/theirs                     $(ratio "$m_ours" "$m_theirs")"
