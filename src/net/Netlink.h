// SPDX-License-Identifier: MIT
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vel {

// Asks the kernel's NETLINK_ROUTE for a dump of `type` (RTM_GETROUTE, RTM_GETADDR, RTM_GETNEIGH)
// with `body` (an rtmsg, ifaddrmsg, ndmsg) as the request's payload. `messages` receives every
// reply message up to NLMSG_DONE, each starting at a 4-byte boundary, as
// forEachNetlinkMessage reads them. A dump that the kernel marks interrupted (the table
// changed meanwhile) is asked again. False when the socket fails, the kernel answers with an
// error, or the dump does not end within a second.
bool netlinkDump(std::uint16_t type, const void* body, std::size_t bodyLength,
                 std::vector<std::uint8_t>& messages);

// Calls visit(type, payload, payloadLength) for each whole netlink message in the bytes, up to
// NLMSG_DONE or NLMSG_ERROR. A header whose length does not fit what is left ends the walk.
// Reads headers by copy, so the bytes need no alignment; the payload is passed as it lies.
template <class Visit> void forEachNetlinkMessage(const std::uint8_t* data, std::size_t size, Visit visit) {
    std::size_t at = 0;
    while (size - at >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + at, sizeof header);
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > size - at)
            return;
        if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR)
            return;
        visit(header.nlmsg_type, data + at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
        const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= size - at)
            return;
        at += step;
    }
}

// Calls visit(type, payload, payloadLength) for each whole route attribute (rtattr) in the
// bytes, the type without its nesting flags. An attribute whose length does not fit ends it.
template <class Visit> void forEachRouteAttribute(const std::uint8_t* data, std::size_t size, Visit visit) {
    std::size_t at = 0;
    while (size - at >= sizeof(rtattr)) {
        rtattr attribute;
        std::memcpy(&attribute, data + at, sizeof attribute);
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > size - at)
            return;
        visit(static_cast<unsigned>(attribute.rta_type & NLA_TYPE_MASK), data + at + RTA_LENGTH(0),
              static_cast<std::size_t>(attribute.rta_len - RTA_LENGTH(0)));
        const std::size_t step = RTA_ALIGN(attribute.rta_len);
        if (step >= size - at)
            return;
        at += step;
    }
}

} // namespace vel
