#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tries Velmora without a router: brings up the gateway lab of tests/lab (a real
# miniupnpd with three mappings made in advance) and starts Velmora on the lab's
# LAN host. Closing the window takes the lab down again.
#
#   tools/try-lab.sh [--igd2] [--natpmp] [--ipv6] [VELMORA_BINARY]
#
# With --igd2 the gateway serves the version 2 description (InternetGatewayDevice:2);
# Velmora lists it once "Include IGD:2 gateways" is checked in its Options menu.
# With --natpmp it also speaks PCP and NAT-PMP: "PCP gateway 10.77.0.1" follows it in the
# router box. With --ipv6 the LAN host has a global IPv6 address and Port Maps > "Open IPv6
# Port..." opens pinholes (through the UPnP firewall service with --igd2, else through PCP).
#
# The lab needs root; run as a user, the script asks sudo for it and still starts
# the window as that user. Without a binary it builds build/release first.
set -euo pipefail
self=$(readlink -f "$0")
cd "$(dirname "$self")/.."
root=$PWD
lab=$root/tests/lab/lab.sh

# The window needs a display; find that out before building anything or starting the lab.
no_display() {
    cat >&2 <<EOF
try-lab.sh: $1
Velmora is a desktop program: run this from a terminal of a desktop session (X11 or
Wayland), or over "ssh -X". To see the lab without a desktop, "tools/screenshot.sh"
runs it on a virtual display and saves docs/screenshot.png.
EOF
    exit 1
}
case "${QT_QPA_PLATFORM:-}" in
offscreen* | minimal* | vnc* | vkkhrdisplay* | linuxfb* | eglfs*) ;;
*)
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        no_display "there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"
    fi
    # A local X display is a socket; a remote one (host:N) cannot be checked this cheaply.
    if [ -z "${WAYLAND_DISPLAY:-}" ] && [[ "${DISPLAY:-}" =~ ^(unix)?:([0-9]+) ]] &&
        [ ! -S "/tmp/.X11-unix/X${BASH_REMATCH[2]}" ]; then
        no_display "the display $DISPLAY is not running"
    fi
    ;;
esac

lab_args=()
while [ "${1:-}" = --igd2 ] || [ "${1:-}" = --natpmp ] || [ "${1:-}" = --ipv6 ]; do
    lab_args+=("$1")
    shift
done

binary=$(tools/velmora-binary.sh "$@")
[ -x "$binary" ] || { echo "try-lab.sh: no Velmora binary at $binary" >&2; exit 1; }
binary=$(readlink -f "$binary")

if [ "$(id -u)" != 0 ]; then
    exec sudo --preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,XDG_RUNTIME_DIR,QT_QPA_PLATFORM \
        "$self" "${lab_args[@]}" "$binary"
fi

if ! reason=$("$lab" check); then
    echo "try-lab.sh: $reason; installing the lab's packages" >&2
    tools/deps.sh test
fi

id=vlab-try-$$
trap '"$lab" down --id "$id"' EXIT
trap 'exit 130' INT TERM HUP
"$lab" up --mappings "${lab_args[@]}" --id "$id" --owner $$ >/dev/null
echo "Gateway lab $id is up: miniupnpd on 10.77.0.1, external address 11.22.33.44."
for a in "${lab_args[@]}"; do
    case $a in
    --igd2) echo "The gateway serves the IGD:2 description: check Options > Include IGD:2 gateways." ;;
    --natpmp) echo "It speaks PCP and NAT-PMP too: \"PCP gateway 10.77.0.1\" is in the router box." ;;
    --ipv6) echo "The LAN host is 2001:db8:77::2: Port Maps > Open IPv6 Port... opens pinholes." ;;
    esac
done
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
