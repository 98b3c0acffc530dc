#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times the window from its construction to the first row of its port-map table on the gateway
# lab (tests/lab/lab.sh up --mappings: a real miniupnpd holding the lab's 3 mappings), with a
# known router (the window listed it before and the option "Open the last router at once" is
# on) and without one (the search first), taking turns in one run. Prints the medians and the
# ratio known/search, then what the window asked the gateway before its first row with a known
# router (strace of one more start).
#   bench/lab-window.sh [ROUNDS]      needs root; default 10 rounds
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
rounds=${1:-10}
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_APP=ON \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" --target velmora_window_bench >/dev/null
program=$PWD/$build/bench/velmora_window_bench

lab=tests/lab/lab.sh
id=vlab-window-$$
trap '"$lab" down --id "$id" >/dev/null 2>&1 || true' EXIT
settings=$("$lab" up --mappings --id "$id" --owner $$)
location=$(sed -n 's/^VLAB_LOCATION=//p' <<<"$settings")

# Everything below runs on the lab's LAN host.
"$lab" exec lan --id "$id" bash -s "$location" "$rounds" "$program" <<'LAN'
set -euo pipefail
location=$1 rounds=$2 program=$3
export QT_QPA_PLATFORM=offscreen
known=$(mktemp -d) # the window's settings after it listed the lab gateway once
trace=$(mktemp)
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
trap 'rm -rf "$known" "$trace" "$XDG_RUNTIME_DIR"' EXIT
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

# A first start searches, lists the gateway and remembers it.
first=$(XDG_CONFIG_HOME=$known "$program" launch search)
grep -q '^udn=' "$known/Velmora/Velmora.conf" || { echo "the window remembered no router: $first" >&2; exit 1; }
echo "remembered: $(grep -E '^(udn|location|friendlyName)=' "$known/Velmora/Velmora.conf" | tr '\n' ' ')"

declare -A first_row idle from_exec
run() { # MODE: one start, its figures kept
    local dir out t0
    if [ "$1" = known ]; then
        dir=$known
    else
        dir=$(mktemp -d) # nothing remembered, no saved port maps
    fi
    t0=$(date +%s%6N)
    out=$(XDG_CONFIG_HOME=$dir "$program" launch "$1") || echo "failed: $1: $out" >&2
    [ "$1" = known ] || rm -rf "$dir"
    first_row[$1]+="$(field first_row_ms "$out") "
    from_exec[$1]+="$((($(field first_row_epoch_us "$out") - t0) / 1000)) "
    idle[$1]+="$(field idle_ms "$out") "
    [ -n "${last_out[$1]:-}" ] || last_out[$1]=$out
}
declare -A last_out
# The modes take turns at going first.
for r in $(seq 1 "$rounds"); do
    if ((r % 2)); then run known; run search; else run search; run known; fi
done

summary() { # median (min-max) of the numbers given
    tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%.0f ms (%.0f-%.0f)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for m in known search; do
    echo "$m: first row $(summary <<<"${first_row[$m]}") from the window's construction," \
        "$(summary <<<"${from_exec[$m]}") from the program's start; search over and listed $(summary <<<"${idle[$m]}"); $rounds starts"
    echo "  first start of the mode: ${last_out[$m]}"
done
k=$(median <<<"${first_row[known]}")
s=$(median <<<"${first_row[search]}")
awk -v k="$k" -v s="$s" 'BEGIN { printf "ratio: first row with a known router / with a search first = %.3f\n", k / s }'

# What a start with a known router asks the gateway before its first row.
out=$(XDG_CONFIG_HOME=$known strace -f -qq -ttt -e trace=connect,sendto,sendmsg,write -s 4000 -o "$trace" \
    "$program" launch known)
at=$(field first_row_epoch_us "$out")
port=${location#http://*:}
port=${port%%/*}
# Per thread of the program, in order: the search's thread is the one that sends M-SEARCH.
awk -v at="$at" -v port="$port" '
    function note(what) {
        if (!(tid in seen)) { seen[tid] = 1; order[++threads] = tid }
        if (before) { asked[tid] = asked[tid] " " what; count[what]++ }
        total[what]++
    }
    { tid = $1; before = $2 * 1e6 <= at }
    /239\.255\.255\.250/ && /M-SEARCH/ { search[tid] = 1 }
    /connect\(.*AF_INET/ && index($0, "htons(" port ")") { if (before) connections++ }
    /"GET \/[^ ]* HTTP/ { note("description") }
    /SOAPAction: / { match($0, /#[A-Za-z]+/); note(substr($0, RSTART + 1, RLENGTH - 1)) }
    END {
        printf "before the first row (known router): %d connections to the gateway;", connections
        for (w in count) printf " %s %d", w, count[w]
        printf "\n"
        for (i = 1; i <= threads; i++)
            if (asked[order[i]] != "")
                printf "  thread %s%s:%s\n", order[i], search[order[i]] ? " (the search)" : "", asked[order[i]]
        printf "the whole start, search included:"
        for (w in total) printf " %s %d", w, total[w]
        printf "\n"
    }' "$trace"
LAN
