#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Records which connection service the reference client uses for each description here:
# serves this folder on 127.0.0.1 inside a private network namespace and runs
# `upnpc -u URL -s` on every *.xml, writing upnpc.tsv (file, the control URL upnpc
# reports, or "none", and the command). Addresses that a description names are put on the
# namespace's loopback, so the client's SOAP requests end there too.
#   tests/upnp/descriptions/record-upnpc.sh
set -euo pipefail
cd "$(dirname "$0")"
if [ "${1:-}" != --inside ]; then
    exec ../../../tools/netns-run "$PWD/$(basename "$0")" --inside
fi
port=48000
for host in $(grep -ohE 'http://[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' ./*.xml | sed 's|http://||' | sort -u); do
    [ "$host" = 127.0.0.1 ] || ip addr add "$host/32" dev lo
done
python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1 &
server=$!
trap 'kill $server' EXIT
for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
    sleep 0.1
done
{
    printf '# file\tupnpc control URL\tcommand (upnpc %s)\n' "$(upnpc 2>&1 | sed -n 's/.*version \([0-9.]*[0-9]\).*/\1/p' | head -1)"
    for file in *.xml; do
        command="upnpc -u http://127.0.0.1:$port/$file -s"
        found=$(timeout 60 $command 2>&1 | sed -n 's/^Found .*IGD[^:]*: \(.*\)$/\1/p' | head -1)
        printf '%s\t%s\t%s\n' "$file" "${found:-none}" "$command"
    done
} >upnpc.tsv
