#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per parse and per exchange under callgrind, ours against the reference:
# figures that do not depend on the load of the machine, unlike the times of bench/run.sh.
# An exchange's figure is its user-space work only; the kernel's is not counted.
#   bench/instructions.sh [COUNT]      default 20 parses per figure; needs valgrind
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
count=${1:-20}
program=$(bench/program.sh velmora_instructions)

collected() { # instructions of one run of the program with the given arguments
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$program" "$@" 2>&1 |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
per_parse() { # mode [large]: (count parses - none) / count
    local none some
    none=$(collected "$1" 0 ${2:+"$2"})
    some=$(collected "$1" "$count" ${2:+"$2"})
    echo $(((some - none) / count))
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

for input in real large; do
    large=""
    [ "$input" = real ] || large=large
    theirs=$(per_parse theirs $large)
    for mode in legacy xml read; do
        ours=$(per_parse $mode $large)
        echo "description ($input) $mode: $ours instructions, theirs $theirs, ratio $(ratio "$ours" "$theirs")"
    done
done
theirs=$(per_parse soap_theirs)
ours=$(per_parse soap)
echo "soap reply: $ours instructions, theirs $theirs, ratio $(ratio "$ours" "$theirs")"

# One GetGenericPortMappingEntry exchange with the fake gateway: the inclusive instructions
# of the client's calls divided by their number, from a run of the exchange benchmark.
bench=$(bench/program.sh velmora_bench)
traces=$(mktemp -d)
trap 'rm -rf "$traces"' EXIT
per_call() { # side function: instructions per call of the function in that side's run
    local file
    # The gateway's child processes leave files of their own, which hold what the parent had
    # counted when it forked them: the file with the most calls is the parent's.
    for file in "$traces/$1".*; do
        callgrind_annotate --threshold=100 --inclusive=yes --tree=caller "$file" | awk -v f="$2" '
            /^[[:space:]]*$/ { calls = 0; next }
            / < / { n = $0; sub(/.*\(/, "", n); sub(/x\).*/, "", n); gsub(",", "", n); calls += n; next }
            / \* / { if (!most && index($0, f) && calls > 0) { v = $1; gsub(",", "", v); most = calls; each = int(v / calls) } }
            END { if (most) print most, each }'
    done | sort -n | tail -n 1 | cut -d " " -f 2
}
for side in theirs ours; do
    tools/netns-run valgrind --tool=callgrind --callgrind-out-file="$traces/$side.%p" "$bench" \
        --benchmark_filter="exchange/GetGenericPortMappingEntry/$side" --benchmark_min_time=0.2 \
        --benchmark_repetitions=1 >/dev/null 2>&1
done
theirs=$(per_call theirs 'UPNP_GetGenericPortMappingEntry ')
# The reference's call also reads the values out; ours does that in readPortMapInfo.
ours=$(($(per_call ours 'vel::UPnPService::invoke(') + $(per_call ours 'vel::UPnPRouter::readPortMapInfo(')))
echo "exchange (user space): $ours instructions, theirs $theirs, ratio $(ratio "$ours" "$theirs")"
