#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# PCP and NAT-PMP on the gateway lab (tests/lab/lab.sh, a real miniupnpd), velmora-cli
# (release build) against natpmpc, taking turns in one run:
#  1. add and delete one TCP mapping: `velmora-cli add/delete -g` (it speaks PCP to a
#     gateway that speaks both) against `natpmpc -a` (NAT-PMP); ours with the record of
#     what it holds on disk (as by default) and on tmpfs, so that the share of its fsync shows;
#  2. a gateway without a PCP or NAT-PMP server (a second lab): how long
#     `velmora-cli external-ip -g` takes to know it (exit 3) and natpmpc to give up;
#  3. REBOOTS gateway reboots (lab.sh reboot) with MAPPINGS kept PCP mappings and two kept
#     PCP pinholes (lifetime 2 h: the gateway's IPv6 ANNOUNCE comes from its link-local
#     address, which the keeper checks by asking the gateway at once) and `velmora-cli keep`
#     running on the LAN host: the time from the gateway's PCP ANNOUNCE until each one passes
#     traffic again from the WAN host.
# Needs root. VELMORA_CLI names a built velmora-cli; else it is built in build/bench.
#   bench/lab-pcp.sh [ROUNDS (10)] [REBOOTS (3)] [MAPPINGS (5)]
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
rounds=${1:-10}
reboots=${2:-3}
mappings=${3:-5}
lab=tests/lab/lab.sh
reason=$("$lab" check) || { echo "lab-pcp.sh: $reason" >&2; exit 1; }
if [ -n "${VELMORA_CLI:-}" ]; then
    cli=$(readlink -f "$VELMORA_CLI")
else
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_APP=OFF -DVELMORA_TESTS=OFF >/dev/null
    cmake --build build/bench --target velmora-cli >/dev/null
    cli=$PWD/build/bench/src/cli/velmora-cli
fi

id=vlab-pcp-$$
bare=vlab-nopcp-$$
work=$(mktemp -d)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    "$lab" down --id "$id" >/dev/null 2>&1 || true
    "$lab" down --id "$bare" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
"$lab" up --natpmp --ipv6 --id "$id" --owner $$ >/dev/null
"$lab" up --id "$bare" --owner $$ >/dev/null
chmod 755 "$work"

# Parts 1 and 2 run on the LAN hosts; times in milliseconds.
lan_bench() { # LAB PART
    "$lab" exec lan --id "$1" bash -s "$2" "$rounds" "$cli" <<'LAN'
set -euo pipefail
part=$1 rounds=$2 cli=$3
disk=$(mktemp -d)                # the record on ext4, fsync and all
shm=$(mktemp -d -p /dev/shm)     # the record on tmpfs
trap 'rm -rf "$disk" "$shm"' EXIT
ms() { # runs CMD; its time in ms, or "failed" on stderr when its exit status is not EXPECTED
    local want=$1 t0 t1 rc=0
    shift
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || rc=$?
    t1=$(date +%s%N)
    [ "$rc" = "$want" ] || echo "failed ($rc): $*" >&2
    echo $(((t1 - t0) / 1000000))
}
declare -A times
add() { times[$1]+="$(ms "$2" "${@:3}") "; }
summary() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { printf "%d ms (%d-%d)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
# Datagrams one command sends.
datagrams() {
    local log
    log=$(mktemp)
    strace -f -qq -e trace=sendto,sendmsg,send -o "$log" "$@" >/dev/null 2>&1 || true
    grep -c '^[0-9]* *send' "$log" || true
    rm -f "$log"
}
if [ "$part" = actions ]; then
    ours_round() {
        add ours_add 0 env XDG_CONFIG_HOME="$disk" "$cli" add tcp "$p" "$p" -g 10.77.0.1
        add ours_delete 0 env XDG_CONFIG_HOME="$disk" "$cli" delete tcp "$p" -g 10.77.0.1
        add shm_add 0 env XDG_CONFIG_HOME="$shm" "$cli" add tcp $((p + 100)) $((p + 100)) -g 10.77.0.1
        add shm_delete 0 env XDG_CONFIG_HOME="$shm" "$cli" delete tcp $((p + 100)) -g 10.77.0.1
    }
    natpmpc_round() {
        add natpmpc_add 0 natpmpc -g 10.77.0.1 -a $((p + 200)) $((p + 200)) tcp 7200
        add natpmpc_delete 0 natpmpc -g 10.77.0.1 -a $((p + 200)) $((p + 200)) tcp 0
    }
    # Each round one client goes first, the next round the other.
    for r in $(seq 1 "$rounds"); do
        p=$((30000 + r))
        if ((r % 2)); then ours_round; natpmpc_round; else natpmpc_round; ours_round; fi
    done
    for k in ours_add ours_delete shm_add shm_delete natpmpc_add natpmpc_delete; do
        printf '%-15s %s of %d\n' "$k" "$(summary <<<"${times[$k]}")" "$rounds"
    done
    echo "datagrams sent: ours add $(datagrams env XDG_CONFIG_HOME="$shm" "$cli" add tcp 30999 30999 -g 10.77.0.1)," \
        "delete $(datagrams env XDG_CONFIG_HOME="$shm" "$cli" delete tcp 30999 -g 10.77.0.1);" \
        "natpmpc add $(datagrams natpmpc -g 10.77.0.1 -a 30998 30998 tcp 7200)," \
        "delete $(datagrams natpmpc -g 10.77.0.1 -a 30998 30998 tcp 0)"
else
    # ours: exit 3, no PCP or NAT-PMP gateway; natpmpc exits 1 when it gives up. Both learn it
    # from the ICMP port unreachable, which the gateway's kernel sends to one host at most once
    # a second after a short burst; the pause keeps every run within that limit.
    ours() { sleep 1.1; add ours 3 env XDG_CONFIG_HOME="$shm" "$cli" external-ip -g 10.77.0.1; }
    natpmpc() { sleep 1.1; add natpmpc 1 command natpmpc -g 10.77.0.1; }
    for r in $(seq 1 "$rounds"); do
        if ((r % 2)); then ours; natpmpc; else natpmpc; ours; fi
    done
    for k in ours natpmpc; do printf 'no server: %-8s %s of %d\n' "$k" "$(summary <<<"${times[$k]}")" "$rounds"; done
    sleep 1.1
    env XDG_CONFIG_HOME="$shm" "$cli" external-ip -g 10.77.0.1 2>&1 | sed 's/^/  ours says: /' || true
fi
LAN
}
echo "== 1. add and delete one mapping, $rounds rounds (median (min-max))"
lan_bench "$id" actions
echo "== 2. no PCP or NAT-PMP server at the gateway, $rounds rounds"
lan_bench "$bare" none
"$lab" down --id "$bare" >/dev/null

# 3. Reboots. Helpers: a listener on the LAN host, the ANNOUNCE's arrival there, and a
# watcher on the WAN host that connects to every mapping and pinhole in turn (30 ms
# time-out, a cycle at least every 20 ms) and writes a line when one changes state.
cat >"$work/probe.py" <<'PY'
import selectors, socket, sys, time
mode, args = sys.argv[1], sys.argv[2:]
if mode == "listen":
    sel = selectors.DefaultSelector()
    for p in args:
        s = socket.socket(socket.AF_INET6)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", int(p)))
        s.listen(64)
        sel.register(s, selectors.EVENT_READ)
    while True:
        for k, _ in sel.select():
            k.fileobj.accept()[0].close()
elif mode == "announce":  # beside the keeper's socket, which shares the port
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("", 5350))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("224.0.0.1") + socket.inet_aton(args[0]))
    while True:
        d = s.recv(1100)
        if len(d) >= 24 and d[0] == 2 and d[1] == 0x80:
            print(f"{time.time():.6f}", flush=True)
else:  # watch HOST PORT [HOST PORT ...]
    targets = list(zip(args[0::2], (int(p) for p in args[1::2])))
    state = {}
    while True:
        t0 = time.time()
        sel, up = selectors.DefaultSelector(), set()
        for host, port in targets:
            s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
            s.setblocking(False)
            s.connect_ex((host, port))
            sel.register(s, selectors.EVENT_WRITE, (host, port))
        end = time.monotonic() + 0.03
        while sel.get_map() and time.monotonic() < end:
            for k, _ in sel.select(end - time.monotonic()):
                if k.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    up.add(k.data)
                sel.unregister(k.fileobj)
                k.fileobj.close()
        for k in list(sel.get_map().values()):
            k.fileobj.close()
        for t in targets:
            if state.get(t) != (t in up):
                state[t] = t in up
                print(f"{t0:.6f} {t[0]}:{t[1]} {'up' if t in up else 'down'}", flush=True)
        time.sleep(max(0, 0.02 - (time.time() - t0)))
PY
export XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_CONFIG_HOME"
ports=() targets=()
for ((i = 0; i < mappings; i++)); do
    p=$((32000 + i))
    "$lab" exec lan --id "$id" "$cli" add tcp $p $p -g 10.77.0.1 --keep -d "bench $i" >/dev/null
    ports+=("$p")
    targets+=(11.22.33.44 "$p")
done
for p in 32100 32101; do
    "$lab" exec lan --id "$id" "$cli" pinhole add tcp $p -g 2001:db8:77::1 --lease 2h --keep >/dev/null
    ports+=("$p")
    targets+=(2001:db8:77::2 "$p")
done
"$lab" exec lan --id "$id" python3 "$work/probe.py" listen "${ports[@]}" &
pids+=($!)
"$lab" exec lan --id "$id" python3 "$work/probe.py" announce 10.77.0.2 >"$work/announce.log" &
pids+=($!)
"$lab" exec wan --id "$id" python3 "$work/probe.py" watch "${targets[@]}" >"$work/watch.log" &
pids+=($!)
now() { date +%s.%N; }
mkfifo "$work/log.fifo"
# Stamped without a fork per line, so that the stamp is not late.
while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done <"$work/log.fifo" >"$work/keep.log" &
"$lab" exec lan --id "$id" "$cli" keep 2>"$work/log.fifo" &
pids+=($!)
n=${#ports[@]}
# Whether every target's last line in the watch log since line $1 is "up" after a "down".
all_back() {
    tail -n +"$1" "$work/watch.log" | awk -v n="$n" '$3 == "down" { d[$2] = 1; u[$2] = 0 } $3 == "up" && d[$2] { u[$2] = $1 }
        END { c = 0; for (t in u) if (u[t]) c++; exit c == n ? 0 : 1 }'
}
all_up() { awk -v n="$n" '{ s[$2] = $3 } END { c = 0; for (t in s) if (s[t] == "up") c++; exit c == n ? 0 : 1 }' "$work/watch.log"; }
for _ in $(seq 100); do all_up && break; sleep 0.1; done
all_up || { cat "$work/watch.log" "$work/keep.log" >&2; echo "lab-pcp.sh: not every mapping passes traffic" >&2; exit 1; }
echo "== 3. $reboots reboots, $mappings kept PCP mappings and 2 kept PCP pinholes, times from the ANNOUNCE"
for r in $(seq 1 "$reboots"); do
    from=$(($(wc -l <"$work/watch.log") + 1))
    announced=$(wc -l <"$work/announce.log")
    keep_from=$(($(wc -l <"$work/keep.log") + 1))
    "$lab" reboot --id "$id" >/dev/null
    answered=$(now)
    for _ in $(seq 300); do all_back "$from" && break; sleep 0.05; done
    a=$(sed -n "$((announced + 1))p" "$work/announce.log")
    [ -n "$a" ] || { echo "round $r: no ANNOUNCE seen" >&2; continue; }
    tail -n +"$from" "$work/watch.log" | awk -v a="$a" -v r="$r" -v n="$n" '
        $3 == "down" { d[$2] = 1; u[$2] = 0 } $3 == "up" && d[$2] { u[$2] = $1 }
        END { c = 0; for (t in u) if (u[t]) { c++; x = u[t] - a; k = t ~ /::/ ? 6 : 4; if (x > max[k]) max[k] = x; s = s sprintf(" %s %.3f", t, x) }
              printf "round %d: %d of %d back, the last mapping %.3f s and the last pinhole %.3f s after the ANNOUNCE;%s\n", r, c, n, max[4], max[6], s }'
    tail -n +"$keep_from" "$work/keep.log" | awk -v a="$a" -v b="$answered" '
        $2 == "router" && $3 == "restarted:" { s = s sprintf(" %.3f", $1 - a) } $2 == "made" { m = m sprintf(" %.3f", $1 - a) }
        END { printf "  keeper: restart seen at%s, made again at%s; lab.sh saw the first HTTP answer at %.3f\n", s, m, b - a }'
    # The keeper makes a gateway's entries again at most once in 5 s.
    sleep 6
done
