// SPDX-License-Identifier: MIT
#pragma once

#include "upnp/UPnPRouter.h"

#include <string>
#include <vector>

namespace vel {

// One port mapping as the saved set, the keeper and both faces handle it: plain standard text,
// convertible to and from the router's own record. Apart from PortMapInfo because it is the
// library's value type: std::string, comparable, free of the router.
struct PortMapping {
    static constexpr int tcp = 0;
    static constexpr int udp = 1;

    std::string remoteHost; // empty for any remote host
    int externalPort = 0;
    std::string internalClient;
    int internalPort = 0;
    int protocol = tcp;    // tcp or udp
    int leaseDuration = 0; // seconds; 0 for unlimited
    bool enabled = true;
    std::string description;

    // "TCP" or "UDP".
    const char* protocolName() const;

    static PortMapping fromInfo(const UPnPRouter::PortMapInfo& info);
    UPnPRouter::PortMapInfo toInfo() const;

    // A router keys a mapping by remote host, external port and protocol.
    bool sameKey(const PortMapping& other) const;
    bool operator==(const PortMapping&) const = default;
};

// One part of a lease for people: `text` holds %1 for `count` ("%1 h"), or is "unlimited" alone.
// The texts are marked for translation in the context "PortMapping".
struct LeasePart {
    const char* text;
    long long count;
};

// The parts of a lease, largest unit first: "unlimited" for 0 (and below), otherwise days,
// hours, minutes and seconds that are not zero.
std::vector<LeasePart> leaseParts(long long seconds);

// A lease for people, one text for every face: its parts joined by spaces, for example
// "1 d 2 h", "1 h 30 min", "45 s", "unlimited".
std::string leaseText(long long seconds);

} // namespace vel
