// SPDX-License-Identifier: MIT
#include "upnp/UPnPFirewall.h"

#include "base/Exceptions.h"
#include "http/HttpRequest.h"
#include "net/IpAddress.h"
#include "net/RouteTable.h"
#include "net/Socket.h"
#include "soap/XmlNode.h"
#include "upnp/Trace.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPService.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <net/if.h>
#include <string>

namespace vel {

namespace {

// Compared whole and exactly against each service's serviceType, so a service of any other type or
// version string is not matched.
const char* const firewallType = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";

using upnpError::invalidArgs;
// Inclusive upper bound for RemotePort, InternalPort and Protocol; the lower bound for each of
// them is 0.
constexpr int lastPort = 65535;
// Upper bound for LeaseTime and NewLeaseTime. Their lower bound is 1, so a lease of 0 is refused
// before anything is sent.
constexpr int longestLease = 86400;
// The service's identifiers are ui2, but a gateway that hands out larger ones must still be
// able to delete them: anything an int holds is taken.
constexpr std::uint32_t largestNumber = std::numeric_limits<int>::max();

// Depth first: the device's own services come before any embedded device, and embedded devices are
// searched in order. The first match wins.
UPnPService* findBelow(UPnPDevice& device) {
    for (const auto& service : device.services)
        if (service->serviceType == firewallType)
            return service.get();
    for (const auto& embedded : device.devices)
        if (UPnPService* found = findBelow(*embedded))
            return found;
    return nullptr;
}

// Only the four XML white space characters count; readNumber skips them around a value.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Text after the first colon, or the whole name when it has none: "u:UniqueID" gives "UniqueID".
// The pointer is into `name` and lives only as long as it does.
const char* localPart(const String& name) {
    int colon = name.indexOf(':');
    return name.c_str() + (colon < 0 ? 0 : colon + 1);
}

// The out-argument of that local name (any case); null when missing, holding elements, or
// holding a NUL, which would hide what follows it from a reading as a C string.
const XmlNode* findOut(const XmlNode& out, const char* name) {
    for (int i = 0; i < out.childCount(); ++i) {
        const XmlNode& c = out.child(i);
        // Only the first child with a matching local name decides. If that child is rejected
        // below, a later duplicate is never looked at.
        if (!equalsIgnoreCase(localPart(c.name), name))
            continue;
        // A value "12\0 34" has length 6 but strlen 2, so it is rejected rather than read as "12".
        if (c.hasChildren() || std::strlen(c.value.c_str()) != static_cast<std::size_t>(c.value.length()))
            return nullptr;
        return &c;
    }
    return nullptr;
}

// Setting codes to firewall makes text() look a fault's code up in the WANIPv6FirewallControl
// tables rather than the connection ones.
UPnPFailure firewallFailure(UPnPFailure::Kind kind) {
    UPnPFailure f;
    f.kind = kind;
    f.codes = UPnPFailure::Codes::firewall;
    return f;
}

// An argument that the service cannot take: refused as the gateway would, without asking it.
UPnPFailure refusal(const std::string& why) {
    // Reported as kind fault with code 402 even though no exchange happened, so httpStatus keeps
    // its default of 0.
    UPnPFailure f = firewallFailure(UPnPFailure::fault);
    f.code = invalidArgs;
    f.description = why.c_str();
    return f;
}

// An answer without the out-arguments it must carry.
UPnPFailure unreadable(const UPnPService& service) {
    // Takes the status of the exchange that just succeeded, so the caller can tell which reply
    // lacked the out-argument.
    UPnPFailure f = firewallFailure(UPnPFailure::notUPnP);
    f.httpStatus = service.client.lastHttpStatus;
    return f;
}

// Sends `action`; true with `out` holding the answer, else false with `failure` saying why.
bool call(UPnPService& service, const char* action, const XmlNode& args, XmlNode& out, UPnPFailure& failure) {
    // Only `out` is read afterwards; `result` is discarded.
    XmlNode result;
    try {
        service.invoke(result, action, args, out);
        // Resets `failure` on success, so a failure left from an earlier call is not reported.
        failure = UPnPFailure();
        return true;
    } catch (Exception&) {
        // currentFailure reads the exception being handled, so it must be called inside this catch
        // block.
        failure = currentFailure(service.client);
        failure.codes = UPnPFailure::Codes::firewall;
        trace("%s failed: %s", action, failure.text().c_str());
        return false;
    }
}

// The control URL with its host replaced by an IPv6 literal (a zone written "%25", RFC 6874).
String controlURLAt(const String& controlURL, const std::string& host) {
    // HttpRequest parses the URL and rebuilds it, so the port and path are kept and only the host
    // changes: "fe80::1%eth0" becomes "[fe80::1%25eth0]".
    HttpRequest target;
    target.setUrl(controlURL.c_str());
    std::string bracketed = "[";
    for (char c : host)
        bracketed += c == '%' ? std::string("%25") : std::string(1, c);
    bracketed += ']';
    target.setHost(bracketed.c_str());
    return target.url();
}

// Gateways compare addresses as text: any IPv6 form becomes the RFC 5952 one.
bool addressArgument(const std::string& given, const char* name, bool emptyMeansAny, String& to,
                     UPnPFailure& failure) {
    // Only RemoteHost passes true. An empty InternalClient falls through to the parse below and is
    // refused.
    if (given.empty() && emptyMeansAny) {
        to.clear();
        return true;
    }
    std::optional<IpAddress> address = IpAddress::parse(given);
    // IPv4 text is refused even though it parses, because this service takes only IPv6 addresses.
    if (!address || address->isV4()) {
        failure = refusal(std::string(name) + " is not an IPv6 address: " + given);
        return false;
    }
    to = address->text().c_str();
    return true;
}

bool numberArgument(int value, int low, int high, const char* name, String& to, UPnPFailure& failure) {
    // Both bounds are inclusive. A RemotePort of 70000 is refused with the description "RemotePort
    // is out of range: 70000".
    if (value < low || value > high) {
        failure = refusal(std::string(name) + " is out of range: " + std::to_string(value));
        return false;
    }
    to = fromInt(value);
    return true;
}

// The in-arguments that name a flow, in the service's order.
bool flowArguments(const UPnPFirewall::Pinhole& flow, XmlNode& args, UPnPFailure& failure) {
    // The && chain stops at the first bad argument. The failure then names that argument, and the
    // later ones are never added to `args`.
    return addressArgument(flow.remoteHost, "RemoteHost", true, args.get("RemoteHost").value, failure) &&
           numberArgument(flow.remotePort, 0, lastPort, "RemotePort", args.get("RemotePort").value,
                          failure) &&
           addressArgument(flow.internalClient, "InternalClient", false, args.get("InternalClient").value,
                           failure) &&
           numberArgument(flow.internalPort, 0, lastPort, "InternalPort", args.get("InternalPort").value,
                          failure) &&
           // 65535 is the service's wildcard, any other value an IANA protocol number.
           numberArgument(flow.protocol, 0, lastPort, "Protocol", args.get("Protocol").value, failure);
}

bool idArgument(int uniqueId, XmlNode& args, UPnPFailure& failure) {
    // The upper bound is the largest int, so only negative identifiers are refused.
    return numberArgument(uniqueId, 0, std::numeric_limits<int>::max(), "UniqueID",
                          args.get("UniqueID").value, failure);
}

} // namespace

UPnPService* UPnPFirewall::findService(UPnPDevice& root) {
    // The device tree is searched first; salvaged entries are tried only when it has no such
    // service, and entries with no service are skipped.
    if (UPnPService* found = findBelow(root))
        return found;
    // A damaged description keeps the entries after the damage outside its tree.
    for (const auto& salvaged : root.salvaged)
        if (salvaged.service && salvaged.service->serviceType == firewallType)
            return salvaged.service.get();
    return nullptr;
}

UPnPFirewall::UPnPFirewall(UPnPService& service) : service_(&service) {}

bool UPnPFirewall::useIPv6(const std::string& gatewayHost, const IpAddress& localAddress) {
    std::string host = gatewayHost;
    // Strips one pair of brackets, so "[fe80::1%eth0]" and "fe80::1%eth0" are treated alike.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    sockaddr_in6 parsed{};
    // Every check comes before the first member is assigned, so a refusal leaves the object using
    // whatever way it used before.
    if (localAddress.isV4() || localAddress.isUnspecified() || !parseIPv6Host(host.c_str(), 0, parsed))
        return false;
    ipv6Host_ = host;
    ipv6Local_ = localAddress;
    // The control URL is rewritten once here, and send uses the stored copy for every action after
    // this.
    ipv6ControlURL_ = controlURLAt(service_->controlURL, host);
    return true;
}

void UPnPFirewall::useIPv4() {
    // An empty ipv6Host_ is what makes send take the description's URL.
    ipv6Host_.clear();
    ipv6Local_.reset();
    ipv6ControlURL_.clear();
}

std::optional<std::string> UPnPFirewall::ipv6GatewayHost() {
    std::optional<IpAddress> next = defaultGateway(AF_INET6);
    if (!next)
        return std::nullopt;
    std::string host = next->text();
    // A link-local next hop needs a zone. The interface name is used when if_indextoname finds
    // one, otherwise the bare index, as in "fe80::1%3".
    if (next->isLinkLocal()) {
        // Without its interface a link-local address names no one.
        int index = defaultGatewayInterface(AF_INET6);
        // With no usable interface index, no gateway host is returned at all.
        if (index <= 0)
            return std::nullopt;
        char name[IF_NAMESIZE];
        host += '%';
        host +=
            ::if_indextoname(static_cast<unsigned>(index), name) ? std::string(name) : std::to_string(index);
    }
    return host;
}

bool UPnPFirewall::send(const char* action, const XmlNode& args, XmlNode& out, UPnPFailure& failure) {
    if (ipv6Host_.empty())
        return call(*service_, action, args, out, failure);
    SoapClient& client = service_->client;
    // The action name, namespace and URL are set on the service's own client here, because this
    // path bypasses service.invoke.
    client.soapAction.clear();
    client.soapAction.append(service_->serviceType).append('#').append(action);
    client.ns = service_->serviceType;
    client.url = ipv6ControlURL_;
    // The client belongs to the service, so its source address is saved here and put back below,
    // whether the exchange succeeded or raised.
    std::optional<IpAddress> before = client.localAddress;
    client.localAddress = ipv6Local_;
    bool sent = false;
    XmlNode result;
    try {
        client.invoke(result, action, args, out);
        failure = UPnPFailure();
        sent = true;
    } catch (Exception&) {
        failure = currentFailure(client);
        failure.codes = UPnPFailure::Codes::firewall;
    }
    client.localAddress = before;
    if (sent)
        return true;
    trace("%s over IPv6 at %s failed: %s", action, ipv6ControlURL_.c_str(), failure.text().c_str());
    // Only a refused or unreachable endpoint is retried. A timeout, a fault or an unusable reply
    // is returned as it is.
    if (failure.kind != UPnPFailure::refused && failure.kind != UPnPFailure::unreachable)
        return false;
    // Nothing listens there (the IPv6 next hop is another box): the description's way may still
    // do, and the gateway's own answer then says more than the refusal.
    UPnPFailure overIPv6 = failure;
    // The retry goes through the description's URL over IPv4; call overwrites `failure` with that
    // attempt's outcome.
    if (call(*service_, action, args, out, failure))
        return true;
    // A fault from the IPv4 attempt beats the IPv6 transport failure. Otherwise the later failure,
    // the IPv4 one, is the one reported.
    failure = UPnPFailure::preferred(overIPv6, failure);
    return false;
}

std::optional<UPnPFirewall::Status> UPnPFirewall::getFirewallStatus(UPnPFailure& failure) {
    XmlNode args, out;
    if (!send("GetFirewallStatus", args, out, failure))
        return std::nullopt;
    std::optional<bool> enabled = readFlag(out, "FirewallEnabled");
    std::optional<bool> inbound = readFlag(out, "InboundPinholeAllowed");
    // Both flags must be readable; if either is missing, the whole answer is reported as notUPnP.
    if (!enabled || !inbound) {
        failure = unreadable(*service_);
        return std::nullopt;
    }
    return Status{*enabled, *inbound};
}

std::optional<int> UPnPFirewall::addPinhole(const Pinhole& pinhole, UPnPFailure& failure) {
    XmlNode args, out;
    // Every argument is checked before the request goes out, so a bad one costs no exchange with
    // the gateway.
    if (!flowArguments(pinhole, args, failure) ||
        !numberArgument(pinhole.leaseTime, 1, longestLease, "LeaseTime", args.get("LeaseTime").value,
                        failure))
        return std::nullopt;
    if (!send("AddPinhole", args, out, failure))
        return std::nullopt;
    // UniqueID is read with a limit of the largest int, so the cast below keeps its value.
    std::optional<std::uint32_t> id = readNumber(out, "UniqueID", largestNumber);
    if (!id) {
        // The gateway may hold a pinhole now that nobody can name: say so in the trace at least.
        trace("AddPinhole answered without a readable UniqueID");
        failure = unreadable(*service_);
        return std::nullopt;
    }
    trace("Pinhole added: %u", *id);
    return static_cast<int>(*id);
}

bool UPnPFirewall::updatePinhole(int uniqueId, int leaseTime, UPnPFailure& failure) {
    XmlNode args, out;
    if (!idArgument(uniqueId, args, failure) ||
        !numberArgument(leaseTime, 1, longestLease, "NewLeaseTime", args.get("NewLeaseTime").value, failure))
        return false;
    return send("UpdatePinhole", args, out, failure);
}

bool UPnPFirewall::deletePinhole(int uniqueId, UPnPFailure& failure) {
    XmlNode args, out;
    if (!idArgument(uniqueId, args, failure))
        return false;
    return send("DeletePinhole", args, out, failure);
}

std::optional<int> UPnPFirewall::getOutboundPinholeTimeout(const Pinhole& flow, UPnPFailure& failure) {
    XmlNode args, out;
    // Sends the same flow arguments as AddPinhole but no LeaseTime.
    if (!flowArguments(flow, args, failure) || !send("GetOutboundPinholeTimeout", args, out, failure))
        return std::nullopt;
    std::optional<std::uint32_t> timeout = readNumber(out, "OutboundPinholeTimeout", largestNumber);
    if (!timeout) {
        failure = unreadable(*service_);
        return std::nullopt;
    }
    return static_cast<int>(*timeout);
}

std::optional<bool> UPnPFirewall::checkPinholeWorking(int uniqueId, UPnPFailure& failure) {
    XmlNode args, out;
    if (!idArgument(uniqueId, args, failure) || !send("CheckPinholeWorking", args, out, failure))
        return std::nullopt;
    std::optional<bool> working = readFlag(out, "IsWorking");
    // Returns the empty optional as read, after recording why.
    if (!working)
        failure = unreadable(*service_);
    return working;
}

std::optional<std::uint32_t> UPnPFirewall::getPinholePackets(int uniqueId, UPnPFailure& failure) {
    XmlNode args, out;
    if (!idArgument(uniqueId, args, failure) || !send("GetPinholePackets", args, out, failure))
        return std::nullopt;
    // Unlike the identifiers, the packet count may use the full uint32 range.
    std::optional<std::uint32_t> packets =
        readNumber(out, "PinholePackets", std::numeric_limits<std::uint32_t>::max());
    if (!packets)
        failure = unreadable(*service_);
    return packets;
}

std::optional<std::uint32_t> UPnPFirewall::readNumber(const char* text, std::uint32_t max) {
    // Leading white space is skipped, so an empty or all-space text fails this digit check. Worked
    // cases: " 42\n" gives 42, "-1" and "+1" give nothing, "12 3" gives nothing.
    if (!text)
        return std::nullopt;
    // White space around the value is the XML's, not the number's.
    while (isSpace(*text))
        ++text;
    if (*text < '0' || *text > '9')
        return std::nullopt;
    std::uint64_t n = 0;
    // n is at most max, which is below 2^32, before each step. So n * 10 + 9 always fits in 64
    // bits, and the check right after each digit rejects "4294967296" at its last digit.
    for (; *text >= '0' && *text <= '9'; ++text) {
        n = n * 10 + static_cast<std::uint64_t>(*text - '0');
        if (n > max)
            return std::nullopt;
    }
    while (isSpace(*text))
        ++text;
    // Anything after the trailing white space makes the text unreadable as a number.
    if (*text != '\0')
        return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

std::optional<std::uint32_t> UPnPFirewall::readNumber(const XmlNode& out, const char* name,
                                                      std::uint32_t max) {
    const XmlNode* node = findOut(out, name);
    return node ? readNumber(node->value.c_str(), max) : std::nullopt;
}

std::optional<bool> UPnPFirewall::readFlag(const XmlNode& out, const char* name) {
    const XmlNode* node = findOut(out, name);
    if (!node)
        return std::nullopt;
    String value(node->value);
    // Trimmed and compared case-insensitively: " TRUE " gives true, while "2" or "on" give
    // nothing.
    value.trim();
    for (const char* yes : {"1", "true", "yes"})
        if (equalsIgnoreCase(value.c_str(), yes))
            return true;
    for (const char* no : {"0", "false", "no"})
        if (equalsIgnoreCase(value.c_str(), no))
            return false;
    return std::nullopt;
}

} // namespace vel
