#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes docs/screenshot.png: Velmora on the LAN host of the gateway lab, after its
# first search and listing, drawn on a virtual X display (Xvfb).
#
#   tools/screenshot.sh [VELMORA_BINARY]
#
# Needs root for the lab (asks sudo when run as a user). Without a binary it builds
# build/release first. SHOT_DELAY sets the seconds to wait for the listing (10).
set -euo pipefail
self=$(readlink -f "$0")
cd "$(dirname "$self")/.."
root=$PWD
lab=$root/tests/lab/lab.sh
out=$root/docs/screenshot.png
delay=${SHOT_DELAY:-10}

binary=$(tools/velmora-binary.sh "$@")
[ -x "$binary" ] || { echo "screenshot.sh: no Velmora binary at $binary" >&2; exit 1; }
binary=$(readlink -f "$binary")

if [ "$(id -u)" != 0 ]; then
    exec sudo --preserve-env=SHOT_DELAY "$self" "$binary"
fi
if ! reason=$("$lab" check); then
    echo "screenshot.sh: $reason; installing the lab's packages" >&2
    tools/deps.sh test
fi
for tool in Xvfb import xwininfo; do
    command -v "$tool" >/dev/null || { echo "screenshot.sh: $tool is missing (apt-get install xvfb imagemagick x11-utils)" >&2; exit 1; }
done

id=vlab-shot-$$
xvfb_pid=""
app_pid=""
cleanup() {
    [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null || true
    [ -z "$app_pid" ] || wait "$app_pid" 2>/dev/null || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    [ -z "$xvfb_pid" ] || wait "$xvfb_pid" 2>/dev/null || true
    "$lab" down --id "$id"
    [ -z "${config:-}" ] || rm -rf "$config"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

display=99
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do
    display=$((display + 1))
done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$display" ] && break
    sleep 0.1
done
export DISPLAY=:$display

"$lab" up --mappings --id "$id" --owner $$ >/dev/null
# One mapping kept by the command-line client beside the window's binary, in a saved set of
# this run only, so the picture shows a saved row's mark.
config=$(mktemp -d)
cli=$(dirname "$binary")/../cli/velmora-cli
if [ -x "$cli" ]; then
    "$lab" exec lan --id "$id" env XDG_CONFIG_HOME="$config" "$cli" add tcp 8443 443 \
        -d "Kept web server" --keep >/dev/null
fi
# Only the file-system X socket is reachable from the LAN host's namespace.
"$lab" exec lan --id "$id" env QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$config" "$binary" >/dev/null 2>&1 &
app_pid=$!

window=""
for _ in $(seq 100); do
    window=$(xwininfo -root -tree 2>/dev/null | awk '/"Velmora/ { print $1; exit }')
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { echo "screenshot.sh: the Velmora window did not appear" >&2; exit 1; }
sleep "$delay"
mkdir -p "$(dirname "$out")"
import -window "$window" "$out"
echo "wrote $out"
