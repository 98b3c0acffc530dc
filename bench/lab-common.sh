# SPDX-License-Identifier: MIT
# Sourced by the keeper's lab benches (run from the top of the tree): the gateway lab, a
# release velmora-cli (or $VELMORA_CLI), a work folder, and a cleanup that stops the keeper
# ($keeper), takes the lab down and removes the folder however the bench ends.
#   lab_bench NAME ID-PREFIX [lab.sh up options...]
# sets lab, cli, id, work, keeper, settings, location, lan_ns and gw_ns.
lab_bench() {
    local name=$1 prefix=$2
    shift 2
    lab=tests/lab/lab.sh
    local reason
    reason=$("$lab" check) || { echo "$name: $reason" >&2; exit 1; }
    if [ -n "${VELMORA_CLI:-}" ]; then
        cli=$(readlink -f "$VELMORA_CLI")
    else
        local build=build/bench
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_APP=OFF -DVELMORA_TESTS=OFF >/dev/null
        cmake --build "$build" --target velmora-cli >/dev/null
        cli=$PWD/$build/src/cli/velmora-cli
    fi
    id=$prefix-$$
    work=$(mktemp -d)
    keeper=""
    trap lab_bench_cleanup EXIT
    trap 'exit 130' INT TERM HUP
    settings=$("$lab" up --id "$id" --owner $$ "$@")
    location=$(sed -n 's/^VLAB_LOCATION=//p' <<<"$settings")
    lan_ns=$(sed -n 's/^VLAB_LAN_NS=//p' <<<"$settings")
    gw_ns=$(sed -n 's/^VLAB_GW_NS=//p' <<<"$settings")
}

lab_bench_cleanup() {
    [ -z "$keeper" ] || kill -TERM "$keeper" 2>/dev/null || true
    "$lab" down --id "$id" >/dev/null 2>&1 || true
    rm -rf "$work"
}
