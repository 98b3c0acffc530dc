// SPDX-License-Identifier: MIT
#include "cli/Cli.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Text.h"
#include "check/Reachability.h"
#include "keep/SavedMappings.h"
#include "net/RouteTable.h"

#include <algorithm>
#include <ctime>

namespace vel::cli {

namespace {

// Turns held mappings and pinholes into JSON and table rows, maps PCP and NAT-PMP failures to exit
// codes and detail JSON, and runs the commands that work on the chosen port-control gateway:
// external address, list, add, remove and check. Each command reads `portControl_`, so a gateway
// must be chosen before any of them is called, and each builds `PortControlActions` over the held
// record at `heldPath()`. Neither protocol can list mappings, so `list` and `check` work from the
// mappings this computer recorded. `check` combines findings about the gateway with findings for
// each mapping and returns `exitFindings` when any exist.
const char* kindName(PortControlFailure::Kind kind) {
    switch (kind) {
    case PortControlFailure::none:
        return "none";
    case PortControlFailure::result:
        return "result";
    case PortControlFailure::noServer:
        return "noServer";
    case PortControlFailure::timedOut:
        return "timedOut";
    case PortControlFailure::unreachable:
        return "unreachable";
    case PortControlFailure::badAnswer:
        return "badAnswer";
    case PortControlFailure::unsupported:
        return "unsupported";
    }
    return "unknown";
}

// Indexed by `protocol != 0`: 0 is TCP, and any other value is UDP.
const char* const protocolNames[] = {"TCP", "UDP"};

// What is left of a held entry's lifetime, for people.
std::string leftText(const HeldEntry& e) {
    // Zero seconds or fewer left counts as "ended".
    long long left = e.expires - static_cast<long long>(std::time(nullptr));
    return left > 0 ? leaseText(left) + " left" : std::string("ended");
}

} // namespace

// The IP version is worked out by parsing `internalClient`; text that does not parse falls back to
// a default `IpAddress`. An empty external address and a negative `uniqueId` both become JSON
// null.
Json heldJson(const HeldEntry& e) {
    Json j = Json::object();
    j["kind"] = e.kind == HeldEntry::Kind::pinhole ? "pinhole" : "mapping";
    j["ipVersion"] = IpAddress::parse(e.internalClient).value_or(IpAddress()).isV4() ? 4 : 6;
    j["via"] = gatewayProtocolName(e.via);
    j["protocol"] = protocolNames[e.protocol != 0];
    j["externalPort"] = e.externalPort;
    j["externalAddress"] = e.externalAddress.empty() ? Json() : Json(utf8(e.externalAddress));
    j["internalClient"] = utf8(e.internalClient);
    j["internalPort"] = e.internalPort;
    j["remoteHost"] = utf8(e.remoteHost);
    j["description"] = utf8(e.description);
    j["lifetime"] = e.lifetime;
    j["expires"] = e.expires;
    j["uniqueId"] = e.uniqueId >= 0 ? Json(e.uniqueId) : Json();
    j["kept"] = e.keep;
    return j;
}

// Columns are in the order of `heldHeader`. IPv6 clients are bracketed, so `2001:db8::5` and port
// 80 give `[2001:db8::5]:80`.
std::vector<std::string> heldRow(const HeldEntry& e) {
    const bool v6 = !IpAddress::parse(e.internalClient).value_or(IpAddress()).isV4();
    std::string internal = v6 ? "[" + e.internalClient + "]" : e.internalClient;
    return {protocolNames[e.protocol != 0], v6 ? "IPv6" : "IPv4",
            std::to_string(e.externalPort), printable(internal) + ":" + std::to_string(e.internalPort),
            gatewayProtocolName(e.via),     leftText(e),
            e.keep ? "yes" : "no",          printable(e.description)};
}

// Must keep the same column order as `heldRow`.
const std::vector<std::string> heldHeader{"PROTOCOL", "IP", "EXTERNAL", "INTERNAL", "VIA", "LEASE", "KEPT", "DESCRIPTION"};

// `result` failures give `exitRefused` and add the numeric code, with a name and reason taken from
// the PCP or NAT-PMP table depending on `failure.protocol`. `badAnswer` and `unsupported` give
// `exitRefused`, and `noServer` gives `exitNoRouter`. `timedOut`, `unreachable` and `none` stay at
// `exitNetwork`.
int Cli::failPortControl(const std::string& what, const PortControlFailure& failure) {
    Json detail = Json::object();
    detail["kind"] = kindName(failure.kind);
    detail["protocol"] = portControlProtocolName(failure.protocol);
    int code = exitNetwork;
    switch (failure.kind) {
    case PortControlFailure::result:
        detail["code"] = failure.code;
        detail["name"] = failure.protocol == PortControlProtocol::pcp ? pcp::resultName(failure.code)
                                                                      : pcp::natPmpResultName(failure.code);
        detail["reason"] = failure.protocol == PortControlProtocol::pcp ? pcp::resultReason(failure.code)
                                                                        : pcp::natPmpResultReason(failure.code);
        code = exitRefused;
        break;
    case PortControlFailure::badAnswer:
    case PortControlFailure::unsupported:
        code = exitRefused;
        break;
    case PortControlFailure::noServer:
        code = exitNoRouter;
        break;
    default:
        break;
    }
    return fail(code, what + ": " + failure.text(), std::move(detail));
}

// An index of zero or less becomes null; every caller in this file passes 0.
Json Cli::portControlJson(int index, const PortControlGateway& gateway) const {
    Json j = Json::object();
    j["index"] = index > 0 ? Json(index) : Json();
    j["protocol"] = gateway.protocolName();
    j["friendlyName"] = gateway.name();
    j["address"] = gateway.address.text();
    j["externalAddress"] = gateway.externalAddress ? Json(gateway.externalAddress->text()) : Json();
    return j;
}

int Cli::portControlExternal() {
    const PortControlGateway& g = *portControl_;
    // The external address is only known if the gateway reported it when it was found, so nothing
    // is asked here.
    if (!g.externalAddress) {
        PortControlFailure failure;
        failure.kind = PortControlFailure::unsupported;
        failure.protocol = g.protocol;
        failure.detail = "the gateway did not tell its external address (a PCP gateway that does not also "
                         "speak NAT-PMP tells it only in the answer to a mapping)";
        return failPortControl("cannot read the external address", failure);
    }
    Json doc = Json::object();
    doc["router"] = portControlJson(0, g);
    doc["externalAddress"] = g.externalAddress->text();
    return finish(doc, g.externalAddress->text() + "\n");
}

int Cli::portControlList() {
    const PortControlGateway& g = *portControl_;
    PortControlActions actions(g, heldPath());
    std::vector<HeldEntry> held;
    std::string error;
    // Reading the record fails the command with `exitSavedSet` before anything is printed.
    if (!actions.held(held, error))
        return fail(exitSavedSet, error);
    std::vector<std::vector<std::string>> rows{heldHeader};
    Json mappings = Json::array();
    for (const HeldEntry& e : held) {
        rows.push_back(heldRow(e));
        mappings.push_back(heldJson(e));
    }
    std::string text = g.name() + (g.externalAddress ? ", external address " + g.externalAddress->text() : "") + "\n";
    text += std::string("note: ") + g.protocolName() +
            " gateways keep no listing: these are the mappings and pinholes this computer made there\n";
    text += held.empty() ? "no port mappings\n" : table(rows);
    Json doc = Json::object();
    doc["router"] = portControlJson(0, g);
    doc["listing"] = "this computer's own"; // the protocols cannot list what others made
    doc["mappings"] = std::move(mappings);
    return finish(doc, text);
}

int Cli::portControlAdd(int protocol, int externalPort, int internalPort) {
    const Options& o = *options_;
    const PortControlGateway& g = *portControl_;
    // These options have no counterpart in PCP or NAT-PMP requests, so they are refused before
    // anything is sent.
    if (o.remoteHost || o.disabled)
        return usageError(std::string("--remote-host and --disabled cannot be done over ") + g.protocolName());
    // A lease of 0 is refused because these mappings always end; a missing lease falls back to
    // `defaultLifetime`.
    if (o.lease && *o.lease == 0)
        return usageError(std::string(g.protocolName()) +
                          " mappings always end: give a lease of 1 s or more (default 2 h; the keeper renews kept ones)");
    PortControlActions::AddRequest request;
    request.protocol = protocol;
    request.externalPort = externalPort;
    request.internalPort = internalPort;
    request.lifetime = static_cast<std::uint32_t>(o.lease.value_or(PortControlActions::defaultLifetime));
    // Without `--host`, `internalAddress` is left unset for `PortControlActions` to fill in.
    if (o.host)
        request.internalAddress = IpAddress::parse(*o.host);
    request.preferFailure = o.preferFailure;
    request.anyPort = o.anyPort;
    request.description = o.description.value_or("velmora-cli");
    request.keep = o.keep;
    PortControlActions actions(g, heldPath());
    PortControlActions::Outcome out;
    {
        Progress progress(io_.err, io_.errIsTerminal, "Adding the mapping on " + g.name());
        out = actions.add(request);
    }
    // A record error is checked first because, as the message says, the mapping was then not
    // added.
    if (!out.recordError.empty())
        return fail(exitSavedSet, "the mapping is not added: the record of what this computer holds cannot be used: " +
                                      out.recordError);
    if (out.failure)
        return failPortControl("cannot add the mapping", out.failure);
    const HeldEntry& e = *out.entry;
    Json doc = Json::object();
    doc["router"] = portControlJson(0, g);
    doc["mapping"] = heldJson(e);
    std::string text = std::string("added ") + protocolNames[e.protocol != 0] + " " + std::to_string(e.externalPort) +
                       " -> " + e.internalClient + ":" + std::to_string(e.internalPort) + ", lease " +
                       leaseText(e.lifetime) + ", on " + g.name();
    if (!e.externalAddress.empty())
        text += " (reachable at " + e.externalAddress + ":" + std::to_string(e.externalPort) + ")";
    text += "\n";
    // The gateway may assign a different port, for example 40123 when 8080 was asked for; the
    // output shows the port it gave.
    if (e.externalPort != externalPort)
        text += "note: the gateway gave external port " + std::to_string(e.externalPort) + " instead of " +
                std::to_string(externalPort) + "\n";
    if (e.keep)
        text += "note: kept: 'velmora-cli keep' renews it before its lease ends\n";
    else
        text += "note: the gateway drops it when the lease ends unless it is renewed (add --keep)\n";
    return finish(doc, text);
}

int Cli::portControlRemove(int protocol, int externalPort) {
    const PortControlGateway& g = *portControl_;
    PortControlActions actions(g, heldPath());
    PortControlActions::Outcome out = actions.remove(HeldEntry::Kind::mapping, protocol, externalPort);
    // A gateway failure is checked first. With no failure but no entry, the record blocked the
    // removal; with an entry and a record error, the mapping is gone but the record could not be
    // updated, which is only a warning.
    if (out.failure)
        return failPortControl("cannot delete the mapping", out.failure);
    if (!out.entry)
        return fail(exitSavedSet, "cannot delete the mapping: " + out.recordError);
    if (!out.recordError.empty())
        warn("the mapping is deleted, but the record still names it: " + out.recordError);
    Json deleted = Json::object();
    deleted["protocol"] = protocolNames[protocol != 0];
    deleted["externalPort"] = externalPort;
    Json doc = Json::object();
    doc["router"] = portControlJson(0, g);
    doc["deleted"] = std::move(deleted);
    return finish(doc, std::string("deleted ") + protocolNames[protocol != 0] + " " + std::to_string(externalPort) +
                           " on " + g.name() + "\n");
}

int Cli::portControlCheck() {
    const PortControlGateway& g = *portControl_;
    PortControlActions actions(g, heldPath());
    std::vector<HeldEntry> held;
    std::string error;
    if (!actions.held(held, error))
        return fail(exitSavedSet, error);
    std::vector<Finding> routerFindings;
    PortControlFailure failure;
    std::optional<bool> nat;
    {
        Progress progress(io_.err, io_.errIsTerminal, "Checking " + g.name());
        // Findings about the gateway itself are only possible when its external address is known.
        if (g.externalAddress)
            routerFindings = Reachability::routerFindings(g.externalAddress->text());
        // `nullopt` means the question could not be answered, and `failure` then explains why in
        // the output.
        nat = behindAnotherNat(actions.control(), failure);
    }
    if (nat && *nat)
        routerFindings.push_back({Finding::anotherNat, {}});
    // The local address on the route to the gateway; with none, a default `IpAddress` is used.
    const std::string localIP = localAddressTowards(g.address).value_or(IpAddress()).text();
    LocalView view = LocalView::read();
    bool found = !routerFindings.empty();
    Json router = portControlJson(0, g);
    router["anotherNat"] = nat ? Json(*nat) : Json();
    router["findings"] = findingsJson(routerFindings);
    std::string out = g.name() + "\n";
    out += "gateway: external address " + (g.externalAddress ? g.externalAddress->text() : std::string("unknown")) +
           ", another NAT in between: " + (nat ? (*nat ? "yes" : "no") : "unknown (" + failure.text() + ")") + "\n";
    out += findingNotes(routerFindings);
    Json list = Json::array();
    for (const HeldEntry& e : held) {
        if (e.kind != HeldEntry::Kind::mapping)
            continue;
        // Each held mapping is wrapped as a UPnP mapping record so the same reachability checks
        // apply to it. The remaining lease is clamped at 0, so an entry that expired 100 s ago
        // gets 0 instead of -100.
        UPnPRouter::PortMapInfo m(e.description.c_str(), "", e.externalPort, e.internalClient.c_str(), e.internalPort,
                                  e.protocol, static_cast<int>(std::max(0LL, e.expires - static_cast<long long>(std::time(nullptr)))),
                                  true);
        std::vector<Finding> findings = Reachability::mappingFindings(m, localIP, view);
        // An expired entry also gets `notKept`, since the gateway is no longer holding it.
        if (e.expires <= static_cast<long long>(std::time(nullptr)))
            findings.push_back({Finding::notKept, {}});
        found = found || !findings.empty();
        Json j = heldJson(e);
        j["findings"] = findingsJson(findings);
        list.push_back(std::move(j));
        out += std::string(protocolNames[e.protocol != 0]) + " " + std::to_string(e.externalPort) + " -> " +
               e.internalClient + ":" + std::to_string(e.internalPort) + (findings.empty() ? ": nothing found\n" : "\n");
        out += findingNotes(findings);
    }
    if (list.empty())
        out += "this computer holds no mappings there\n";
    out += std::string(Reachability::scopeNote()) + "\n";
    Json doc = Json::object();
    doc["router"] = std::move(router);
    doc["mappings"] = std::move(list);
    doc["found"] = found;
    doc["note"] = Reachability::scopeNote();
    int code = finish(doc, out);
    // A failure to write the output wins; otherwise any finding, about the gateway or any mapping,
    // gives `exitFindings`.
    return code != exitSuccess ? code : found ? exitFindings : exitSuccess;
}

} // namespace vel::cli
