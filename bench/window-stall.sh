#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The window's worst frame lateness while a router stalls its SOAP answers: a loopback gateway
# (tests/support fakes, inside tools/netns-run) whose control URL accepts and never answers
# ("never"), then one that holds each connection 3 s and closes it unanswered ("slow"), then no
# router at all ("none", the baseline of this machine and window). Meanwhile a user refreshes
# (F5, Ctrl+R), presses "Load port maps", opens the menus and the router box, resizes the window.
# A 10 ms timer records how late each tick comes; each run prints its five latest ticks (with
# the GUI thread's CPU time and wait for a CPU meanwhile), what the kernel said of the GUI thread
# while a tick was more than 40 ms overdue, and its stack then, and a summary line: worst
# lateness, 99th percentile, and the same less the time the thread waited for a CPU ("own").
#   bench/window-stall.sh [SECONDS] [RUNS]      default 10 s per case, 1 run
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
seconds=${1:-10}
runs=${2:-1}
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_APP=ON \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" --target velmora_window_bench >/dev/null
program=$PWD/$build/bench/velmora_window_bench

config=$(mktemp -d) # the window's settings and saved port maps for this run
trap 'rm -rf "$config"' EXIT
for run in $(seq 1 "$runs"); do
    for how in never slow none; do
        rm -rf "${config:?}"/*
        XDG_CONFIG_HOME=$config XDG_RUNTIME_DIR=$config QT_QPA_PLATFORM=offscreen tools/netns-run "$program" stall "$seconds" "$how"
    done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
