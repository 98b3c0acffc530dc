// SPDX-License-Identifier: MIT
#include "check/Reachability.h"

#include "base/StdString.h"
#include "check/AddressClass.h"
#include "upnp/UPnPFailure.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <strings.h>

namespace vel {

namespace {

// The one scope note scopeNote() returns.
const char* const texts[] = {
    "These checks look at the router's own answers and at this computer and its local network; "
    "whether a port can be reached from the internet cannot be seen from inside.",
};

// Strips spaces, tabs, CR and LF at both ends; an all-blank string gives "".
std::string trimmed(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A gateway's text as it may stand in a sentence: short, printable ASCII, no markup (the window
// shows sentences in labels that would read markup).
std::string shown(const std::string& text) {
    // Keeps at most 64 characters. Each byte outside printable ASCII, and each '<', '>' or '&',
    // becomes '?', so every byte of non-ASCII text shows as one '?'. A cut is marked with "...": a
    // 70-character answer becomes its first 64 characters plus "...".
    constexpr std::size_t longest = 64;
    std::string out;
    for (char c : text.substr(0, longest)) {
        bool plain = c >= 0x20 && c < 0x7f && c != '<' && c != '>' && c != '&';
        out += plain ? c : '?';
    }
    return text.size() > longest ? out + "..." : out;
}

// Drops a finding equal in kind and arguments to one already listed, so an address the gateway
// repeats yields one finding.
void addOnce(std::vector<Finding>& list, Finding f) {
    auto same = [&f](const Finding& g) { return g.kind == f.kind && g.args == f.args; };
    if (std::none_of(list.begin(), list.end(), same))
        list.push_back(std::move(f));
}

// Maps one trimmed address to the router finding of its class, or none for a global address. Only
// unreadable text passes through shown(); the other classes parsed as dotted IPv4 and hold only
// digits and dots.
std::optional<Finding> addressFinding(const std::string& address) {
    if (address.empty())
        return Finding{Finding::noExternalAddress, {}};
    switch (classifyIPv4(address.c_str())) {
    case AddressClass::global:
        return std::nullopt;
    case AddressClass::unspecified:
        return Finding{Finding::noExternalAddress, {}};
    case AddressClass::privateUse:
        return Finding{Finding::privateAddress, {address}};
    case AddressClass::shared:
        return Finding{Finding::sharedAddress, {address}};
    case AddressClass::loopback:
        return Finding{Finding::loopbackAddress, {address}};
    case AddressClass::linkLocal:
        return Finding{Finding::linkLocalAddress, {address}};
    case AddressClass::reserved:
        return Finding{Finding::reservedAddress, {address}};
    case AddressClass::invalid:
        break;
    }
    return Finding{Finding::unreadableAddress, {shown(address)}};
}

// Compares numerically when both parse as IPv4, so surrounding spaces do not matter. Otherwise it
// compares the trimmed texts, so two identical non-address texts count as the same.
bool sameAddress(const std::string& a, const std::string& b) {
    auto x = parseIPv4(a.c_str());
    auto y = parseIPv4(b.c_str());
    return x && y ? *x == *y : trimmed(a) == trimmed(b);
}

} // namespace

// Reads the three sources independently, so one failure does not stop the others. Each flag lets
// mappingFindings skip the checks that need that source.
LocalView LocalView::read() {
    LocalView view;
    view.networkRead = view.network.read();
    view.socketsRead = view.sockets.read();
    view.neighboursRead = view.neighbours.read();
    return view;
}

std::vector<Finding> Reachability::routerFindings(const std::string& externalAddresses) {
    std::vector<Finding> list;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = externalAddresses.find(',', start);
        // With no comma left, comma is npos and substr takes the rest of the string.
        std::string one = trimmed(externalAddresses.substr(start, comma - start));
        if (auto f = addressFinding(one))
            addOnce(list, std::move(*f));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return list;
}

bool Reachability::hasExternalAddress(const std::string& externalAddresses) {
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = externalAddresses.find(',', start);
        std::string one = trimmed(externalAddresses.substr(start, comma - start));
        if (!one.empty() && classifyIPv4(one.c_str()) != AddressClass::unspecified)
            return true;
        if (comma == std::string::npos)
            return false;
        start = comma + 1;
    }
}

// Compares case-insensitively. Any other status, an empty one included, gives notConnected with
// the shown text.
std::vector<Finding> Reachability::statusFindings(const UPnPRouter::StatusInfo& status) {
    std::string text = trimmed(str(status.connectionStatus));
    // "Up" is what some gateways answer for Connected.
    if (strcasecmp(text.c_str(), "Connected") == 0 || strcasecmp(text.c_str(), "Up") == 0)
        return {};
    return {Finding{Finding::notConnected, {shown(text)}}};
}

// A fault is the gateway answering with a refusal, so it still counts as an answer; every other
// failure kind does not.
bool Reachability::answered(const UPnPFailure& failure) {
    return !failure || failure.kind == UPnPFailure::fault;
}

// Checks the router, status included, only when the gateway answered the action whose failure is
// passed in.
std::vector<Finding> Reachability::checkAnsweredRouter(UPnPRouter& router, const UPnPFailure& failure) {
    if (!answered(failure))
        return {};
    return checkRouter(router, true);
}

// statusText is cleared first and filled only when the status was asked for and received.
std::vector<Finding> Reachability::checkRouter(UPnPRouter& router, bool askStatus, std::string* statusText) {
    std::vector<Finding> list;
    std::string external = str(router.getExternalIPAddress());
    // An empty address because nobody answered says nothing about the connection.
    if (!external.empty() || !router.lastFailure())
        list = routerFindings(external);
    UPnPRouter::StatusInfo status;
    if (statusText)
        statusText->clear();
    if (askStatus && router.getStatusInfo(status)) {
        if (statusText)
            *statusText = shown(trimmed(str(status.connectionStatus)));
        std::vector<Finding> more = statusFindings(status);
        if (!more.empty()) {
            // Not connected says more than the missing address it explains.
            std::erase_if(list, [](const Finding& f) { return f.kind == Finding::noExternalAddress; });
            // The status findings go first in the list.
            list.insert(list.begin(), more.begin(), more.end());
        }
    }
    return list;
}

// The checks that need no local data come first. The local checks then stop at the first source
// that could not be read or the first question that settles the mapping.
std::vector<Finding> Reachability::mappingFindings(const UPnPRouter::PortMapInfo& mapping,
                                                   const std::string& localIP, const LocalView& view) {
    std::vector<Finding> list;
    if (!mapping.enabled)
        list.push_back({Finding::disabled, {}});
    // A lease of zero is never reported.
    if (mapping.leaseDuration > 0 && mapping.leaseDuration <= leaseEndingSeconds)
        list.push_back({Finding::leaseEnding, {std::to_string(mapping.leaseDuration)}});
    std::string remote = trimmed(str(mapping.remoteHost));
    if (!remote.empty())
        list.push_back({Finding::oneRemoteHost, {shown(remote)}});

    std::string host = trimmed(str(mapping.internalClient));
    auto address = parseIPv4(host.c_str());
    if (!address || !view.networkRead)
        return list;
    // Protocol 0 is TCP, any other value UDP.
    const char* protocol = mapping.protocol == 0 ? "TCP" : "UDP";
    // When the mapping leads to this computer, the socket table decides. A socket on that address
    // or on all addresses adds nothing; otherwise the finding is nothingListening or
    // otherAddressOnly.
    if (view.network.isOwn(*address)) {
        if (!view.socketsRead)
            return list;
        LocalSockets::Match match = view.sockets.find(mapping.protocol, mapping.internalPort, *address);
        if (match.open)
            return list;
        std::string port = std::to_string(mapping.internalPort);
        if (match.elsewhere.empty()) {
            list.push_back({Finding::nothingListening, {protocol, port}});
        } else {
            std::string where;
            for (const std::string& a : match.elsewhere)
                where += (where.empty() ? "" : ", ") + a;
            list.push_back({Finding::otherAddressOnly, {protocol, port, where, host}});
        }
        return list;
    }
    // The network this computer shares with the router: the one of its address towards it. A
    // router reached over loopback runs on this computer, and its LAN is not known here.
    auto local = parseIPv4(localIP.c_str());
    const LocalNetwork::Address* lan = local ? view.network.own(*local) : nullptr;
    if (!lan || classifyIPv4(*local) == AddressClass::loopback)
        return list;
    if (!lan->contains(*address)) {
        list.push_back({Finding::outsideSubnet, {host, lan->subnetText()}});
        return list;
    }
    if (!view.neighboursRead)
        return list;
    // A host seen answering, or an entry of state other, adds nothing.
    const NeighbourTable::State* state = view.neighbours.find(*address);
    if (!state)
        list.push_back({Finding::hostNotSeen, {host}});
    else if (*state == NeighbourTable::State::failed)
        list.push_back({Finding::hostNotAnswering, {host}});
    return list;
}

namespace {

// External port, protocol and remote host pick out the entry; the internal side is what checkAdded
// compares.
bool sameKey(const UPnPRouter::PortMapInfo& a, const UPnPRouter::PortMapInfo& b) {
    return a.externalPort == b.externalPort && a.protocol == b.protocol && a.remoteHost == b.remoteHost;
}

} // namespace

// Compares what the gateway holds under the asked key with what was asked. It reuses the last
// add's read-back when that was for the same key.
std::vector<Finding> Reachability::checkAdded(UPnPRouter& router, const UPnPRouter::PortMapInfo& asked,
                                              bool* verified) {
    UPnPRouter::PortMapInfo held;
    UPnPFailure failure;
    bool found;
    const UPnPRouter::AddReport& last = router.lastAdd();
    if (last.readBack && sameKey(last.held, asked)) {
        // The add read it back already: one question less for the gateway.
        found = last.listed;
        held = last.held;
        failure = last.readBackFailure;
    } else {
        found = router.getSpecificPortMapEntry(asked, held, &failure);
    }
    if (verified)
        *verified = found || holdsNoSuchEntry(failure);
    if (!found) {
        if (holdsNoSuchEntry(failure))
            return {Finding{Finding::notKept, {}}};
        // Any other failure leaves it unknown, so there is no finding.
        return {};
    }
    std::vector<Finding> list;
    std::string askedHost = trimmed(str(asked.internalClient));
    std::string heldHost = trimmed(str(held.internalClient));
    if (!sameAddress(askedHost, heldHost))
        list.push_back({Finding::hostRewritten, {shown(askedHost), shown(heldHost)}});
    if (held.internalPort != asked.internalPort)
        list.push_back({Finding::portRewritten,
                        {std::to_string(asked.internalPort), std::to_string(held.internalPort)}});
    // Reported only when the add asked for an enabled mapping.
    if (asked.enabled && !held.enabled)
        list.push_back({Finding::keptDisabled, {}});
    return list;
}

const char* Reachability::scopeNote() {
    return texts[0];
}

} // namespace vel
