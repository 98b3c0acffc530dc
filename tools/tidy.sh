#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs clang-tidy over the project's own sources (or the files given), using the
# compile commands of a configured build. Prints the warnings; exits 1 if any.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TIDY_BUILD:-build/tidy}
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
  # The generated form headers and moc files must exist before the GUI sources can be read.
  cmake --build "$build" --target velmora_gui_autogen >/dev/null
fi
files=("$@")
[ ${#files[@]} -gt 0 ] || mapfile -t files < <(git ls-files 'src/*.cpp')
out=$(run-clang-tidy -quiet -p "$build" -j "$(nproc)" "${files[@]}" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | grep -E '(warning|error):' | sort -u || true)
if [ -n "$out" ]; then
  printf '%s\n' "$out"
  exit 1
fi
echo "clang-tidy: no warnings"
