// SPDX-License-Identifier: MIT
#include "check/LocalNetwork.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace vel {

bool LocalNetwork::Address::contains(std::uint32_t other) const {
    std::uint32_t mask = prefix <= 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
    return (address & mask) == (other & mask);
}

std::string LocalNetwork::Address::subnetText() const {
    std::uint32_t mask = prefix <= 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
    in_addr a{htonl(address & mask)};
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + "/" + std::to_string(prefix);
}

// Clears first, so a failed read leaves no addresses. Entries with no address, a non-IPv4 family
// or the up flag unset are skipped.
bool LocalNetwork::read() {
    addresses_.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        Address a;
        a.address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if (i->ifa_netmask) {
            std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
            a.prefix = __builtin_popcount(mask);
        }
        a.interfaceName = i->ifa_name ? i->ifa_name : "";
        addresses_.push_back(a);
    }
    freeifaddrs(list);
    return true;
}

// The pointer is into the vector, valid until the next read() or add().
const LocalNetwork::Address* LocalNetwork::own(std::uint32_t address) const {
    for (const Address& a : addresses_) {
        if (a.address == address)
            return &a;
    }
    return nullptr;
}

bool LocalNetwork::isOwn(std::uint32_t address) const {
    return own(address) != nullptr;
}

} // namespace vel
