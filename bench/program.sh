#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds one program of bench/ in the release build (build/bench) and prints its path;
# the benchmark scripts take their programs from here.
#   bench/program.sh NAME
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_APP=OFF >/dev/null
cmake --build "$build" --target "$1" >/dev/null
echo "$PWD/$build/bench/$1"
