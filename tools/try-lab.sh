#!/usr/bin/env bash
# Tries Velmora without a router: brings up the gateway lab of tests/lab (a real
# miniupnpd with three mappings made in advance) and starts Velmora on the lab's
# LAN host. Closing the window takes the lab down again.
#
#   tools/try-lab.sh [VELMORA_BINARY]
#
# The lab needs root; run as a user, the script asks sudo for it and still starts
# the window as that user. Without a binary it builds build/release first.
set -euo pipefail
self=$(readlink -f "$0")
cd "$(dirname "$self")/.."
root=$PWD
lab=$root/tests/lab/lab.sh

binary=$(tools/velmora-binary.sh "$@")
[ -x "$binary" ] || { echo "try-lab.sh: no Velmora binary at $binary" >&2; exit 1; }
binary=$(readlink -f "$binary")

if [ "$(id -u)" != 0 ]; then
    exec sudo --preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,XDG_RUNTIME_DIR,QT_QPA_PLATFORM \
        "$self" "$binary"
fi

if ! reason=$("$lab" check); then
    echo "try-lab.sh: $reason; installing the lab's packages" >&2
    tools/deps.sh test
fi

id=vlab-try-$$
trap '"$lab" down --id "$id"' EXIT
trap 'exit 130' INT TERM HUP
"$lab" up --mappings --id "$id" --owner $$ >/dev/null
echo "Gateway lab $id is up: miniupnpd on 10.77.0.1, external address 11.22.33.44."
echo "Starting Velmora on the LAN host 10.77.0.2; close its window to end the lab."

run_as=()
if [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ]; then
    # The window belongs on the desktop of the user who asked for it, not root's.
    home=$(getent passwd "$SUDO_UID" | cut -d: -f6)
    run_as=(setpriv --reuid="$SUDO_UID" --regid="$SUDO_GID" --init-groups env HOME="$home" USER="$SUDO_USER")
fi
status=0
"$lab" exec lan --id "$id" "${run_as[@]}" "$binary" || status=$?
exit "$status"
