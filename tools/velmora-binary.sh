#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the Velmora binary a script was asked to run: its argument when given, else
# build/release's, which is built first when it is missing. Everything the build says
# goes to stderr, so the caller takes the path from stdout:
#
#   binary=$(tools/velmora-binary.sh "$@")
set -euo pipefail
if [ $# -gt 0 ]; then
    echo "$1"
    exit 0
fi
cd "$(dirname "$(readlink -f "$0")")/.."
binary=$PWD/build/release/src/app/velmora
if [ ! -x "$binary" ]; then
    {
        tools/deps.sh app
        cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF
        cmake --build build/release --target velmora
    } >&2
fi
echo "$binary"
