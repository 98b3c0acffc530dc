// SPDX-License-Identifier: MIT
#include "keep/PinholeActions.h"

#include "base/StdString.h"
#include "keep/KnownRouter.h"
#include "net/RouteTable.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPFirewall.h"
#include "upnp/UPnPRouter.h"

#include <ctime>

namespace vel {

namespace {

long long now() { return static_cast<long long>(std::time(nullptr)); }

} // namespace

std::string PinholeTarget::id() const {
    // A UPnP target is known by its router's UDN and a PCP one by its gateway's own id. An empty
    // target gives an empty string, as name() does.
    if (firewall && router)
        return routerUdn(*router);
    return portControl ? portControl->id() : std::string();
}

std::string PinholeTarget::name() const {
    if (firewall && router)
        return "\"" + str(router->friendlyName()) + "\" at " + str(router->device()->location);
    return portControl ? portControl->name() : std::string();
}

PinholeTarget choosePinholeTarget(UPnPRouter* router, const std::optional<PortControlGateway>& probed) {
    PinholeTarget target;
    // A router whose description has the firewall service wins over any PCP server, so UPnP is
    // used whenever it can be.
    if (router && router->device()) {
        if (UPnPService* service = UPnPFirewall::findService(*router->device())) {
            target.router = router;
            target.firewall = service;
            return target;
        }
    }
    // A PCP pinhole is asked for from this computer's IPv6 address, so over IPv6; a link-local
    // next hop cannot be named without its zone, which IpAddress does not carry.
    if (auto v6 = defaultGateway(AF_INET6); v6 && !v6->isLinkLocal()) {
        PortControlGateway gateway;
        gateway.address = *v6;
        // The probe's protocol, epoch and external address are kept only when it reached this same
        // next hop. Otherwise the target has only the address, with the rest at
        // PortControlGateway's defaults.
        if (probed && probed->address == *v6)
            gateway = *probed;
        target.portControl = gateway;
    } else if (probed) {
        target.portControl = probed;
    }
    return target;
}

PinholeActions::PinholeActions(const PinholeTarget& target, std::string heldPath)
    : target_(target), record_(std::move(heldPath)) {}

void PinholeActions::reachOverIPv6(UPnPFirewall& firewall, const std::string& internalClient) {
    auto host = UPnPFirewall::ipv6GatewayHost();
    // When the gateway host is unknown or the client address does not parse, the firewall is left
    // to send as it otherwise would.
    if (auto local = IpAddress::parse(internalClient); host && local)
        firewall.useIPv6(*host, *local);
}

PinholeActions::Outcome PinholeActions::open(const Request& request) {
    Outcome out;
    // PCP is used only when there is no UPnP firewall. PortControlActions reads and writes the
    // same held record itself, and the pinhole keeps one port outside and inside.
    if (target_.portControl && !target_.firewall) {
        PortControlActions actions(*target_.portControl, record_.path());
        PortControlActions::AddRequest add;
        add.kind = HeldEntry::Kind::pinhole;
        add.protocol = request.protocol;
        add.externalPort = request.port;
        add.internalPort = request.port;
        add.internalAddress = request.internalAddress;
        add.lifetime = request.lease;
        add.keep = request.keep;
        add.description = request.description;
        PortControlActions::Outcome done = actions.add(add);
        out.portControl = done.failure;
        out.recordError = done.recordError;
        out.entry = done.entry;
        return out;
    }
    std::vector<HeldEntry> before;
    // An unreadable record stops here, before anything is opened, with the reason in recordError.
    if (!record_.load(before, out.recordError))
        return out;
    UPnPFirewall firewall(*target_.firewall);
    HeldEntry e;
    e.kind = HeldEntry::Kind::pinhole;
    e.gateway = target_.id();
    e.via = GatewayProtocol::upnp;
    e.location = str(target_.router->device()->location);
    e.protocol = request.protocol;
    e.internalClient = request.internalAddress.text();
    e.internalPort = request.port;
    e.externalPort = request.port;
    e.remoteHost = request.remoteHost;
    e.description = request.description;
    e.lifetime = request.lease;
    e.keep = request.keep;
    reachOverIPv6(firewall, e.internalClient);
    UPnPFirewall::Pinhole hole;
    hole.remoteHost = e.remoteHost;
    hole.internalClient = e.internalClient;
    hole.internalPort = request.port;
    // Any protocol other than 0 is sent as UDP.
    hole.protocol = request.protocol != 0 ? UPnPFirewall::udp : UPnPFirewall::tcp;
    hole.leaseTime = static_cast<int>(request.lease);
    std::optional<int> id = firewall.addPinhole(hole, out.upnp);
    if (!id)
        return out;
    e.uniqueId = *id;
    e.expires = now() + e.lifetime;
    // A pinhole with no record entry could not be found again, so it is deleted. Whether that
    // deletion works is not reported; only recordError is.
    if (!record_.put(e, out.recordError)) {
        UPnPFailure ignored;
        firewall.deletePinhole(*id, ignored);
        return out;
    }
    out.entry = std::move(e);
    return out;
}

PinholeActions::Outcome PinholeActions::close(const HeldEntry& entry) {
    Outcome out;
    // An entry made over PCP or NAT-PMP can be closed only through a PCP target. A UPnP-only
    // target answers unsupported.
    if (entry.via != GatewayProtocol::upnp) {
        if (!target_.portControl) {
            out.portControl.kind = PortControlFailure::unsupported;
            out.portControl.detail = "the pinhole was opened over PCP";
            return out;
        }
        PortControlActions actions(*target_.portControl, record_.path());
        PortControlActions::Outcome done = actions.remove(HeldEntry::Kind::pinhole, entry.protocol, entry.externalPort);
        out.portControl = done.failure;
        out.recordError = done.recordError;
        out.entry = done.entry;
        return out;
    }
    if (!target_.firewall) {
        out.upnp.kind = UPnPFailure::noService;
        return out;
    }
    UPnPFirewall firewall(*target_.firewall);
    reachOverIPv6(firewall, entry.internalClient);
    if (!firewall.deletePinhole(static_cast<int>(entry.uniqueId), out.upnp)) {
        // Not ours may still be ours sent from the wrong address: only gone counts as closed.
        if (judgeFault(out.upnp) != Fault::gone)
            return out;
        // Gone is taken as closed. The failure is cleared, so the entry is still dropped from the
        // record and ok() reflects only that drop.
        out.upnp = UPnPFailure();
    }
    out.entry = entry;
    // If the drop fails, recordError is set, though the pinhole itself is closed and entry is
    // still returned.
    record_.drop(entry.key(), out.recordError);
    return out;
}

PinholeActions::Fault PinholeActions::judgeFault(const UPnPFailure& f) {
    // Only SOAP faults say anything about the pinhole. A transport failure and no failure at all
    // both judge as none.
    if (f.kind != UPnPFailure::fault)
        return Fault::none;
    switch (f.code) {
    case upnpError::noSuchEntryFirewall:
    case upnpError::invalidArgs:
        return Fault::gone;
    case upnpError::securelyAddressed:
        return Fault::notOurs;
    default:
        return Fault::other;
    }
}

PinholeActions::Outcome PinholeActions::closeId(int uniqueId) {
    Outcome out;
    std::vector<HeldEntry> all;
    if (!record_.load(all, out.recordError))
        return out;
    // The first recorded UPnP pinhole of this gateway with that id is closed through close(),
    // which also drops it from the record.
    for (const HeldEntry& e : all)
        if (e.kind == HeldEntry::Kind::pinhole && e.via == GatewayProtocol::upnp && e.uniqueId == uniqueId &&
            e.gateway == target_.id())
            return close(e);
    if (!target_.firewall) {
        out.upnp.kind = UPnPFailure::noService;
        return out;
    }
    UPnPFirewall firewall(*target_.firewall);
    // An unrecorded pinhole has no known internal client, so the request is sent from this
    // computer's stable global IPv6 address. The record is untouched and entry stays empty even
    // when the delete works.
    if (auto v6 = stableGlobalIPv6())
        reachOverIPv6(firewall, v6->text());
    firewall.deletePinhole(uniqueId, out.upnp);
    return out;
}

} // namespace vel
