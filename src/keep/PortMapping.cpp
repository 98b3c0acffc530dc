#include "keep/PortMapping.h"

namespace vel {

namespace {

// Every text of this file that people read, in one place.
const char* const texts[] = {"unlimited", "d", "h", "min", "s"};
enum { textUnlimited, textDays, textHours, textMinutes, textSeconds };

std::string str(const String& s) {
    return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

} // namespace

const char* PortMapping::protocolName() const {
    return protocol == tcp ? "TCP" : "UDP";
}

PortMapping PortMapping::fromInfo(const UPnPRouter::PortMapInfo& info) {
    PortMapping m;
    m.remoteHost = str(info.remoteHost);
    m.externalPort = info.externalPort;
    m.internalClient = str(info.internalClient);
    m.internalPort = info.internalPort;
    m.protocol = info.protocol == tcp ? tcp : udp;
    m.leaseDuration = info.leaseDuration;
    m.enabled = info.enabled;
    m.description = str(info.description);
    return m;
}

UPnPRouter::PortMapInfo PortMapping::toInfo() const {
    return UPnPRouter::PortMapInfo(description.c_str(), remoteHost.c_str(), externalPort,
                                   internalClient.c_str(), internalPort, protocol, leaseDuration, enabled);
}

bool PortMapping::sameKey(const PortMapping& other) const {
    return externalPort == other.externalPort && protocol == other.protocol && remoteHost == other.remoteHost;
}

std::string leaseText(long long seconds) {
    if (seconds <= 0)
        return texts[textUnlimited];
    static const struct {
        long long size;
        int unit;
    } units[] = {{86400, textDays}, {3600, textHours}, {60, textMinutes}, {1, textSeconds}};
    std::string out;
    for (const auto& u : units) {
        long long n = seconds / u.size;
        seconds %= u.size;
        if (n == 0)
            continue;
        if (!out.empty())
            out += ' ';
        out += std::to_string(n) + ' ' + texts[u.unit];
    }
    return out;
}

} // namespace vel
