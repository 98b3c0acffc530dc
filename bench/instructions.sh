#!/usr/bin/env bash
# Instructions per parse under callgrind, ours against the reference: figures that do not
# depend on the load of the machine, unlike the times of bench/run.sh.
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
