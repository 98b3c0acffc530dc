// SPDX-License-Identifier: MIT
#pragma once

#include "keep/HeldRecord.h"
#include "keep/PortControlGateway.h"
#include "net/IpAddress.h"
#include "upnp/UPnPFailure.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vel {

class UPnPRouter;
class UPnPService;
class UPnPFirewall;

// Where an IPv6 pinhole goes: a UPnP gateway's WANIPv6FirewallControl service, or a PCP server.
struct PinholeTarget {
    UPnPRouter* router = nullptr;    // UPnP, not owned
    UPnPService* firewall = nullptr; // its firewall service, in router's description
    std::optional<PortControlGateway> portControl;

    explicit operator bool() const { return firewall != nullptr || portControl.has_value(); }
    // The gateway's id in the held record: a UDN, or "pcp:ADDRESS".
    std::string id() const;
    std::string name() const;
};

// `router` when its description has the firewall service; else PCP at the IPv6 default route's
// next hop when that is a global address; else `probed`, the PCP server the search found. An
// empty target when there is none.
PinholeTarget choosePinholeTarget(UPnPRouter* router, const std::optional<PortControlGateway>& probed);

// Opening and closing pinholes with the held record in step, for both faces: the record is read
// before anything is opened, and a pinhole that cannot be recorded is closed again, since nothing
// could find it to close or renew it later.
class PinholeActions {
public:
    static constexpr std::uint32_t defaultLease = 7200;

    PinholeActions(const PinholeTarget& target, std::string heldPath);

    struct Request {
        int protocol = 0; // 0 TCP, 1 UDP
        int port = 0;
        IpAddress internalAddress;
        std::string remoteHost; // UPnP only; "" for any
        std::uint32_t lease = defaultLease;
        bool keep = false;
        std::string description;
    };

    struct Outcome {
        std::optional<HeldEntry> entry; // opened, or closed
        UPnPFailure upnp;
        PortControlFailure portControl;
        std::string recordError;
        bool ok() const { return !upnp && !portControl && recordError.empty(); }
    };

    Outcome open(const Request& request);
    // Closes a recorded pinhole and drops it from the record. A UPnP gateway that no longer knows
    // its id (704, or 402 once its lease ended) held nothing more: that counts as closed.
    Outcome close(const HeldEntry& entry);
    // UPnP: closes the pinhole with the gateway's id, recorded or not.
    Outcome closeId(int uniqueId);

    // The gateway takes a pinhole's actions only over IPv6 from the address it opens: `firewall`
    // is sent to the IPv6 default gateway from `internalClient` when there is one (else over
    // IPv4, which some gateways accept).
    static void reachOverIPv6(UPnPFirewall& firewall, const std::string& internalClient);

    // What a gateway's answer to UpdatePinhole or DeletePinhole for a recorded UniqueID says of
    // the pinhole.
    enum class Fault {
        none,    // no fault: it answered, or did not answer at all
        gone,    // it holds no pinhole with that UniqueID (704; miniupnpd says 402, the only
                 // argument of ours that can be invalid there being the UniqueID)
        notOurs, // 606: not this address's (another host's by now, or the request came from
                 // another address of this computer)
        other,
    };
    static Fault judgeFault(const UPnPFailure& failure);

private:

    PinholeTarget target_;
    HeldRecord record_;
};

} // namespace vel
