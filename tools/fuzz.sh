#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds every libFuzzer target (clang, address + undefined sanitizers) into
# build/fuzz and runs each for SECONDS (default 30), or until FUZZ_RUNS
# executions when that comes first, on its own corpus under
# build/fuzz/corpus/<name> plus the captured seeds in fuzz/seeds/<name>
# (tools/fuzz-seeds.sh) and, for the XML readers, the real gateways' descriptions
# in tests/upnp/descriptions. Crash inputs land in build/fuzz/findings/<name>.
# Prints each target's executions, time and CPU time. Exits non-zero when any
# target finds something. Not part of CI.
# FUZZ_TIMEOUT (default 10) is the seconds one input may take before it counts as
# a hang; raise it when the fuzzers run niced beside other work, which can stall
# them for longer than any input takes.
#   [FUZZ_RUNS=N] [FUZZ_TIMEOUT=S] tools/fuzz.sh [SECONDS] [NAME...]
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
build=${FUZZ_BUILD:-build/fuzz}
runs=${FUZZ_RUNS:--1}
timeout=${FUZZ_TIMEOUT:-10}
# Undefined behaviour counts as a finding, not just a line in the log.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

CXX=clang++ CC=clang cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_FUZZ=ON -DVELMORA_APP=OFF -DVELMORA_TESTS=OFF >/dev/null || exit 2

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in fuzz/*.cpp; do
    names+=("$(basename "$source" .cpp)")
  done
fi
targets=()
for name in "${names[@]}"; do targets+=("fuzz_$name"); done
cmake --build "$build" -j2 --target "${targets[@]}" || exit 2

# CPU time of this shell's finished children so far, in whole seconds.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ print int(($16 + $17) / hz) }' /proc/$$/stat
}

failed=()
for name in "${names[@]}"; do
  corpus=$build/corpus/$name
  findings=$build/findings/$name
  mkdir -p "$corpus" "$findings"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  # The XML readers also start from the real gateways' descriptions of the test corpus.
  case $name in
  device_description | xml_parse | xml_differential) seeds+=(tests/upnp/descriptions) ;;
  esac
  echo "== $name: ${seconds}s"
  started=$(date +%s)
  cpu_before=$(cpu_seconds)
  # A lone target may not hang: -timeout turns a slow input into a finding.
  # Some targets talk over loopback sockets: keep them in a private namespace too.
  if ! tools/netns-run "$build/fuzz/fuzz_$name" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -runs="$runs" \
       -timeout="$timeout" -rss_limit_mb=2048 \
       -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" >"$build/$name.log" 2>&1; then
    echo "   FINDING in $name (see $build/$name.log, inputs in $findings)"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$build/$name.log" | head -5 | sed 's/^/   /'
    failed+=("$name")
  else
    grep -E '^stat::number_of_executed_units' "$build/$name.log" | sed 's/^/   /'
  fi
  echo "   seconds: $(($(date +%s) - started)), CPU seconds: $(($(cpu_seconds) - cpu_before))"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "findings: ${failed[*]}"
  exit 1
fi
echo "fuzz: no findings"
