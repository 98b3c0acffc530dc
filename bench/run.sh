#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks in release mode and runs them on loopback inside a private
# network namespace; ends with the table of ratios ours/theirs. Arguments go to the
# benchmark (for example --benchmark_filter=listing).
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
tools/deps.sh test
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_APP=OFF
cmake --build "$build" --target velmora_bench
exec tools/netns-run "$build/bench/velmora_bench" --benchmark_out="$build/bench/results.json" \
    --benchmark_out_format=json "$@"
