// SPDX-License-Identifier: MIT
#pragma once

#include "pcp/PortControl.h"

#include <optional>
#include <string_view>

namespace vel {

// The protocol a gateway holds a mapping or pinhole over, as the record of held mappings, the
// JSON outputs and the log name it.
enum class GatewayProtocol { upnp, pcp, natPmp };

// "UPnP", "PCP" or "NAT-PMP".
const char* gatewayProtocolName(GatewayProtocol protocol);
// The protocol these exact words name; nullopt for any other text.
std::optional<GatewayProtocol> parseGatewayProtocol(std::string_view text);
GatewayProtocol gatewayProtocolOf(PortControlProtocol protocol);
// How to speak to a PCP or NAT-PMP gateway. UPnP has no port control protocol: only a caller that
// knows the gateway is not a UPnP one asks (it would get PCP).
PortControlProtocol portControlProtocolOf(GatewayProtocol protocol);

} // namespace vel
