// SPDX-License-Identifier: MIT
#pragma once

#include "net/IpAddress.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vel {

// The kernel's routing and address tables, read over netlink (no multicast, no tools).
// Every function returns nothing or an empty list when the table cannot be read.

// The next hop of the main table's default route for `family` (AF_INET or AF_INET6), the one
// with the lowest metric; an IPv6 link-local next hop is returned as it is, without its
// interface (see defaultGatewayInterface).
std::optional<IpAddress> defaultGateway(int family);
// The interface index of that default route; 0 when there is none.
int defaultGatewayInterface(int family);

// One address of an interface of this computer.
struct InterfaceAddress {
    IpAddress address;
    int prefixLength = 0;
    int interfaceIndex = 0;
    bool temporary = false;  // an RFC 8981 privacy address: it changes within a day
    bool deprecated = false; // its preferred lifetime ran out
    bool tentative = false;  // duplicate address detection still runs
    bool duplicate = false;  // duplicate address detection found another host using it
};

// Every address of `family` (AF_INET or AF_INET6) on this computer, in the kernel's order.
std::vector<InterfaceAddress> interfaceAddresses(int family);

// This computer's stable global IPv6 address: a global unicast address that is not temporary,
// deprecated or tentative, on the interface of the IPv6 default route when it has one; nothing
// when there is none. Gateways refuse pinholes for temporary addresses, and those change.
std::optional<IpAddress> stableGlobalIPv6();

// The local address this computer uses towards `peer` (a connected UDP socket's own address,
// no packet sent); nothing when there is no route.
std::optional<IpAddress> localAddressTowards(const IpAddress& peer);

// The readings and the choice behind the functions above, apart from the kernel, for tests.

// One default route of the main table.
struct DefaultRoute {
    std::optional<IpAddress> gateway; // none for a route straight out of an interface
    int interfaceIndex = 0;
    std::uint32_t metric = 0;
};
// The usable default routes of `family` in the main table of an RTM_GETROUTE dump (the netlink
// messages as received, see netlinkDump), in the dump's order. A route that is down, or not a
// plain unicast route (unreachable, prohibit), is left out; of a multipath route, its first
// next hop that is up.
std::vector<DefaultRoute> readDefaultRoutes(const std::uint8_t* data, std::size_t size, int family);
// The one of lowest metric (the first of equal ones); null when there is none.
const DefaultRoute* preferredDefaultRoute(const std::vector<DefaultRoute>& routes);
// The addresses of `family` in an RTM_GETADDR dump, in the dump's order.
std::vector<InterfaceAddress> readInterfaceAddresses(const std::uint8_t* data, std::size_t size, int family);
// The first address of `addresses` that stableGlobalIPv6 would take, on `defaultInterface` when
// it is not 0.
std::optional<IpAddress> chooseStableGlobal(const std::vector<InterfaceAddress>& addresses,
                                            int defaultInterface);

} // namespace vel
