#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fallbacks for routers that depart from the standard: a gateway that answers only
# upnp:rootdevice (velmora-cli list against upnpc -l on the same fake, both in one run), and a
# standard gateway's requests and time for search, list, add and delete, this build against the
# velmora-cli of an earlier commit (built in release mode into a temporary folder). All inside a
# private network namespace, on loopback.
#   bench/quirks.sh [RUNS] [EARLIER_COMMIT]
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
runs=${1:-10}
earlier=${2:-}
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_APP=OFF >/dev/null
cmake --build "$build" --target velmora-cli velmora_quirks_bench
old=""
if [ -n "$earlier" ]; then
    tree=$(mktemp -d)
    trap 'rm -rf "$tree"' EXIT
    git archive "$earlier" | tar -x -C "$tree"
    cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_APP=OFF \
        -DVELMORA_TESTS=OFF >/dev/null
    cmake --build "$tree/build" --target velmora-cli
    old="$tree/build/src/cli/velmora-cli"
fi
echo "| case | now | ${earlier:+before ($earlier)} |"
echo "|---|---|---|"
tools/netns-run "$build/bench/velmora_quirks_bench" "$runs" "$PWD/$build/src/cli/velmora-cli" $old
