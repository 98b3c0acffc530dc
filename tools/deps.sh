#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian 12 packages that Velmora needs. "app" installs what the
# program needs to build and run; "test" adds the test tools and the real
# peers (gateway, proxies) that the test suites start.
set -euo pipefail
what=${1:-app}

app_pkgs=(build-essential cmake ninja-build pkg-config qt6-base-dev libgl-dev nlohmann-json3-dev libsystemd-dev qt6-tools-dev
          qt6-l10n-tools qt6-translations-l10n)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev pkg-config clang libclang-rt-14-dev iproute2
           miniupnpd-nftables nftables miniupnpc natpmpc libminiupnpc-dev squid dante-server microsocks
           openssl passwd nginx-light xvfb xauth imagemagick coturn stun-client
           desktop-file-utils appstream lintian dpkg-dev file man-db
           dbus python3-dbus python3-gi)

pkgs=("${app_pkgs[@]}")
[ "$what" = test ] && pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} = 0 ] && exit 0

sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q

# The packaged daemons must not run on this machine's own network: the tests start their
# own instances inside private namespaces. While the packages install, a policy-rc.d keeps
# their services from starting (unless the machine already has a policy of its own), and
# afterwards the ones this run installed are kept from starting at boot. Nothing that was
# running before is touched.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Written by Velmora tools/deps.sh for the length of one install.\nexit 101\n' |
    $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  own_policy=1
fi
remove_policy() {
  if [ "$own_policy" = 1 ]; then $sudo rm -f "$policy"; fi
}
trap remove_policy EXIT
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
remove_policy
own_policy=0

declare -A service_of=([miniupnpd-nftables]=miniupnpd [coturn]=coturn [squid]=squid [dante-server]=danted [nginx-light]=nginx)
for p in "${missing[@]}"; do
  svc=${service_of[$p]:-}
  [ -n "$svc" ] || continue
  $sudo systemctl disable "$svc" >/dev/null 2>&1 || true
done
