#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The gateway lab: a real miniupnpd between a LAN host and a WAN host, each in
# a network namespace of its own. Nothing is added to the namespace this script
# is called from; traffic never leaves the three namespaces.
#
#   lab.sh up [--mappings] [--igd2] [--id ID] [--port PORT] [--owner PID]
#             [--wan-ip ADDRESS] [--allow-any] [--natpmp] [--ipv6]
#             [--outside CLI] [--cgnat]
#                                                    start a lab, print its settings; with
#                                                    --owner it goes down when PID ends; with
#                                                    --igd2 the gateway serves the version 2
#                                                    description (InternetGatewayDevice:2);
#                                                    --wan-ip gives the gateway that WAN
#                                                    address (/24, the WAN host gets .1 of it);
#                                                    --allow-any lets it map to any internal
#                                                    host, not only the LAN's; --natpmp turns
#                                                    on NAT-PMP and PCP (lifetimes from 1 s,
#                                                    a new epoch at each start); --ipv6 gives
#                                                    every host an IPv6 address and the
#                                                    gateway IPv6 pinholes (only the --igd2
#                                                    description lists their service);
#                                                    --outside runs CLI's probe server and a
#                                                    STUN server (coturn, two addresses) on
#                                                    the WAN host, and the gateway forwards
#                                                    and masquerades the LAN's own traffic
#                                                    and drops what is not mapped; --cgnat puts
#                                                    a provider's NAT (namespace ID-isp, outer
#                                                    address 12.34.56.78) between the gateway
#                                                    and the WAN host
#   lab.sh down [--id ID]                            stop it and remove everything
#   lab.sh reboot [--id ID] [--port PORT]            restart the gateway as a router does: its
#                                                    mappings are gone, it announces itself anew;
#                                                    with --port it serves its description on
#                                                    that port from then on (a router that moved)
#   lab.sh status [--id ID]                          print its settings and state; without
#                                                    an id, list the labs that are up
#   lab.sh check                                     exit 0 if a lab can run here
#   lab.sh exec gw|lan|wan [--id ID] CMD...          run CMD in one of its hosts
#
# Needs root, iproute2, nftables, miniupnpd (nftables build) and upnpc; --outside also
# coturn (turnserver).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
state_root=${VLAB_STATE_DIR:-/run/velmora-lab}

lan_gw_ip=10.77.0.1
lan_host_ip=10.77.0.2
lan_net=10.77.0.0/24
# miniupnpd refuses every mapping when its external address looks private or
# reserved (TEST-NET and 100.64/10 included), so the WAN side uses this one.
wan_gw_ip=11.22.33.44
wan_host_ip=11.22.33.1
# IPv6 (--ipv6) has no NAT: a pinhole lets the WAN host reach the LAN host's own address.
lan_gw_ip6=2001:db8:77::1
lan_host_ip6=2001:db8:77::2
lan_net6=2001:db8:77::/64
wan_gw_ip6=2001:db8:1::2
wan_host_ip6=2001:db8:1::1
# --cgnat: the provider's NAT between the gateway and the WAN host; its outer address is a
# public-looking one, not in 100.64/10, so nothing inside can tell it is there.
isp_outer_ip=12.34.56.78
isp_wan_host_ip=12.34.56.1
probe_port=8080
friendly_name="Velmora Lab Gateway"
uuid=7c1f6a52-3e0d-4b8e-9a41-5d2c8b7e0f13

die() {
    echo "lab.sh: $*" >&2
    exit 1
}

usage() {
    sed -n '6,39p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

# Reasons why no lab can run here; empty when it can.
why_not() {
    [ "$(id -u)" = 0 ] || { echo "needs root"; return; }
    local cmd
    local tools="ip nft miniupnpd upnpc"
    [ -z "${outside_cli:-}" ] || tools="$tools turnserver"
    for cmd in $tools; do
        command -v "$cmd" >/dev/null 2>&1 || { echo "$cmd is not installed"; return; }
    done
    # In a user namespace "root" cannot mount the named namespaces.
    local probe="vlab-probe-$$"
    if ! ip netns add "$probe" >/dev/null 2>&1; then
        echo "cannot create network namespaces here"
        return
    fi
    ip netns del "$probe" >/dev/null 2>&1 || true
}

set_names() {
    id=${1:-${VLAB_ID:-vlab}}
    [[ $id =~ ^[A-Za-z0-9_-]{1,40}$ ]] || die "bad lab id: $id"
    ns_gw=$id-gw
    ns_lan=$id-lan
    ns_wan=$id-wan
    ns_isp=$id-isp
    dir=$state_root/$id
}

print_settings() {
    cat "$dir/env"
}

daemon_pid() {
    local pid
    [ -f "$dir/miniupnpd.pid" ] || return 1
    pid=$(cat "$dir/miniupnpd.pid")
    [[ $pid =~ ^[0-9]+$ ]] || return 1
    # Only a process that is still our miniupnpd counts; the number may have been reused.
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = miniupnpd ] || return 1
    grep -qF -- "$dir/miniupnpd.conf" "/proc/$pid/cmdline" 2>/dev/null || return 1
    echo "$pid"
}

lab_down() {
    local pid ns
    if [ -f "$dir/watcher.pid" ]; then
        pid=$(cat "$dir/watcher.pid")
        # The watcher itself also ends up here.
        if [[ $pid =~ ^[0-9]+$ ]] && [ "$pid" != "$BASHPID" ]; then
            kill -TERM "$pid" 2>/dev/null || true
        fi
    fi
    local file
    for file in probe.pid turnserver.pid; do
        [ -f "$dir/$file" ] || continue
        pid=$(cat "$dir/$file")
        if [[ $pid =~ ^[0-9]+$ ]] && [ -d "/proc/$pid" ]; then
            kill -TERM "$pid" 2>/dev/null || true
            for _ in $(seq 20); do
                [ -d "/proc/$pid" ] || break
                sleep 0.1
            done
            kill -KILL "$pid" 2>/dev/null || true
        fi
    done
    if pid=$(daemon_pid); then
        # Its orderly exit only tidies up rules that vanish with the namespace anyway.
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 5); do
            [ -d "/proc/$pid" ] || break
            sleep 0.1
        done
        if [ -d "/proc/$pid" ]; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    # Deleting a namespace takes its veth ends, routes and nft table with it.
    for ns in "$ns_gw" "$ns_lan" "$ns_wan" "$ns_isp"; do
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf -- "$dir"
}

# Starts miniupnpd in the gateway. Not with -d: its debug log of every rule check made one
# answer on a denied port wait for 100 s. Without it, it forks and writes its PID file; what it
# says before that (a bad setting) goes to miniupnpd.log, the rest to syslog.
start_daemon() {
    rm -f -- "$dir/miniupnpd.pid"
    ip netns exec "$ns_gw" miniupnpd -f "$dir/miniupnpd.conf" -P "$dir/miniupnpd.pid" \
        </dev/null >>"$dir/miniupnpd.log" 2>&1 || return 1
    for _ in $(seq 100); do
        daemon_pid >/dev/null && return 0
        sleep 0.05
    done
    return 1
}

wait_for_http() {
    local pid
    pid=$(daemon_pid) || return 1
    for _ in $(seq 100); do
        [ -d "/proc/$pid" ] || return 1
        if ip netns exec "$ns_lan" timeout 1 bash -c "exec 3<>/dev/tcp/$lan_gw_ip/$port" 2>/dev/null; then
            return 0
        fi
        sleep 0.05
    done
    return 1
}

add_mapping() { # description protocol external-port internal-port
    local out
    out=$(ip netns exec "$ns_lan" upnpc -u "$location" -e "$1" -a "$lan_host_ip" "$4" "$3" "$2" 0 2>&1) || true
    grep -q "is redirected to internal" <<<"$out" || { echo "$out" >&2; return 1; }
}

# The outside view's peers on the WAN host: the probe server of velmora-cli and coturn as a
# STUN-only server on two addresses. Waits until both listen.
start_outside() { # address address2
    ip netns exec "$ns_wan" "$outside_cli" probe-server --listen "[::]:$probe_port" \
        </dev/null >"$dir/probe.log" 2>&1 &
    echo $! >"$dir/probe.pid"
    ip netns exec "$ns_wan" turnserver --stun-only -n --no-cli --listening-ip "$1" --listening-ip "$2" \
        --listening-port 3478 --alt-listening-port 3479 --log-file stdout --simple-log \
        </dev/null >"$dir/turnserver.log" 2>&1 &
    echo $! >"$dir/turnserver.pid"
    for _ in $(seq 100); do
        if ip netns exec "$ns_wan" ss -Htln "sport = :$probe_port" | grep -q . &&
            ip netns exec "$ns_wan" ss -Huln "sport = :3478" | grep -qF "$2"; then
            return 0
        fi
        sleep 0.05
    done
    return 1
}

lab_up() {
    local mappings=$1 reason
    reason=$(why_not)
    [ -z "$reason" ] || die "$reason"
    [ ! -e "$dir" ] || die "lab $id is already up (lab.sh down --id $id)"
    for ns in "$ns_gw" "$ns_lan" "$ns_wan"; do
        [ ! -e "/run/netns/$ns" ] || die "namespace $ns already exists"
    done

    mkdir -p "$dir"
    chmod 700 "$dir"
    lab_ready=0
    trap 'if [ "$lab_ready" != 1 ]; then echo "lab.sh: setting up lab $id failed, removing it" >&2; lab_down; fi' EXIT
    trap 'exit 130' INT TERM HUP

    ip netns add "$ns_gw"
    ip netns add "$ns_lan"
    ip netns add "$ns_wan"
    # Both ends are created directly in their namespaces.
    ip link add lan0 netns "$ns_gw" type veth peer name eth0 netns "$ns_lan"
    if [ "$cgnat" = 1 ]; then
        ip netns add "$ns_isp"
        ip link add wan0 netns "$ns_gw" type veth peer name in0 netns "$ns_isp"
        ip link add out0 netns "$ns_isp" type veth peer name eth0 netns "$ns_wan"
    else
        ip link add wan0 netns "$ns_gw" type veth peer name eth0 netns "$ns_wan"
    fi

    ip -n "$ns_gw" link set lo up
    ip -n "$ns_gw" addr add "$lan_gw_ip/24" dev lan0
    ip -n "$ns_gw" addr add "$wan_gw_ip/24" dev wan0
    ip -n "$ns_gw" link set lan0 up
    ip -n "$ns_gw" link set wan0 up
    ip netns exec "$ns_gw" sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'
    if [ "$ipv6" = 1 ]; then
        # nodad: an address still being checked for duplicates cannot be bound for a while.
        ip -n "$ns_gw" addr add "$lan_gw_ip6/64" dev lan0 nodad
        ip -n "$ns_gw" addr add "$wan_gw_ip6/64" dev wan0 nodad
        ip netns exec "$ns_gw" sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/forwarding'
    fi

    ip -n "$ns_lan" link set lo up
    ip -n "$ns_lan" addr add "$lan_host_ip/24" dev eth0
    ip -n "$ns_lan" link set eth0 up
    ip -n "$ns_lan" route add default via "$lan_gw_ip"
    # The SSDP search goes out towards the gateway.
    ip -n "$ns_lan" route add 224.0.0.0/4 dev eth0
    if [ "$ipv6" = 1 ]; then
        ip -n "$ns_lan" addr add "$lan_host_ip6/64" dev eth0 nodad
        ip -n "$ns_lan" -6 route add default via "$lan_gw_ip6"
    fi

    local wan_host_net_ip=$wan_host_ip
    if [ "$cgnat" = 1 ]; then
        # The provider's NAT: the gateway's WAN side is its inside; it masquerades what leaves
        # and, as such NATs do, drops what comes unasked.
        wan_host_net_ip=$isp_wan_host_ip
        ip -n "$ns_isp" link set lo up
        ip -n "$ns_isp" addr add "$wan_host_ip/24" dev in0
        ip -n "$ns_isp" addr add "$isp_outer_ip/24" dev out0
        ip -n "$ns_isp" link set in0 up
        ip -n "$ns_isp" link set out0 up
        ip netns exec "$ns_isp" sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'
        ip netns exec "$ns_isp" nft -f - <<'EOF'
table ip isp {
    chain forward {
        type filter hook forward priority 0; policy drop;
        ct state established,related accept
        iifname "in0" oifname "out0" accept
    }
    chain input {
        type filter hook input priority 0; policy accept;
        iifname "out0" ct state established,related accept
        iifname "out0" drop
    }
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        oifname "out0" masquerade
    }
}
EOF
        ip -n "$ns_gw" route add default via "$wan_host_ip"
    fi
    ip -n "$ns_wan" link set lo up
    ip -n "$ns_wan" addr add "$wan_host_net_ip/24" dev eth0
    ip -n "$ns_wan" link set eth0 up
    local wan_host_ip2=${wan_host_net_ip%.*}.2
    [ -z "$outside_cli" ] || ip -n "$ns_wan" addr add "$wan_host_ip2/24" dev eth0
    if [ "$ipv6" = 1 ]; then
        ip -n "$ns_wan" addr add "$wan_host_ip6/64" dev eth0 nodad
        ip -n "$ns_wan" -6 route add "$lan_net6" via "$wan_gw_ip6"
    fi

    # The chains miniupnpd fills; the package's own set-up script cannot run alone.
    ip netns exec "$ns_gw" nft -f - <<'EOF'
table inet filter {
    chain forward {
        type filter hook forward priority 0; policy drop;
        ct state established,related accept
        jump miniupnpd
    }
    chain miniupnpd {
    }
    chain prerouting {
        type nat hook prerouting priority -100; policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        jump postrouting_miniupnpd
    }
    chain prerouting_miniupnpd {
    }
    chain postrouting_miniupnpd {
    }
}
EOF

    local allow_net=$lan_net enable_natpmp=no system_uptime=yes min_lifetime=120
    if [ "$natpmp" = 1 ]; then
        enable_natpmp=yes
        system_uptime=no
        min_lifetime=1
    fi
    [ "$allow_any" = 0 ] || allow_net=0.0.0.0/0
    sed -e "s|@EXT_IFNAME@|wan0|" -e "s|@LAN_IFNAME@|lan0|" -e "s|@HTTP_PORT@|$port|" \
        -e "s|@FRIENDLY_NAME@|$friendly_name|" -e "s|@UUID@|$uuid|" -e "s|@LAN_NET@|$allow_net|" \
        -e "s|@NATPMP@|$enable_natpmp|" -e "s|@SYSTEM_UPTIME@|$system_uptime|" \
        -e "s|@MIN_LIFETIME@|$min_lifetime|" \
        "$here/miniupnpd.conf.in" >"$dir/miniupnpd.conf"
    if [ "$ipv6" = 1 ]; then
        # Pinholes go out on wan0; listening_ip stays an interface name so both families listen.
        sed -i -e '/^ext_ifname=/a ext_ifname6=wan0' "$dir/miniupnpd.conf"
    fi
    if [ "$igd_version" = 2 ]; then
        # Without the switch the package describes itself as version 2.
        sed -i -e '/^force_igd_desc_v1=/d' "$dir/miniupnpd.conf"
    fi

    if [ -n "$outside_cli" ]; then
        # The LAN's own traffic goes out masqueraded, as at home; what comes unasked to the
        # gateway itself is dropped, as a router does, so that an unmapped port is filtered.
        ip netns exec "$ns_gw" nft -f - <<'EOF'
table inet filter {
    chain forward {
        iifname "lan0" oifname "wan0" accept
    }
    chain input {
        type filter hook input priority 0; policy accept;
        iifname "wan0" ct state established,related accept
        # Neighbour discovery keeps IPv6 working on the WAN link.
        iifname "wan0" meta l4proto ipv6-icmp accept
        iifname "wan0" drop
    }
    chain postrouting {
        oifname "wan0" ip saddr 10.77.0.0/24 masquerade
    }
}
EOF
    fi

    if ! start_daemon || ! wait_for_http; then
        cat "$dir/miniupnpd.log" >&2
        false
    fi

    if [ -n "$outside_cli" ]; then
        start_outside "$wan_host_net_ip" "$wan_host_ip2" || { cat "$dir/probe.log" "$dir/turnserver.log" >&2; false; }
    fi

    location="http://$lan_gw_ip:$port/rootDesc.xml"
    cat >"$dir/env" <<EOF
VLAB_ID=$id
VLAB_GW_NS=$ns_gw
VLAB_LAN_NS=$ns_lan
VLAB_WAN_NS=$ns_wan
VLAB_LAN_GW_IP=$lan_gw_ip
VLAB_LAN_IP=$lan_host_ip
VLAB_EXT_IP=$wan_gw_ip
VLAB_WAN_IP=$wan_host_ip
VLAB_PORT=$port
VLAB_LOCATION=$location
VLAB_FRIENDLY_NAME=$friendly_name
VLAB_IGD_VERSION=$igd_version
VLAB_NATPMP=$natpmp
VLAB_IPV6=$ipv6
EOF
    if [ -n "$outside_cli" ]; then
        sed -i -e "s|^VLAB_WAN_IP=.*|VLAB_WAN_IP=$wan_host_net_ip|" "$dir/env"
        cat >>"$dir/env" <<EOF
VLAB_PROBE_URL=http://$wan_host_net_ip:$probe_port
VLAB_STUN1=$wan_host_net_ip:3478
VLAB_STUN2=$wan_host_ip2:3478
EOF
        [ "$ipv6" = 0 ] || echo "VLAB_PROBE_URL6=http://[$wan_host_ip6]:$probe_port" >>"$dir/env"
    fi
    [ "$cgnat" = 0 ] || echo "VLAB_CGNAT_IP=$isp_outer_ip" >>"$dir/env"
    if [ "$ipv6" = 1 ]; then
        cat >>"$dir/env" <<EOF
VLAB_LAN_GW_IP6=$lan_gw_ip6
VLAB_LAN_IP6=$lan_host_ip6
VLAB_EXT_IP6=$wan_gw_ip6
VLAB_WAN_IP6=$wan_host_ip6
VLAB_LOCATION6=http://[$lan_gw_ip6]:$port/rootDesc.xml
EOF
    fi

    if [ -n "$owner" ]; then
        # A test that crashes must not leave its namespaces behind.
        (
            trap - EXIT INT TERM HUP
            exec </dev/null >/dev/null 2>&1
            while [ -d "/proc/$owner" ]; do sleep 0.5; done
            lab_down
        ) &
        echo $! >"$dir/watcher.pid"
    fi

    if [ "$mappings" = 1 ]; then
        add_mapping "Web server" TCP 8080 80
        add_mapping "Secure shell" TCP 2222 22
        add_mapping "Game server" UDP 27015 27015
    fi
    lab_ready=1
    print_settings
}

# A router's reboot: miniupnpd stopped (it multicasts its byebyes), its rules flushed (TERM
# alone leaves them, and it would find them again at start), started again.
lab_reboot() {
    local pid
    [ -f "$dir/env" ] || die "lab $id is not up"
    local old_port
    old_port=$(grep '^VLAB_PORT=' "$dir/env" | cut -d= -f2)
    [ -n "$move_to" ] || port=$old_port
    if pid=$(daemon_pid); then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            [ -d "/proc/$pid" ] || break
            sleep 0.1
        done
        [ ! -d "/proc/$pid" ] || die "miniupnpd $pid did not stop"
    fi
    if [ "$port" != "$old_port" ]; then
        sed -i -e "s|^http_port=.*|http_port=$port|" "$dir/miniupnpd.conf"
        sed -i -e "s|^VLAB_PORT=.*|VLAB_PORT=$port|" \
            -e "s|^VLAB_LOCATION=.*|VLAB_LOCATION=http://$lan_gw_ip:$port/rootDesc.xml|" \
            -e "s|^VLAB_LOCATION6=.*|VLAB_LOCATION6=http://[$lan_gw_ip6]:$port/rootDesc.xml|" "$dir/env"
    fi
    local chain
    for chain in miniupnpd prerouting_miniupnpd postrouting_miniupnpd; do
        ip netns exec "$ns_gw" nft flush chain inet filter "$chain"
    done
    start_daemon || die "miniupnpd did not start again: $(cat "$dir/miniupnpd.log")"
    wait_for_http || die "miniupnpd did not come back"
    print_settings
}

lab_status() {
    local pid ns ok=0
    [ -f "$dir/env" ] || { echo "lab $id is not up" >&2; return 1; }
    print_settings
    if pid=$(daemon_pid); then
        echo "VLAB_MINIUPNPD_PID=$pid"
    else
        echo "VLAB_MINIUPNPD_PID="
        ok=1
    fi
    for ns in "$ns_gw" "$ns_lan" "$ns_wan"; do
        [ -e "/run/netns/$ns" ] || ok=1
    done
    return $ok
}

# One line per lab that has a state directory: its id and whether its gateway runs.
list_labs() {
    local d
    for d in "$state_root"/*/; do
        [ -f "$d/env" ] || continue
        set_names "$(basename "$d")"
        if daemon_pid >/dev/null; then
            echo "$id up $(grep '^VLAB_LOCATION=' "$dir/env" | cut -d= -f2-)"
        else
            echo "$id broken (miniupnpd is not running; lab.sh down --id $id)"
        fi
    done
}

cmd=${1:-}
[ $# -gt 0 ] && shift
id_arg=""
mappings=0
igd_version=1
port=${VLAB_PORT:-5000}
owner=""
allow_any=0
move_to=""
natpmp=0
ipv6=0
outside_cli=""
cgnat=0
case $cmd in
    up | down | status | reboot)
        while [ $# -gt 0 ]; do
            case $1 in
                --mappings) [ "$cmd" = up ] || usage; mappings=1 ;;
                --igd2) [ "$cmd" = up ] || usage; igd_version=2 ;;
                --allow-any) [ "$cmd" = up ] || usage; allow_any=1 ;;
                --natpmp) [ "$cmd" = up ] || usage; natpmp=1 ;;
                --ipv6) [ "$cmd" = up ] || usage; ipv6=1 ;;
                --cgnat) [ "$cmd" = up ] || usage; cgnat=1 ;;
                --outside)
                    if [ "$cmd" != up ] || [ $# -lt 2 ]; then usage; fi
                    outside_cli=$2
                    [ -x "$outside_cli" ] || die "not a program: $outside_cli"
                    shift
                    ;;
                --wan-ip)
                    if [ "$cmd" != up ] || [ $# -lt 2 ]; then usage; fi
                    [[ $2 =~ ^([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})\.([0-9]{1,3})$ ]] || die "bad WAN address: $2"
                    wan_gw_ip=$2
                    wan_host_ip=${BASH_REMATCH[1]}.1
                    [ "$wan_host_ip" != "$wan_gw_ip" ] || wan_host_ip=${BASH_REMATCH[1]}.2
                    shift
                    ;;
                --id) [ $# -ge 2 ] || usage; id_arg=$2; shift ;;
                --port)
                    if { [ "$cmd" != up ] && [ "$cmd" != reboot ]; } || [ $# -lt 2 ]; then usage; fi
                    port=$2
                    [ "$cmd" != reboot ] || move_to=$2
                    shift
                    ;;
                --owner)
                    if [ "$cmd" != up ] || [ $# -lt 2 ]; then usage; fi
                    owner=$2
                    shift
                    ;;
                *) usage ;;
            esac
            shift
        done
        if ! [[ $port =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
            die "bad port: $port"
        fi
        [ -z "$owner" ] || [[ $owner =~ ^[0-9]+$ ]] || die "bad owner: $owner"
        set_names "$id_arg"
        [ "$cgnat" = 0 ] || [ "$ipv6" = 0 ] || die "--cgnat and --ipv6 exclude each other"
        case $cmd in
            up) lab_up "$mappings" ;;
            down) lab_down ;;
            reboot) lab_reboot ;;
            status)
                if [ -z "$id_arg" ] && [ -z "${VLAB_ID:-}" ]; then
                    list_labs
                else
                    lab_status
                fi
                ;;
        esac
        ;;
    check)
        reason=$(why_not)
        [ -z "$reason" ] || { echo "$reason"; exit 3; }
        ;;
    exec)
        [ $# -ge 2 ] || usage
        host=$1
        shift
        if [ "$1" = --id ]; then
            [ $# -ge 3 ] || usage
            id_arg=$2
            shift 2
        fi
        set_names "$id_arg"
        case $host in
            gw) ns=$ns_gw ;;
            lan) ns=$ns_lan ;;
            wan) ns=$ns_wan ;;
            *) usage ;;
        esac
        [ -e "/run/netns/$ns" ] || die "lab $id is not up"
        exec ip netns exec "$ns" "$@"
        ;;
    *) usage ;;
esac
