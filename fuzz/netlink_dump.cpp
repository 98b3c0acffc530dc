// SPDX-License-Identifier: MIT
// Netlink dumps: arbitrary bytes as the messages of an RTM_GETROUTE and an RTM_GETADDR dump,
// read for both families, and the choices made from what was read.
#include "net/RouteTable.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20)
        return 0;
    // A copy of exactly `size` bytes: a read past the end is caught.
    std::vector<std::uint8_t> bytes(data, data + size);
    for (int family : {AF_INET, AF_INET6}) {
        std::vector<vel::DefaultRoute> routes = vel::readDefaultRoutes(bytes.data(), bytes.size(), family);
        const vel::DefaultRoute* best = vel::preferredDefaultRoute(routes);
        std::vector<vel::InterfaceAddress> addresses =
            vel::readInterfaceAddresses(bytes.data(), bytes.size(), family);
        (void)vel::chooseStableGlobal(addresses, best ? best->interfaceIndex : 0);
        if (best && best->gateway)
            (void)best->gateway->text();
        for (const vel::InterfaceAddress& a : addresses)
            (void)a.address.text();
    }
    return 0;
}
