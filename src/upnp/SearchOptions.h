// SPDX-License-Identifier: MIT
#pragma once

namespace vel {

// Settings of a router search. The defaults give the standard search for version 1 gateways.
struct SearchOptions {
    // Also search for InternetGatewayDevice:2, and let routers use WANDevice:2,
    // WANConnectionDevice:2 and WANIPConnection:2 services beside the version 1 ones.
    bool igd2 = false;
};

} // namespace vel
