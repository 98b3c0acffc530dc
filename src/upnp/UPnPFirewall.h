// SPDX-License-Identifier: MIT
#pragma once

#include "base/String.h"
#include "net/IpAddress.h"
#include "upnp/UPnPFailure.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vel {

class UPnPDevice;
class UPnPService;
class UPnPRouter;
class XmlNode;

// A gateway's WANIPv6FirewallControl:1 service: IPv6 pinholes, holes in the gateway's firewall
// through which hosts outside may reach a port of a host inside (there is no NAT on IPv6).
// Addresses go out in the RFC 5952 form, which gateways compare as text. No action raises: each
// returns false or nothing with `failure` saying why (its `codes` is Codes::firewall: a fault's
// code has its name and reason in firewallErrorName/firewallErrorReason). Not thread-safe.
class UPnPFirewall {
public:
    // The service of the description whose root device is `root` (anywhere below it, or among
    // the entries salvaged from a damaged description), or none.
    static UPnPService* findService(UPnPDevice& root);
    // Takes `service`, which points into a description that must outlive this object.
    explicit UPnPFirewall(UPnPService& service);

    // IANA protocol numbers, as the service takes them.
    static constexpr int tcp = 6;
    static constexpr int udp = 17;

    struct Status {
        bool firewallEnabled = false;
        bool inboundPinholeAllowed = false;
    };
    std::optional<Status> getFirewallStatus(UPnPFailure& failure);

    struct Pinhole {
        std::string remoteHost;     // "" for any (sent as the empty text, as the service wants)
        int remotePort = 0;         // 0 for any
        std::string internalClient; // RFC 5952 text
        int internalPort = 0;
        int protocol = tcp;   // tcp or udp
        int leaseTime = 3600; // 1 to 86400 seconds
    };
    // AddPinhole; the gateway's UniqueID. Addresses given in another IPv6 form are rewritten
    // in the RFC 5952 form first; one that is not an IPv6 address is refused without asking
    // (failure kind fault, code 402, description naming it).
    std::optional<int> addPinhole(const Pinhole& pinhole, UPnPFailure& failure);
    bool updatePinhole(int uniqueId, int leaseTime, UPnPFailure& failure);
    bool deletePinhole(int uniqueId, UPnPFailure& failure);
    // GetOutboundPinholeTimeout for the flow; the timeout in seconds.
    std::optional<int> getOutboundPinholeTimeout(const Pinhole& flow, UPnPFailure& failure);
    // CheckPinholeWorking; whether packets pass.
    std::optional<bool> checkPinholeWorking(int uniqueId, UPnPFailure& failure);
    // GetPinholePackets; how many packets went through.
    std::optional<std::uint32_t> getPinholePackets(int uniqueId, UPnPFailure& failure);

    // Sends every action to the gateway at `gatewayHost`, an IPv6 literal ("2001:db8:77::1", or
    // "fe80::1%eth0" with the zone of a link-local address; brackets allowed), on the control
    // URL's port and path, from `localAddress`. A gateway grants a pinhole only to the address
    // asking, and only over IPv6: a pinhole's internal client is the address to send from. False,
    // with nothing changed, when either is not such an address. An action that cannot reach the
    // gateway there (refused, no route) is sent once more the usual way, over IPv4.
    bool useIPv6(const std::string& gatewayHost, const IpAddress& localAddress);
    // Back to the control URL as the description gives it (the way of a new object).
    void useIPv4();
    // The gateway's host given to useIPv6, without brackets; "" while actions go over IPv4.
    const std::string& ipv6Gateway() const { return ipv6Host_; }

    // Where a gateway found over IPv4 is reached over IPv6, for useIPv6: the next hop of this
    // computer's IPv6 default route, a link-local one with the zone of the route's interface
    // ("fe80::1%eth0"). Nothing without an IPv6 default route: the actions then keep to the control
    // URL over IPv4, which some gateways accept.
    static std::optional<std::string> ipv6GatewayHost();

    UPnPService& service() const { return *service_; }

    // Reads a numeric out-argument the way these replies carry it: decimal, no sign, within
    // [0, max], white space around it aside; nothing otherwise (exposed for tests and fuzzing).
    static std::optional<std::uint32_t> readNumber(const char* text, std::uint32_t max);
    // The out-argument `name` of a reply's `out` (see SoapClient::invoke), any prefix, read by
    // readNumber; nothing when it is missing, holds markup or is not such a number.
    static std::optional<std::uint32_t> readNumber(const XmlNode& out, const char* name, std::uint32_t max);
    // A boolean out-argument: "0"/"1", "false"/"true" or "no"/"yes" (any case); nothing otherwise.
    static std::optional<bool> readFlag(const XmlNode& out, const char* name);

private:
    // Sends `action` the way set (useIPv6 or not); true with `out` holding the answer.
    bool send(const char* action, const XmlNode& args, XmlNode& out, UPnPFailure& failure);

    UPnPService* service_;
    std::string ipv6Host_;
    String ipv6ControlURL_;
    std::optional<IpAddress> ipv6Local_;
};

} // namespace vel
