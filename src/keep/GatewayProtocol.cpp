// SPDX-License-Identifier: MIT
#include "keep/GatewayProtocol.h"

namespace vel {

// The PCP and NAT-PMP names come from portControlProtocolName, so both enums spell them the same
// way.
const char* gatewayProtocolName(GatewayProtocol protocol) {
    switch (protocol) {
    case GatewayProtocol::upnp:
        return "UPnP";
    case GatewayProtocol::pcp:
        return portControlProtocolName(PortControlProtocol::pcp);
    case GatewayProtocol::natPmp:
        return portControlProtocolName(PortControlProtocol::natPmp);
    }
    // Reached only for a value outside the three enumerators.
    return "UPnP";
}

// The match is exact and case-sensitive: "upnp" or "pcp" give nullopt.
std::optional<GatewayProtocol> parseGatewayProtocol(std::string_view text) {
    for (GatewayProtocol p : {GatewayProtocol::upnp, GatewayProtocol::pcp, GatewayProtocol::natPmp})
        if (text == gatewayProtocolName(p))
            return p;
    return std::nullopt;
}

// Every port control protocol other than NAT-PMP maps to PCP.
GatewayProtocol gatewayProtocolOf(PortControlProtocol protocol) {
    return protocol == PortControlProtocol::natPmp ? GatewayProtocol::natPmp : GatewayProtocol::pcp;
}

PortControlProtocol portControlProtocolOf(GatewayProtocol protocol) {
    return protocol == GatewayProtocol::natPmp ? PortControlProtocol::natPmp : PortControlProtocol::pcp;
}

} // namespace vel
