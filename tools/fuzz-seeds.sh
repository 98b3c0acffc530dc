#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Captures real peer traffic as seed inputs for the fuzz targets, into
# fuzz/seeds/<target>/ (committed; tools/fuzz.sh reads them beside its corpus):
# the gateway lab's search reply, description, SOAP replies and the NOTIFY
# messages of its reboot (a real miniupnpd, tests/lab) and squid's 407
# challenges for Basic, Digest and NTLM (squid on loopback inside a private
# network namespace). Needs root, the lab's
# packages and squid. Traffic stays in the lab's namespaces and on loopback.
# "lab2" captures the GetListOfPortMappings reply of the lab's version 2 gateway
# (NewPortListing in CDATA, also rewritten in the escaped form, and the listing alone)
# for the XML reader's target. The XML targets also read the real gateways' descriptions
# in tests/upnp/descriptions as seeds (tools/fuzz.sh adds that folder).
# "netlink" captures the kernel's route and address dumps (both families) in a private
# network namespace with a few veth links, addresses of every flag and default routes.
#   tools/fuzz-seeds.sh [lab] [lab2] [squid] [netlink]        (all when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
seeds=$PWD/fuzz/seeds
work=$(mktemp -d)
chmod 755 "$work" # squid runs as the proxy user and must reach its directory
lab_id=vfzseed
trap 'tests/lab/lab.sh down --id $lab_id >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# Writes stdin to fuzz/seeds/<target>/<name>, with an optional prefix of bytes given as
# printf escapes (the targets that read selector bytes first).
seed() { # target name [prefix]
    mkdir -p "$seeds/$1"
    { printf "${3:-}"; cat; } >"$seeds/$1/$2"
}

parts=" ${*:-lab lab2 squid netlink} "

# One raw HTTP exchange: host:port and the request (escapes as in printf); prints the reply bytes.
raw_http='
import socket, sys
host, port = sys.argv[1].split(":")
s = socket.create_connection((host, int(port)), 5)
s.sendall(sys.argv[2].encode("latin-1").decode("unicode_escape").encode("latin-1"))
s.settimeout(2)
data = b""
try:
    while True:
        b = s.recv(65536)
        if not b:
            break
        data += b
except socket.timeout:
    pass  # a peer that keeps the connection (NTLM) has said all by now
sys.stdout.buffer.write(data)
'
body() { python3 -c 'import sys; d=sys.stdin.buffer.read(); sys.stdout.buffer.write(d[d.find(b"\r\n\r\n")+4:])'; }

# --- the gateway lab ---
if [[ $parts == *" lab "* ]]; then
tests/lab/lab.sh up --mappings --id $lab_id >"$work/lab.env"
location=$(sed -n 's/^VLAB_LOCATION=//p' "$work/lab.env")
base=${location%/rootDesc.xml}
host_port=${base#http://}
capture() { # python code run in the LAN host; prints raw bytes
    tests/lab/lab.sh exec lan --id $lab_id python3 -c "$1"
}
tests/lab/lab.sh exec lan --id $lab_id python3 -c "$raw_http" "$host_port" \
    "GET /rootDesc.xml HTTP/1.0\r\nHost: $host_port\r\n\r\n" >"$work/desc.http"
body <"$work/desc.http" | seed device_description lab-rootDesc.xml
body <"$work/desc.http" | seed xml_differential lab-rootDesc.xml
seed http_feed lab-description.http '\x00\x07' <"$work/desc.http"
seed http_feed lab-description-bytewise.http '\x00\x01' <"$work/desc.http"

control=$(body <"$work/desc.http" | python3 -c '
import re, sys
d = sys.stdin.read()
m = re.search(r"<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>.*?<controlURL>([^<]*)</controlURL>", d, re.S)
print(m.group(1))')
ip_type=urn:schemas-upnp-org:service:WANIPConnection:1
soap() { # name action args
    local envelope="<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:$2 xmlns:u=\"$ip_type\">$3</u:$2></s:Body></s:Envelope>"
    tests/lab/lab.sh exec lan --id $lab_id python3 -c "$raw_http" "$host_port" \
        "POST $control HTTP/1.0\r\nHost: $host_port\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"$ip_type#$2\"\r\nContent-Length: ${#envelope}\r\n\r\n$envelope" \
        >"$work/$1.http"
    body <"$work/$1.http" | seed soap_response "lab-$1.xml"
    body <"$work/$1.http" | seed xml_differential "lab-$1.xml"
    seed http_feed "lab-$1.http" '\x00\x20' <"$work/$1.http"
}
soap external GetExternalIPAddress ""
soap entry0 GetGenericPortMappingEntry "<NewPortMappingIndex>0</NewPortMappingIndex>"
soap entry-beyond GetGenericPortMappingEntry "<NewPortMappingIndex>999</NewPortMappingIndex>"
soap delete-missing DeletePortMapping \
    "<NewRemoteHost></NewRemoteHost><NewExternalPort>1</NewExternalPort><NewProtocol>TCP</NewProtocol>"

capture '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
s.sendto(b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n", ("239.255.255.250", 1900))
sys.stdout.buffer.write(s.recv(4096))
' | seed ssdp_reply lab-search-reply

# The NOTIFY messages of a reboot: byebye as the gateway stops, alive as it comes back.
notify_listener='
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 1900))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton("0.0.0.0")))
s.settimeout(4)
n = 0
try:
    while True:
        open("%s/%03d" % (sys.argv[1], n), "wb").write(s.recv(8192))
        n += 1
except socket.timeout:
    pass
'
mkdir -p "$work/notify"
tests/lab/lab.sh exec lan --id $lab_id python3 -c "$notify_listener" "$work/notify" &
listener=$!
sleep 0.5
tests/lab/lab.sh reboot --id $lab_id
wait $listener
notify() { grep -l -- "$1" "$work"/notify/* | xargs grep -l -- "$2" | head -1; }
seed ssdp_notify byebye-rootdevice <"$(notify 'NTS: ssdp:byebye' 'NT: upnp:rootdevice')"
seed ssdp_notify alive-rootdevice <"$(notify 'NTS: ssdp:alive' 'NT: upnp:rootdevice')"
seed ssdp_notify alive-service <"$(notify 'NTS: ssdp:alive' 'NT: urn:schemas-upnp-org:service:WANIPConnection')"
tests/lab/lab.sh down --id $lab_id >/dev/null
fi

# --- the lab's version 2 gateway: GetListOfPortMappings ---
if [[ $parts == *" lab2 "* ]]; then
tests/lab/lab.sh up --mappings --igd2 --id $lab_id >"$work/lab.env"
location=$(sed -n 's/^VLAB_LOCATION=//p' "$work/lab.env")
base=${location%/rootDesc.xml}
host_port=${base#http://}
ip2_type=urn:schemas-upnp-org:service:WANIPConnection:2
control=$(tests/lab/lab.sh exec lan --id $lab_id python3 -c "$raw_http" "$host_port" \
    "GET /rootDesc.xml HTTP/1.0\r\nHost: $host_port\r\n\r\n" | body | python3 -c '
import re, sys
d = sys.stdin.read()
m = re.search(r"<serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>.*?<controlURL>([^<]*)</controlURL>", d, re.S)
print(m.group(1))')
args="<NewStartPort>1</NewStartPort><NewEndPort>65535</NewEndPort><NewProtocol>TCP</NewProtocol><NewManage>1</NewManage><NewNumberOfPorts>0</NewNumberOfPorts>"
envelope="<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetListOfPortMappings xmlns:u=\"$ip2_type\">$args</u:GetListOfPortMappings></s:Body></s:Envelope>"
tests/lab/lab.sh exec lan --id $lab_id python3 -c "$raw_http" "$host_port" \
    "POST $control HTTP/1.0\r\nHost: $host_port\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"$ip2_type#GetListOfPortMappings\"\r\nContent-Length: ${#envelope}\r\n\r\n$envelope" \
    | body >"$work/list.xml"
seed xml_parse lab2-list-cdata.xml <"$work/list.xml"
seed soap_response lab2-list-cdata.xml <"$work/list.xml"
# The same reply as gateways that escape the listing write it, and the listing alone.
python3 -c '
import re, sys
from xml.sax.saxutils import escape
d = sys.stdin.read()
sys.stdout.write(re.sub(r"<!\[CDATA\[(.*?)\]\]>", lambda m: escape(m.group(1), {"\"": "&quot;"}), d, flags=re.S))
' <"$work/list.xml" | seed xml_parse lab2-list-escaped.xml
python3 -c '
import re, sys
sys.stdout.write(re.search(r"<!\[CDATA\[(.*?)\]\]>", sys.stdin.read(), re.S).group(1))
' <"$work/list.xml" | seed xml_parse lab2-port-listing.xml
tests/lab/lab.sh down --id $lab_id >/dev/null
fi

# --- squid's challenges ---
squid_run() { # name auth-config request
    local dir=$work/squid-$1 port=3400 name=vfzseed${1//-/}
    mkdir -p "$dir"
    printf '%s\n' "http_port 127.0.0.1:$port" "pid_filename $dir/squid.pid" "cache_log $dir/cache.log" \
        "access_log stdio:$dir/access.log" "coredump_dir $dir" "cache_store_log none" "cache deny all" \
        "pinger_enable off" "dns_nameservers 127.0.0.1" "shutdown_lifetime 0 seconds" "$2" \
        "acl lo_dst dst 127.0.0.1" "http_access deny !lo_dst" "acl authed proxy_auth REQUIRED" \
        "http_access allow localhost authed" "http_access deny all" >"$dir/squid.conf"
    : >"$dir/basic.pw"
    echo "u:p" >"$dir/digest.pw"
    chown -R proxy:proxy "$dir"
    rm -f /dev/shm/"$name"-cf__*.shm
    tools/netns-run bash -c '
        /usr/sbin/squid -N -n "$1" -f "$2/squid.conf" & pid=$!
        for _ in $(seq 50); do
            python3 -c "import socket; socket.create_connection((\"127.0.0.1\", $3), 1)" 2>/dev/null && break
            sleep 0.1
        done
        python3 -c "$4" "127.0.0.1:$3" "$5" >"$2/reply" || true
        kill $pid; wait $pid' _ "$name" "$dir" "$port" "$raw_http" "$3"
    cat "$dir/reply"
}
if [[ $parts == *" squid "* ]]; then
for scheme in basic digest ntlm; do
    case $scheme in
    basic) conf="auth_param basic program /usr/lib/squid/basic_ncsa_auth $work/squid-basic/basic.pw" ;;
    digest) conf="auth_param digest program /usr/lib/squid/digest_file_auth $work/squid-digest/digest.pw
auth_param digest realm velmora" ;;
    ntlm) conf="auth_param ntlm program /usr/lib/squid/ntlm_fake_auth" ;;
    esac
    squid_run "$scheme-connect" "${conf//squid-$scheme/squid-$scheme-connect}" \
        'CONNECT 127.0.0.1:9 HTTP/1.0\r\n\r\n' >"$work/$scheme-connect.http"
    squid_run "$scheme-get" "${conf//squid-$scheme/squid-$scheme-get}" \
        'GET http://127.0.0.1:9/tunnel?cmd=0&host=h&port=443&rid=0 HTTP/1.0\r\nContent-Length: 0\r\n\r\n' \
        >"$work/$scheme-get.http"
    seed socks_reply "squid-$scheme-407" '\x02' <"$work/$scheme-connect.http"
    seed socks_reply "squid-$scheme-407-user" '\x82' <"$work/$scheme-connect.http"
    seed tunnel_reply "squid-$scheme-407" '\x10' <"$work/$scheme-get.http"
    seed http_feed "squid-$scheme-407.http" '\x00\x30' <"$work/$scheme-get.http"
done
squid_run ntlm-type2 "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth" \
    'GET http://127.0.0.1:9/ HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\nProxy-Authorization: NTLM TlRMTVNTUAABAAAAB4IIogAAAAAAAAAAAAAAAAAAAAAKAF1YAAAADw==\r\n\r\n' \
    >"$work/ntlm-type2.http"
grep -a -i '^Proxy-Authenticate: NTLM ' "$work/ntlm-type2.http" | sed 's/^[^:]*: NTLM //' | tr -d '\r\n' |
    seed ntlm_challenge squid-ntlm-type2
grep -a -i '^Proxy-Authenticate: Digest ' "$work/digest-get.http" | sed 's/^[^:]*: Digest //' | tr -d '\r\n' |
    seed digest_challenge squid-digest

# The owner's CONNECT head as the proxy client writes it, with the target's token.
printf 'CONNECT h:443 HTTP/1.0\r\nProxy-Authorization: Bearer 0123456789abcdef0123456789abcdef\r\n\r\n' |
    seed connect_head owner-head '\x07'
fi
# --- the kernel's route and address tables ---
if [[ $parts == *" netlink "* ]]; then
mkdir -p "$seeds/netlink_dump"
# One dump's raw reply datagrams, up to and with NLMSG_DONE.
cat >"$work/dump.py" <<'PY'
import socket, struct, sys
RTM_GETADDR, RTM_GETROUTE, NLMSG_DONE = 22, 26, 3
def dump(kind, family):
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
    body = struct.pack("B11x" if kind == RTM_GETROUTE else "B7x", family)
    s.send(struct.pack("=IHHII", 16 + len(body), kind, 0x301, 1, 0) + body)  # REQUEST | DUMP
    data = b""
    while True:
        chunk = s.recv(65536)
        data += chunk
        at = 0
        while at + 16 <= len(chunk):
            length, kind_ = struct.unpack_from("=IH", chunk, at)
            if kind_ == NLMSG_DONE:
                return data
            at += max(16, (length + 3) & ~3)
for name, kind in (("route", RTM_GETROUTE), ("addr", RTM_GETADDR)):
    for fam, family in (("v4", socket.AF_INET), ("v6", socket.AF_INET6)):
        with open(f"{sys.argv[1]}/kernel-{name}-{fam}", "wb") as f:
            f.write(dump(kind, family))
PY
tools/netns-run sh -ec '
for l in d0 d1; do ip link add $l type veth peer name ${l}p; ip link set ${l}p up; ip link set $l up; done
ip link add v0 type veth peer name v0p; ip link set v0 up
sysctl -qw net.ipv6.conf.d0.use_tempaddr=2
ip -6 addr add 2001:db8:5::10/64 dev d0 nodad mngtmpaddr
ip -6 addr add 2001:db8:5::99/64 dev d0 nodad preferred_lft 0
ip -6 addr add 2001:db8:7::5/64 dev v0
ip -6 addr add 2001:db8:6::10/64 dev d1 nodad
ip -4 addr add 10.5.0.10/24 dev d0
ip -4 addr add 10.5.0.11/24 dev d0
ip -4 addr add 10.6.0.10 peer 10.6.0.1 dev d1
ip -6 route add default via 2001:db8:5::1 dev d0 metric 100
ip -6 route add default via fe80::1 dev d1 metric 50
ip -6 route add default via 2001:db8:7::1 dev v0 metric 10
ip -6 route add unreachable default metric 2
ip -6 route add 2001:db8:99::/48 nexthop via 2001:db8:5::1 dev d0 nexthop via 2001:db8:6::1 dev d1
ip -4 route add default via 10.5.0.1 dev d0 metric 20
ip -4 route add default via 10.5.0.2 dev d0 table 100
ip -4 route add default metric 30 nexthop via 10.5.0.3 dev d0 nexthop via 10.6.0.1 dev d1
python3 "$1" "$2"' sh "$work/dump.py" "$seeds/netlink_dump"
fi
echo "seeds written under fuzz/seeds"
