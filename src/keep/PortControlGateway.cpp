// SPDX-License-Identifier: MIT
#include "keep/PortControlGateway.h"

#include "net/RouteTable.h"

#include <ctime>

namespace vel {

namespace {

constexpr const char* idPrefix = "pcp:";

std::uint8_t ipProtocolOf(int protocol) { return protocol != 0 ? pcp::ipUdp : pcp::ipTcp; }

long long nowSeconds() { return static_cast<long long>(std::time(nullptr)); }

} // namespace

// The held record's gateway id is "pcp:" followed by the address text, whichever protocol the
// gateway speaks.
std::string PortControlGateway::id() const { return idPrefix + address.text(); }

std::string PortControlGateway::name() const { return std::string(protocolName()) + " gateway " + address.text(); }

std::optional<IpAddress> portControlAddressOf(const std::string& id) {
    // rfind at position 0 tests only the prefix. A UDN or any other id gives no address, and so
    // does an address after the prefix that does not parse.
    if (id.rfind(idPrefix, 0) != 0)
        return std::nullopt;
    return IpAddress::parse(id.substr(std::char_traits<char>::length(idPrefix)));
}

// Attempts are counted so that their waits fit in ms. With a first wait w, each further attempt
// waits twice the last: one attempt needs w, two need 3w, three need 7w. So ms = 7w gives three
// attempts and 6w gives two. There is at least one attempt even when ms < w, and never more than
// the default Options allow.
PortControl::Options optionsWithin(int ms) {
    PortControl::Options options;
    int total = options.firstWaitMs;
    options.attempts = 1;
    while (options.attempts < PortControl::Options().attempts && total + (options.firstWaitMs << options.attempts) <= ms) {
        total += options.firstWaitMs << options.attempts;
        ++options.attempts;
    }
    return options;
}

std::optional<PortControlGateway> findPortControlGateway(const std::optional<IpAddress>& address,
                                                         PortControlFailure& failure,
                                                         const PortControl::Options& options) {
    std::vector<IpAddress> candidates;
    // A given address is the only one asked. Otherwise the IPv4 default gateway is tried before a
    // global IPv6 one.
    if (address) {
        candidates.push_back(*address);
    } else {
        if (auto v4 = defaultGateway(AF_INET))
            candidates.push_back(*v4);
        // An IPv6 next hop is link-local as a rule, which this socket layer cannot scope; a
        // global one is asked.
        if (auto v6 = defaultGateway(AF_INET6); v6 && !v6->isLinkLocal())
            candidates.push_back(*v6);
    }
    failure = PortControlFailure();
    if (candidates.empty()) {
        failure.kind = PortControlFailure::unreachable;
        failure.detail = "there is no default route";
        return std::nullopt;
    }
    // Candidates are probed in order, and the first that answers is returned with what its probe
    // learned. When none answers, failure holds the last candidate's failure.
    for (const IpAddress& candidate : candidates) {
        PortControl control(candidate, options);
        if (auto probe = control.probe(failure)) {
            PortControlGateway gateway;
            gateway.address = candidate;
            gateway.protocol = probe->protocol;
            gateway.externalAddress = probe->externalAddress;
            gateway.epoch = probe->epoch;
            return gateway;
        }
    }
    return std::nullopt;
}

// Sends a PCP MAP of lifetime 0, which under PCP asks for deletion, not creation. A server answers
// ADDRESS_MISMATCH when the client address inside the request differs from the source address it
// received, as another NAT in between causes. That result gives true; success or any other result
// code gives false; any other failure gives no answer, with failure kept.
std::optional<bool> behindAnotherNat(PortControl& control, PortControlFailure& failure) {
    failure = PortControlFailure();
    if (control.protocol() != PortControlProtocol::pcp) {
        failure.kind = PortControlFailure::unsupported;
        failure.protocol = control.protocol();
        failure.detail = "NAT-PMP cannot tell whether another NAT is in between";
        return std::nullopt;
    }
    PortControl::MapRequest request;
    request.ipProtocol = pcp::ipTcp;
    request.internalPort = 9; // discard: nothing of the user's
    request.lifetime = 0;
    if (control.map(request, failure))
        return false;
    if (failure.kind == PortControlFailure::result) {
        const bool mismatch = failure.code == pcp::addressMismatch;
        failure = PortControlFailure();
        return mismatch;
    }
    return std::nullopt;
}

// The control starts in the protocol the gateway's probe found. release() switches it to each
// entry's own protocol.
PortControlActions::PortControlActions(const PortControlGateway& gateway, const std::string& heldPath,
                                       const PortControl::Options& options)
    : gateway_(gateway), record_(heldPath), control_(gateway.address, options) {
    control_.setProtocol(gateway.protocol);
}

// The external address is the granted mapping's when it has one, else the gateway's known external
// address, else HeldEntry's default. Expiry counts the granted lifetime from the local clock, and
// only PCP mappings carry a nonce.
HeldEntry PortControlActions::entryOf(const PortControl::Mapping& m, const AddRequest& request) const {
    HeldEntry e;
    e.kind = request.kind;
    e.gateway = gateway_.id();
    e.via = gatewayProtocolOf(m.protocol);
    e.protocol = request.protocol;
    e.internalClient = m.internalAddress.text();
    e.internalPort = m.internalPort;
    e.externalPort = m.externalPort;
    if (!m.externalAddress.isUnspecified())
        e.externalAddress = m.externalAddress.text();
    else if (gateway_.externalAddress)
        e.externalAddress = gateway_.externalAddress->text();
    e.description = request.description;
    e.lifetime = m.lifetime;
    e.expires = nowSeconds() + m.lifetime;
    if (m.protocol == PortControlProtocol::pcp)
        e.nonce = pcp::nonceHex(m.nonce);
    e.keep = request.keep;
    return e;
}

// Gives no mapping for UPnP entries, for PCP entries whose nonce does not parse, or for an
// internal client that does not parse. An unparsable external address stays unspecified, and ports
// are narrowed to 16 bits.
std::optional<PortControl::Mapping> PortControlActions::mappingOf(const HeldEntry& entry) const {
    PortControl::Mapping m;
    if (entry.via == GatewayProtocol::upnp)
        return std::nullopt;
    m.protocol = portControlProtocolOf(entry.via);
    if (m.protocol == PortControlProtocol::pcp && !pcp::parseNonceHex(entry.nonce, m.nonce))
        return std::nullopt;
    auto internal = IpAddress::parse(entry.internalClient);
    if (!internal)
        return std::nullopt;
    m.internalAddress = *internal;
    m.ipProtocol = ipProtocolOf(entry.protocol);
    m.internalPort = static_cast<std::uint16_t>(entry.internalPort);
    m.externalPort = static_cast<std::uint16_t>(entry.externalPort);
    if (auto external = IpAddress::parse(entry.externalAddress))
        m.externalAddress = *external;
    m.lifetime = static_cast<std::uint32_t>(entry.lifetime);
    return m;
}

// The granted mapping is given back at once, with its failure ignored. offeredPort names the port
// the gateway offered, and the outcome is a badAnswer whose detail ends with `what`.
void PortControlActions::withdraw(const PortControl::Mapping& granted, int asked, const char* what,
                                  Outcome& out) {
    out.offeredPort = granted.externalPort;
    PortControlFailure ignored;
    control_.unmap(granted, ignored);
    out.failure.kind = PortControlFailure::badAnswer;
    out.failure.protocol = granted.protocol;
    out.failure.detail = "the gateway offered external port " + std::to_string(granted.externalPort) +
                         " instead of " + std::to_string(asked) + " (the port is taken); " + what;
}

void PortControlActions::noNonce(Outcome& out) {
    out.failure.kind = PortControlFailure::unsupported;
    out.failure.detail = "the record holds no nonce for it";
}

PortControlActions::Outcome PortControlActions::add(const AddRequest& request) {
    Outcome out;
    std::vector<HeldEntry> before;
    if (!record_.load(before, out.recordError))
        return out;
    PortControl::MapRequest map;
    map.ipProtocol = ipProtocolOf(request.protocol);
    map.internalPort = static_cast<std::uint16_t>(request.internalPort);
    map.externalPort = static_cast<std::uint16_t>(request.externalPort);
    map.internalAddress = request.internalAddress;
    map.lifetime = request.lifetime;
    map.preferFailure = request.preferFailure;
    // The same mapping made again keeps its nonce: a new one would be another mapping to the
    // gateway, which then refuses the port as taken.
    for (const HeldEntry& e : before) {
        if (e.gateway == gateway_.id() && e.kind == request.kind && e.protocol == request.protocol &&
            e.externalPort == request.externalPort && e.internalPort == request.internalPort) {
            pcp::Nonce nonce;
            if (pcp::parseNonceHex(e.nonce, nonce))
                map.nonce = nonce;
        }
    }
    std::optional<PortControl::Mapping> granted = control_.map(map, out.failure);
    if (!granted)
        return out;
    // With anyPort set, a different port is accepted, and the entry records the port that was
    // granted.
    if (granted->portDiffers && !request.anyPort) {
        withdraw(*granted, request.externalPort, "nothing was added", out);
        return out;
    }
    HeldEntry entry = entryOf(*granted, request);
    if (!record_.put(entry, out.recordError)) {
        // A mapping whose nonce cannot be kept could be neither renewed nor deleted later.
        PortControlFailure ignored;
        control_.unmap(*granted, ignored);
        return out;
    }
    out.entry = std::move(entry);
    return out;
}

PortControlActions::Outcome PortControlActions::remove(HeldEntry::Kind kind, int protocol, int externalPort) {
    Outcome out;
    std::vector<HeldEntry> all;
    if (!record_.load(all, out.recordError))
        return out;
    const HeldEntry* found = nullptr;
    // The last entry matching gateway, kind, protocol and external port is the one used. Without
    // such an entry there is no nonce, so nothing is sent to the gateway.
    for (const HeldEntry& e : all)
        if (e.gateway == gateway_.id() && e.kind == kind && e.protocol == protocol && e.externalPort == externalPort)
            found = &e;
    std::optional<PortControl::Mapping> m = found ? mappingOf(*found) : std::nullopt;
    if (!m) {
        out.failure.kind = PortControlFailure::unsupported;
        out.failure.protocol = gateway_.protocol;
        out.failure.detail = "this computer holds no such mapping there (only the program that made a PCP or "
                             "NAT-PMP mapping can delete it)";
        return out;
    }
    // Only a successful unmap drops the entry. If the drop fails, recordError is set while entry
    // still reports what was removed.
    if (!control_.unmap(*m, out.failure))
        return out;
    out.entry = *found;
    record_.drop(found->key(), out.recordError);
    return out;
}

PortControlActions::Outcome PortControlActions::renew(const HeldEntry& entry) {
    Outcome out;
    std::optional<PortControl::Mapping> m = mappingOf(entry);
    if (!m) {
        noNonce(out);
        return out;
    }
    PortControl::MapRequest map;
    map.ipProtocol = m->ipProtocol;
    map.internalPort = m->internalPort;
    map.externalPort = m->externalPort;
    // The recorded external address is asked for only over PCP.
    if (!m->externalAddress.isUnspecified() && m->protocol == PortControlProtocol::pcp)
        map.externalAddress = m->externalAddress;
    map.internalAddress = m->internalAddress;
    // A recorded lifetime of 0 or less renews for defaultLifetime instead.
    map.lifetime = entry.lifetime > 0 ? static_cast<std::uint32_t>(entry.lifetime) : defaultLifetime;
    if (m->protocol == PortControlProtocol::pcp)
        map.nonce = m->nonce;
    std::optional<PortControl::Mapping> granted = control_.map(map, out.failure);
    if (!granted)
        return out;
    // A recorded external port of 0 accepts any port. Otherwise a port that moved is withdrawn,
    // since the record and the gateway would disagree.
    if (entry.externalPort != 0 && granted->externalPort != entry.externalPort) {
        withdraw(*granted, entry.externalPort, "it was withdrawn", out);
        return out;
    }
    AddRequest request;
    request.kind = entry.kind;
    request.protocol = entry.protocol;
    request.description = entry.description;
    request.keep = entry.keep;
    HeldEntry now = entryOf(*granted, request);
    bool found = false;
    record_.update(
        [&](std::vector<HeldEntry>& all) {
            for (HeldEntry& e : all)
                if (e.key() == now.key() && e.nonce == entry.nonce) {
                    found = true;
                    if (e == now)
                        return false;
                    e = now;
                    return true;
                }
            return false;
        },
        out.recordError);
    // unrecorded means the gateway renewed a mapping that the record no longer holds. It stays
    // false when the record itself could not be read or written.
    out.unrecorded = !found && out.recordError.empty();
    out.entry = std::move(now);
    return out;
}

PortControlActions::Outcome PortControlActions::release(const HeldEntry& entry) {
    Outcome out;
    std::optional<PortControl::Mapping> m = mappingOf(entry);
    if (!m) {
        noNonce(out);
        return out;
    }
    // The entry's own protocol is used, which may differ from the one the gateway was probed with.
    control_.setProtocol(m->protocol);
    if (!control_.unmap(*m, out.failure))
        return out;
    HeldEntry ended = entry;
    // The entry is kept with its expiry set to now, not dropped. If the record fails, recordError
    // is set even though the gateway has already released the mapping.
    ended.expires = nowSeconds();
    record_.update(
        [&](std::vector<HeldEntry>& all) {
            for (HeldEntry& e : all)
                if (e.key() == ended.key() && e.nonce == ended.nonce) {
                    e.expires = ended.expires;
                    return true;
                }
            return false;
        },
        out.recordError);
    out.entry = std::move(ended);
    return out;
}

bool PortControlActions::held(std::vector<HeldEntry>& out, std::string& error) const {
    std::vector<HeldEntry> all;
    // out is cleared first, so a failed read leaves it empty; only entries with this gateway's id
    // are kept.
    out.clear();
    if (!record_.load(all, error))
        return false;
    for (HeldEntry& e : all)
        if (e.gateway == gateway_.id())
            out.push_back(std::move(e));
    return true;
}

} // namespace vel
