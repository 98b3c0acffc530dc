// SPDX-License-Identifier: MIT
#include "net/RouteTable.h"

#include "net/Netlink.h"

#include <linux/if_addr.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace vel {

namespace {

// An address attribute of `family`; nothing when its length is not that family's.
std::optional<IpAddress> addressOf(int family, const std::uint8_t* data, std::size_t length) {
    // An IPv4 attribute becomes the ::ffff: mapped form through fromV4. A length that does not
    // match the family gives nothing, which still overwrites any earlier value at the call sites.
    if (family == AF_INET && length == 4) {
        std::uint32_t networkOrder = 0;
        std::memcpy(&networkOrder, data, 4);
        return IpAddress::fromV4(networkOrder);
    }
    if (family == AF_INET6 && length == 16) {
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), data, 16);
        return IpAddress(bytes);
    }
    return std::nullopt;
}

// A short payload leaves `to` unchanged and returns false; a longer one contributes only its first
// sizeof(T) bytes.
template <class T> bool readScalar(const std::uint8_t* data, std::size_t length, T& to) {
    if (length < sizeof(T))
        return false;
    std::memcpy(&to, data, sizeof(T));
    return true;
}

// A route whose next hop is gone or whose link is down carries no traffic.
bool isDown(unsigned flags) {
    return (flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) != 0;
}

// The first next hop of an RTA_MULTIPATH attribute that is up.
void readFirstNextHop(int family, const std::uint8_t* data, std::size_t size, DefaultRoute& route) {
    // Each rtnexthop entry is followed by its own attributes. The first hop that is neither dead
    // nor link-down and has an interface sets interfaceIndex, and the gateway if it carries
    // RTA_GATEWAY, then the walk stops. A bad length ends the walk, leaving the route unchanged.
    std::size_t at = 0;
    while (size - at >= sizeof(rtnexthop)) {
        rtnexthop hop;
        std::memcpy(&hop, data + at, sizeof hop);
        if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > size - at)
            return;
        if (!isDown(hop.rtnh_flags) && hop.rtnh_ifindex > 0) {
            route.interfaceIndex = hop.rtnh_ifindex;
            forEachRouteAttribute(data + at + RTNH_LENGTH(0), hop.rtnh_len - RTNH_LENGTH(0),
                                  [&](unsigned type, const std::uint8_t* payload, std::size_t length) {
                                      if (type == RTA_GATEWAY)
                                          route.gateway = addressOf(family, payload, length);
                                  });
            return;
        }
        const std::size_t step = RTNH_ALIGN(hop.rtnh_len);
        // As with messages, the last entry ends the walk before `at` could pass `size`.
        if (step >= size - at)
            return;
        at += step;
    }
}

// A route dump takes an rtmsg body and any other type an ifaddrmsg. Only the family is set; the
// rest of the body stays zero.
bool dump(std::uint16_t type, int family, std::vector<std::uint8_t>& messages) {
    if (type == RTM_GETROUTE) {
        rtmsg body{};
        body.rtm_family = static_cast<unsigned char>(family);
        return netlinkDump(type, &body, sizeof body, messages);
    }
    ifaddrmsg body{};
    body.ifa_family = static_cast<unsigned char>(family);
    return netlinkDump(type, &body, sizeof body, messages);
}

// Dumps the route table and picks among its default routes. *best is copied out before `routes`,
// which it points into, is destroyed.
std::optional<DefaultRoute> currentDefaultRoute(int family) {
    std::vector<std::uint8_t> messages;
    if (!dump(RTM_GETROUTE, family, messages))
        return std::nullopt;
    std::vector<DefaultRoute> routes = readDefaultRoutes(messages.data(), messages.size(), family);
    const DefaultRoute* best = preferredDefaultRoute(routes);
    if (!best)
        return std::nullopt;
    return *best;
}

// Closes the descriptor when it leaves scope, so each early return in localAddressTowards releases
// its socket.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

} // namespace

// Keeps unicast default routes of `family` (destination length 0) in the main table that are up
// and have an outgoing interface, in dump order.
std::vector<DefaultRoute> readDefaultRoutes(const std::uint8_t* data, std::size_t size, int family) {
    std::vector<DefaultRoute> routes;
    forEachNetlinkMessage(data, size, [&](unsigned type, const std::uint8_t* payload, std::size_t length) {
        rtmsg message;
        if (type != RTM_NEWROUTE || length < NLMSG_ALIGN(sizeof message))
            return;
        std::memcpy(&message, payload, sizeof message);
        if (message.rtm_family != family || message.rtm_dst_len != 0 || message.rtm_type != RTN_UNICAST ||
            isDown(message.rtm_flags))
            return;
        // The header's 8-bit table is the starting value; an RTA_TABLE attribute, which holds the
        // full 32-bit table number, replaces it.
        std::uint32_t table = message.rtm_table;
        DefaultRoute route;
        bool multipath = false;
        forEachRouteAttribute(payload + NLMSG_ALIGN(sizeof message), length - NLMSG_ALIGN(sizeof message),
                              [&](unsigned attribute, const std::uint8_t* value, std::size_t valueLength) {
                                  switch (attribute) {
                                  case RTA_TABLE:
                                      readScalar(value, valueLength, table);
                                      break;
                                  case RTA_GATEWAY:
                                      route.gateway = addressOf(family, value, valueLength);
                                      break;
                                  case RTA_OIF:
                                      readScalar(value, valueLength, route.interfaceIndex);
                                      break;
                                  case RTA_PRIORITY:
                                      readScalar(value, valueLength, route.metric);
                                      break;
                                  case RTA_MULTIPATH:
                                      // Only the first RTA_MULTIPATH attribute is read, and only
                                      // when no RTA_OIF came before it; an RTA_OIF that follows
                                      // still overwrites the interface chosen here.
                                      if (!multipath && route.interfaceIndex <= 0)
                                          readFirstNextHop(family, value, valueLength, route);
                                      multipath = true;
                                      break;
                                  default:
                                      break;
                                  }
                              });
        // A route with no usable interface, such as a multipath route whose hops are all down, is
        // dropped.
        if (table == RT_TABLE_MAIN && route.interfaceIndex > 0)
            routes.push_back(route);
    });
    return routes;
}

// The lowest metric wins and ties keep the earliest: metrics 100, 50, 50 pick the second. An empty
// list gives null, and the pointer is valid only as long as `routes` is.
const DefaultRoute* preferredDefaultRoute(const std::vector<DefaultRoute>& routes) {
    const DefaultRoute* best = nullptr;
    for (const DefaultRoute& route : routes)
        if (!best || route.metric < best->metric)
            best = &route;
    return best;
}

// Collects each RTM_NEWADDR of `family` as an InterfaceAddress with its prefix, interface and
// state flags, in dump order.
std::vector<InterfaceAddress> readInterfaceAddresses(const std::uint8_t* data, std::size_t size, int family) {
    std::vector<InterfaceAddress> addresses;
    forEachNetlinkMessage(data, size, [&](unsigned type, const std::uint8_t* payload, std::size_t length) {
        ifaddrmsg message;
        if (type != RTM_NEWADDR || length < NLMSG_ALIGN(sizeof message))
            return;
        std::memcpy(&message, payload, sizeof message);
        if (message.ifa_family != family)
            return;
        std::uint32_t flags = message.ifa_flags;
        std::optional<IpAddress> address;
        std::optional<IpAddress> local;
        forEachRouteAttribute(payload + NLMSG_ALIGN(sizeof message), length - NLMSG_ALIGN(sizeof message),
                              [&](unsigned attribute, const std::uint8_t* value, std::size_t valueLength) {
                                  switch (attribute) {
                                  case IFA_ADDRESS:
                                      address = addressOf(family, value, valueLength);
                                      break;
                                  case IFA_LOCAL:
                                      local = addressOf(family, value, valueLength);
                                      break;
                                  case IFA_FLAGS: // the full flags; the header holds only the low 8 bits
                                      readScalar(value, valueLength, flags);
                                      break;
                                  default:
                                      break;
                                  }
                              });
        // On a point-to-point link IFA_ADDRESS is the peer's and IFA_LOCAL ours.
        if (local)
            address = local;
        // An entry with neither address attribute, or only ones of the wrong length, is skipped.
        if (!address)
            return;
        InterfaceAddress entry;
        entry.address = *address;
        entry.prefixLength = message.ifa_prefixlen;
        entry.interfaceIndex = static_cast<int>(message.ifa_index);
        // For IPv4 the same bit means a secondary address.
        entry.temporary = family == AF_INET6 && (flags & IFA_F_TEMPORARY) != 0;
        entry.deprecated = (flags & IFA_F_DEPRECATED) != 0;
        entry.tentative = (flags & IFA_F_TENTATIVE) != 0;
        entry.duplicate = (flags & IFA_F_DADFAILED) != 0;
        addresses.push_back(entry);
    });
    return addresses;
}

// Returns the first address in dump order on the given interface (any interface when 0) that is
// IPv6 in 2000::/3. It must not be temporary, deprecated, tentative or failed in duplicate
// detection.
std::optional<IpAddress> chooseStableGlobal(const std::vector<InterfaceAddress>& addresses,
                                            int defaultInterface) {
    for (const InterfaceAddress& a : addresses) {
        if (defaultInterface != 0 && a.interfaceIndex != defaultInterface)
            continue;
        if (a.address.isV4() || !a.address.isGlobalUnicastV6())
            continue;
        if (a.temporary || a.deprecated || a.tentative || a.duplicate)
            continue;
        return a.address;
    }
    return std::nullopt;
}

// An on-link default route without a gateway gives nothing, just as having no default route does.
// Each call makes its own dump.
std::optional<IpAddress> defaultGateway(int family) {
    std::optional<DefaultRoute> route = currentDefaultRoute(family);
    return route ? route->gateway : std::nullopt;
}

// 0 when there is no usable default route or the dump fails.
int defaultGatewayInterface(int family) {
    std::optional<DefaultRoute> route = currentDefaultRoute(family);
    return route ? route->interfaceIndex : 0;
}

// A failed dump and a system with no addresses both give an empty list.
std::vector<InterfaceAddress> interfaceAddresses(int family) {
    std::vector<std::uint8_t> messages;
    if (!dump(RTM_GETADDR, family, messages))
        return {};
    return readInterfaceAddresses(messages.data(), messages.size(), family);
}

// Makes two separate dumps. When no IPv6 default route is found, the interface is 0 and addresses
// on any interface qualify.
std::optional<IpAddress> stableGlobalIPv6() {
    return chooseStableGlobal(interfaceAddresses(AF_INET6), defaultGatewayInterface(AF_INET6));
}

std::optional<IpAddress> localAddressTowards(const IpAddress& peer) {
    // Connecting to "any" would pick loopback, which is no route towards anyone.
    if (peer.isUnspecified())
        return std::nullopt;
    // A UDP socket of the peer's family: its connect sends nothing but makes the kernel pick a
    // route and a source address.
    Descriptor s(socket(peer.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd() < 0)
        return std::nullopt;
    socklen_t length = 0;
    // Any port does: a UDP connect only chooses the route and the source address.
    sockaddr_storage to = peer.toSockaddr(9, length);
    if (connect(s.fd(), reinterpret_cast<const sockaddr*>(&to), length) != 0)
        return std::nullopt;
    sockaddr_storage own{};
    socklen_t ownLength = sizeof own;
    // getsockname reports the source the kernel chose. When no route leads to the peer, connect
    // fails and nothing comes back.
    if (getsockname(s.fd(), reinterpret_cast<sockaddr*>(&own), &ownLength) != 0)
        return std::nullopt;
    // An IPv4 source comes back in the mapped form, the same as parse and fromV4 produce.
    return IpAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&own), ownLength);
}

} // namespace vel
