// SPDX-License-Identifier: MIT
#pragma once

#include "keep/PortControlGateway.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vel {

class UPnPRouter;

// What a user pastes into a bug report when a router misbehaves: for each gateway found, how the
// search heard of it, its description's devices and services, each connection's status and
// external address, the listing method that worked, and every departure from the standard met
// and worked around. Unless `full`, this computer's addresses, the router's serial number and
// MAC addresses are replaced by placeholders. Gathering asks the gateways (status, address, one
// listing); the texts are English, as a forum post of any language reads them.
class GatewayReport {
public:
    static constexpr const char* hiddenAddress = "<this computer>";
    static constexpr const char* hiddenSerial = "<serial number>";
    static constexpr const char* hiddenMac = "<MAC>";

    // The trial mapping's lease, and the first external port tried for it.
    static constexpr int trialLease = 3600;
    static constexpr int trialPortFrom = 47000;

    explicit GatewayReport(bool full = false) : full_(full) {}

    // Asks `router` what the report tells of it. With `trial`, a mapping to this computer on an
    // external port the listing does not hold is added and deleted again (TCP, trialLease): the
    // lease a router grants and whether its delete deletes show only so.
    void addRouter(UPnPRouter& router, bool trial = true);
    // A PCP or NAT-PMP gateway; probed once more for what the search's probe does not keep.
    void addPortControl(const PortControlGateway& gateway);
    // Why no PCP or NAT-PMP gateway answered (empty: none was looked for).
    void setPortControlFailure(const std::string& why) { portControlFailure_ = why; }

    std::string text() const;
    nlohmann::ordered_json json() const;

    // `text` with the MAC addresses in it (six pairs of hex digits joined by ':' or '-', or the
    // last twelve hex digits of a UUID) replaced by hiddenMac.
    static std::string withoutMac(const std::string& text);

private:
    std::string shown(const std::string& text) const;

    bool full_;
    std::vector<std::string> localAddresses_;
    nlohmann::ordered_json gateways_ = nlohmann::ordered_json::array();
    std::string portControlFailure_;
};

} // namespace vel
