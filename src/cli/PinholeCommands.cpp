// SPDX-License-Identifier: MIT
#include "base/Exceptions.h"
#include "cli/Cli.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Text.h"
#include "keep/KnownRouter.h"
#include "keep/PinholeActions.h"
#include "keep/SavedMappings.h"
#include "net/RouteTable.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPFirewall.h"
#include "upnp/UPnPService.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <future>

namespace vel::cli {

namespace {

// Runs the `pinhole` subcommands (list, add, delete, check) for IPv6 firewall pinholes and returns
// a process exit code. Each call loads the local record of held entries first, and `list` answers
// from that record alone. The other subcommands find the held pinhole the arguments name, then
// choose one gateway: the gateway that holds it, `--gateway`, `--url`/`--router`, or else a UPnP
// search run alongside a PCP probe of the IPv6 default gateway. That gateway goes into a
// `PinholeTarget`, which `PinholeActions` uses to open or close the pinhole; `check` instead asks
// a UPnP firewall service directly, or renews the pinhole over PCP.
const char* const protocolNames[] = {"TCP", "UDP"};

// Wall-clock seconds, subtracted from `HeldEntry::expires` to get what is left of a lease; a
// result of zero or less means the lease has ended.
long long now() { return static_cast<long long>(std::time(nullptr)); }

// The gateway a pinhole goes through, owned here: a UPnP one with an IPv6 firewall service, or a
// PCP one.
struct PinholeGateway {
    // When a target is built, at most one of the two is set: the search path resets `pcp` once it
    // takes a UPnP router, and every other path sets only one of them.
    std::unique_ptr<UPnPRouter> router; // UPnP; null for PCP
    std::optional<PortControlGateway> pcp;
};

// Any nonzero protocol counts as UDP. For example, protocol 1, client `2001:db8::5` and internal
// port 8080 give "UDP [2001:db8::5]:8080".
std::string pinholeText(const HeldEntry& e) {
    return std::string(protocolNames[e.protocol != 0]) + " [" + e.internalClient + "]:" + std::to_string(e.internalPort);
}

} // namespace

// `args.front()` is the subcommand. Three arguments mean PROTOCOL and PORT; any other count means
// an ID. If the record cannot be loaded, every subcommand fails with `exitSavedSet` before any
// gateway is contacted.
int Cli::pinhole() {
    const Options& o = *options_;
    const std::string& sub = o.args.front();
    HeldRecord record(heldPath());
    std::vector<HeldEntry> all;
    std::string error;
    if (!record.load(all, error))
        return fail(exitSavedSet, "the record of what this computer holds cannot be read: " + error);

    if (sub == "list") {
        std::vector<std::vector<std::string>> rows{{"ID", "PROTOCOL", "PORT", "INTERNAL", "REMOTE HOST", "VIA", "LEASE", "GATEWAY"}};
        Json list = Json::array();
        for (const HeldEntry& e : all) {
            // The record also holds port mappings, so only pinhole entries are listed.
            if (e.kind != HeldEntry::Kind::pinhole)
                continue;
            Json j = heldJson(e);
            j["gateway"] = utf8(e.gateway);
            list.push_back(std::move(j));
            // An expired entry gives a negative `left` and is shown as "ended", not as a negative
            // lease.
            long long left = e.expires - now();
            rows.push_back(
                {e.uniqueId >= 0 ? std::to_string(e.uniqueId) : "-", protocolNames[e.protocol != 0],
                 std::to_string(e.internalPort), "[" + printable(e.internalClient) + "]",
                 e.remoteHost.empty() ? "any" : printable(e.remoteHost), gatewayProtocolName(e.via),
                 left > 0 ? leaseText(left) + " left" : "ended", printable(e.gateway)});
        }
        Json doc = Json::object();
        doc["pinholes"] = std::move(list);
        std::string text = "note: gateways cannot list pinholes: these are the IPv6 pinholes this computer opened\n";
        // A table holding only the header row means the record has no pinholes.
        text += rows.size() == 1 ? "no pinholes\n" : table(rows);
        return finish(doc, text);
    }

    // The held pinhole the arguments name, if any.
    const HeldEntry* held = nullptr;
    // `byId` stays -1 for the PROTOCOL PORT form, and later code uses this to tell the two forms
    // apart.
    int protocol = 0, port = 0, byId = -1;
    if (o.args.size() == 3) {
        // The parsed values are dereferenced without a check, so the arguments must already parse
        // when this runs.
        protocol = *parseProtocol(o.args[1]);
        port = *parsePort(o.args[2]);
        // Entries are matched on external port. If several entries match, the last one in the
        // record is used.
        for (const HeldEntry& e : all)
            if (e.kind == HeldEntry::Kind::pinhole && e.protocol == protocol && e.externalPort == port)
                held = &e;
    } else {
        byId = *parseNumber(o.args[1], 0, 65535);
        for (const HeldEntry& e : all)
            if (e.kind == HeldEntry::Kind::pinhole && e.uniqueId == byId)
                held = &e;
    }
    // `check` always needs a held entry, and so does `delete` by PROTOCOL PORT. `delete` by ID may
    // continue without one, and so may `add`.
    if ((sub == "check" || (sub == "delete" && byId < 0)) && !held)
        return fail(exitRefused, "this computer opened no " + std::string(protocolNames[protocol != 0]) + " pinhole for port " +
                                     std::to_string(port) + " (see 'velmora-cli pinhole list')");

    // Which gateway: the one that holds the pinhole; --gateway, --url or --router; else a search
    // for a UPnP gateway with an IPv6 firewall, beside a probe of the IPv6 default gateway.
    PinholeGateway gw;
    // Sets `gw.pcp` and records any failure in `portControlFailure_`. A gateway that answers only
    // NAT-PMP is dropped and reported as unsupported, so the lambda returns true only when a PCP
    // gateway remains.
    auto pcpAt = [&](const IpAddress& address) {
        gw.pcp = findPortControlGateway(address, portControlFailure_);
        if (gw.pcp && gw.pcp->protocol != PortControlProtocol::pcp) {
            portControlFailure_.kind = PortControlFailure::unsupported;
            portControlFailure_.protocol = gw.pcp->protocol;
            portControlFailure_.detail = "NAT-PMP cannot open IPv6 pinholes";
            gw.pcp.reset();
        }
        return gw.pcp.has_value();
    };
    // A pinhole held over UPnP is looked up again from the saved gateway name and location, so it
    // is deleted or checked on the gateway that holds it.
    if (held && held->via == GatewayProtocol::upnp) {
        SavedRouter known{held->gateway, "", held->location};
        FoundRouter found = findKnownRouter(known, o.searchSeconds, SearchOptions());
        if (!found.router)
            return fail(exitNoRouter, "the gateway that holds the pinhole is not found: " + found.why);
        gw.router = std::move(found.router);
    } else if (held) {
        // A pinhole held over PCP must be reached at the address saved for its gateway; an address
        // that cannot be worked out fails the same way as a gateway that does not answer.
        auto address = portControlAddressOf(held->gateway);
        if (!address || !pcpAt(*address))
            return failPortControl("the gateway that holds the pinhole does not answer", portControlFailure_);
    } else if (o.gateway) {
        if (!pcpAt(*IpAddress::parse(*o.gateway)))
            return failPortControl("no PCP gateway at " + *o.gateway, portControlFailure_);
    } else if (o.url || o.router) {
        // `chooseRouter` sets either `portControl_` with `usePortControl_`, or `router_`.
        int code = chooseRouter();
        if (code != exitSuccess)
            return code;
        if (usePortControl_) {
            // Pinholes are IPv6, so a chosen IPv4 PCP gateway is replaced by the IPv6 default
            // gateway when one exists; with no IPv6 default gateway the IPv4 address is tried as
            // it is.
            auto v6 = defaultGateway(AF_INET6);
            if (!pcpAt(portControl_->address.isV4() && v6 ? *v6 : portControl_->address))
                return failPortControl("cannot open a pinhole through " + portControl_->name(), portControlFailure_);
        } else {
            // Moves ownership of the chosen router out of `routers_` so that `gw` keeps it.
            // `router_` is cleared so it does not point at the moved object. The dereference of
            // `it` assumes `router_` is among `routers_`.
            auto it = std::find_if(routers_.begin(), routers_.end(), [&](const auto& r) { return r.get() == router_; });
            gw.router = std::move(*it);
            routers_.erase(it);
            router_ = nullptr;
        }
    } else {
        // The PCP probe runs on its own thread while the UPnP search runs here. Until
        // `probe.get()`, this thread does not touch `gw.pcp` or `portControlFailure_`, which the
        // probe writes. A link-local default gateway is refused before any probe is sent.
        auto probe = std::async(std::launch::async, [this, &pcpAt] {
            auto v6 = defaultGateway(AF_INET6);
            if (!v6 || v6->isLinkLocal()) {
                portControlFailure_ = PortControlFailure();
                portControlFailure_.kind = PortControlFailure::unreachable;
                portControlFailure_.detail = "there is no IPv6 default route through a global gateway address";
                return false;
            }
            return pcpAt(*v6);
        });
        Array<UPnPRouter*> found;
        try {
            Progress progress(io_.err, io_.errIsTerminal, "Searching for gateways");
            vel::findRouters(found, o.searchSeconds, SearchOptions());
        } catch (SocketException& e) {
            // The probe captures `pcpAt`, and through it `gw`, by reference, so the probe must
            // finish before this function returns.
            probe.wait();
            // `found` holds raw pointers this code owns: they are deleted here on failure and
            // otherwise wrapped in `unique_ptr`.
            for (UPnPRouter* r : found)
                delete r;
            return fail(exitNetwork, std::string("the search failed: ") + std::strerror(e.code()));
        }
        std::vector<std::unique_ptr<UPnPRouter>> routers;
        for (UPnPRouter* r : found)
            routers.emplace_back(r);
        // `get` waits for the probe, so its writes to `gw.pcp` and `portControlFailure_` are
        // visible from here on.
        const bool havePcp = probe.get();
        // The first UPnP router that has an IPv6 firewall service is taken. The other routers are
        // destroyed when `routers` goes out of scope.
        for (auto& r : routers)
            if (!gw.router && UPnPFirewall::findService(*r->device()))
                gw.router = std::move(r);
        // If both answer, UPnP is preferred and the PCP gateway found by the probe is dropped.
        if (gw.router)
            gw.pcp.reset();
        else if (!havePcp)
            return fail(exitNoRouter, "no gateway offers IPv6 pinholes: " + std::to_string(routers.size()) +
                                          " UPnP gateways answered without an IPv6 firewall service, and at the "
                                          "IPv6 default gateway " + portControlFailure_.text());
    }
    PinholeTarget target;
    target.router = gw.router.get();
    target.portControl = gw.pcp;
    if (gw.router) {
        // Routers taken from the held entry or from `chooseRouter` have not been checked for the
        // service yet, so the lookup is repeated here for every path.
        target.firewall = UPnPFirewall::findService(*gw.router->device());
        if (!target.firewall)
            return fail(exitNoRouter, "the gateway \"" + str(gw.router->friendlyName()) + "\" at " +
                                          str(gw.router->device()->location) +
                                          " offers no IPv6 firewall service (WANIPv6FirewallControl)");
    }

    PinholeActions actions(target, heldPath());

    if (sub == "add") {
        // With no `--address`, the pinhole is opened for this computer's stable global IPv6
        // address.
        std::optional<IpAddress> internal = o.address ? IpAddress::parse(*o.address) : stableGlobalIPv6();
        if (!internal)
            return fail(exitNetwork, "this computer has no stable global IPv6 address (give --address)");
        PinholeActions::Request request;
        request.protocol = protocol;
        request.port = port;
        request.internalAddress = *internal;
        request.remoteHost = o.remoteHost.value_or("");
        request.lease = static_cast<std::uint32_t>(o.lease.value_or(PinholeActions::defaultLease));
        request.keep = o.keep;
        // Filtering by remote host is only sent over UPnP, so a PCP target refuses it before
        // anything is sent.
        if (!gw.router && !request.remoteHost.empty())
            return usageError("--remote-host cannot be done over PCP");
        PinholeActions::Outcome out = actions.open(request);
        // A record error is checked first because, as the message says, the pinhole was then not
        // opened at all.
        if (!out.recordError.empty())
            return fail(exitSavedSet, "the pinhole is not opened: the record cannot be used: " + out.recordError);
        if (out.upnp)
            return failAction("cannot open the pinhole", out.upnp);
        if (out.portControl)
            return failPortControl("cannot open the pinhole", out.portControl);
        const HeldEntry& e = *out.entry;
        Json doc = Json::object();
        doc["gateway"] = utf8(target.name());
        doc["pinhole"] = heldJson(e);
        return finish(doc, "opened " + pinholeText(e) + (e.remoteHost.empty() ? "" : " from " + e.remoteHost) +
                               " for " + leaseText(e.lifetime) + " on " + printable(target.name()) +
                               (e.uniqueId >= 0 ? ", ID " + std::to_string(e.uniqueId) : std::string()) +
                               (e.keep ? ", kept" : "") + "\n");
    }

    if (sub == "delete") {
        std::string what = held ? pinholeText(*held) : "pinhole " + std::to_string(byId);
        // Only UPnP pinholes have IDs, so an unheld ID cannot be deleted through a PCP gateway.
        if (!held && !gw.router)
            return fail(exitRefused, "a pinhole opened over PCP is deleted by PROTOCOL and PORT");
        PinholeActions::Outcome out = held ? actions.close(*held) : actions.closeId(byId);
        if (out.upnp)
            return failAction("cannot delete the pinhole", out.upnp);
        if (out.portControl)
            return failPortControl("cannot delete the pinhole", out.portControl);
        // The gateway has already removed the pinhole, so a stale record only raises a warning and
        // the command still succeeds.
        if (!out.recordError.empty())
            warn("the pinhole is deleted, but the record still names it: " + out.recordError);
        Json doc = Json::object();
        doc["gateway"] = utf8(target.name());
        // A pinhole deleted by ID without a held entry can only be reported by its ID.
        doc["deleted"] = held ? heldJson(*held) : Json::object({{"uniqueId", byId}});
        return finish(doc, "deleted " + what + " on " + printable(target.name()) + "\n");
    }

    // check
    Json doc = Json::object();
    doc["gateway"] = utf8(target.name());
    // `held` cannot be null here: the earlier check returns for `check` when no entry matches.
    doc["pinhole"] = heldJson(*held);
    std::string text = pinholeText(*held) + " on " + printable(target.name()) + "\n";
    const long long left = held->expires - now();
    text += left > 0 ? "lease: " + leaseText(left) + " left\n" : "lease: ended\n";
    if (!gw.router) {
        // PCP tells nothing of traffic: renewing it shows whether the gateway still holds it.
        PortControlActions actions(*gw.pcp, heldPath());
        PortControlActions::Outcome out = actions.renew(*held);
        if (out.failure)
            return failPortControl("the gateway no longer holds the pinhole", out.failure);
        doc["held"] = true;
        return finish(doc, text + "the gateway holds it (renewed for " + leaseText(out.entry->lifetime) + ")\n");
    }
    UPnPFirewall firewall(*target.firewall);
    PinholeActions::reachOverIPv6(firewall, held->internalClient);
    UPnPFailure failure;
    // A `nullopt` result means the question failed and `failure` holds the reason.
    std::optional<bool> working = firewall.checkPinholeWorking(static_cast<int>(held->uniqueId), failure);
    int code = exitSuccess;
    if (working) {
        doc["working"] = *working;
        text += *working ? "packets pass it\n" : "no packet has passed it yet\n";
        code = *working ? exitSuccess : exitFindings;
    } else if (failure.kind == UPnPFailure::fault && failure.code == upnpError::pinholeNotWorking) {
        doc["working"] = false;
        text += "no packet has passed it yet (the gateway says NoTrafficReceived)\n";
        code = exitFindings;
    } else if (failure.kind == UPnPFailure::fault && (failure.code == upnpError::noSuchEntryFirewall || failure.code == upnpError::invalidArgs)) {
        return failAction("the gateway no longer holds the pinhole", failure);
    } else {
        // When the state cannot be determined, `working` is null and the exit code stays
        // `exitSuccess`.
        doc["working"] = Json();
        text += "whether packets pass is unknown: " + str(failure.text()) + "\n";
    }
    // The packet count is optional. If reading it fails, `failure` is overwritten and otherwise
    // ignored.
    if (auto packets = firewall.getPinholePackets(static_cast<int>(held->uniqueId), failure)) {
        doc["packets"] = *packets;
        text += "packets through it: " + std::to_string(*packets) + "\n";
    }
    int written = finish(doc, text);
    // A failure to write the output takes precedence over the findings code.
    return written != exitSuccess ? written : code;
}

} // namespace vel::cli
