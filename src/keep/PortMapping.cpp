// SPDX-License-Identifier: MIT
#include "keep/PortMapping.h"

#include "base/StdString.h"
#include "base/Translate.h"

namespace vel {

namespace {

// Every text of this file that people read, in one place.
const char* const texts[] = {
    VELMORA_TRANSLATE_NOOP("PortMapping", "unlimited"), VELMORA_TRANSLATE_NOOP("PortMapping", "%1 d"),
    VELMORA_TRANSLATE_NOOP("PortMapping", "%1 h"), VELMORA_TRANSLATE_NOOP("PortMapping", "%1 min"),
    VELMORA_TRANSLATE_NOOP("PortMapping", "%1 s")};
// Each name is the index of its text in `texts`, in the same order, so a text added or moved there
// must be added or moved here at the same place.
enum { textUnlimited, textDays, textHours, textMinutes, textSeconds };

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
    // Any protocol value other than tcp is taken as udp, so a mapping made here holds only 0 or 1.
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

// The internal client, internal port, lease, description and enabled flag are left out: two
// mappings for different hosts on the same external port, protocol and remote host share one key.
bool PortMapping::sameKey(const PortMapping& other) const {
    return externalPort == other.externalPort && protocol == other.protocol && remoteHost == other.remoteHost;
}

// Zero and negative leases give the single part "unlimited". Otherwise each unit takes what
// divides out and passes the remainder on, and units with a count of 0 are skipped: 5400 gives 0
// d, then 1 h with 1800 left, then 30 min, then 0 s, so the parts are "%1 h" with 1 and "%1 min"
// with 30.
std::vector<LeasePart> leaseParts(long long seconds) {
    if (seconds <= 0)
        return {{texts[textUnlimited], 0}};
    static const struct {
        long long size;
        int unit;
    } units[] = {{86400, textDays}, {3600, textHours}, {60, textMinutes}, {1, textSeconds}};
    std::vector<LeasePart> parts;
    for (const auto& u : units) {
        long long n = seconds / u.size;
        seconds %= u.size;
        if (n != 0)
            parts.push_back({texts[u.unit], n});
    }
    return parts;
}

// Only the first %1 of each part is filled in, and "unlimited" has none; 90061 seconds reads "1 d
// 1 h 1 min 1 s".
std::string leaseText(long long seconds) {
    std::string out;
    for (const LeasePart& part : leaseParts(seconds)) {
        if (!out.empty())
            out += ' ';
        std::string text = part.text;
        size_t at = text.find("%1");
        if (at != std::string::npos)
            text.replace(at, 2, std::to_string(part.count));
        out += text;
    }
    return out;
}

} // namespace vel
