#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds Velmora in release mode and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh app
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF
cmake --build build/release --target velmora
exec build/release/src/app/velmora "$@"
