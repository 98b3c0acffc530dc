// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

namespace vel {

// One thing a check noticed about a router or a mapping: a short hint for the user, never an
// error. The sentence says what was checked and what the user can do; it never claims that a
// port can be reached from the internet, which nothing on this side of the router can know.
struct Finding {
    enum Kind {
        // About the router, from its external address and connection status.
        noExternalAddress, // empty or 0.0.0.0
        notConnected,      // GetStatusInfo answered a status other than Connected; {1} the status
        privateAddress,    // 10/8, 172.16/12, 192.168/16: double NAT; {1} the address
        sharedAddress,     // 100.64/10: the provider's carrier-grade NAT; {1} the address
        linkLocalAddress,  // 169.254/16; {1}
        loopbackAddress,   // 127/8; {1}
        reservedAddress,   // documentation, benchmarking, multicast and other reserved ranges; {1}
        unreadableAddress, // not an IPv4 address at all; {1}
        // About one mapping.
        nothingListening, // this computer, nothing on the internal port; {1} protocol {2} port
        otherAddressOnly, // this computer, only on other addresses; {1} protocol {2} port {3} those {4}
                          // mapped
        hostNotSeen,      // LAN host with no entry in the neighbour table; {1} host
        hostNotAnswering, // LAN host whose neighbour entry failed; {1} host
        outsideSubnet,    // internal host outside the LAN subnet towards the router; {1} host {2} subnet
        disabled,         // the gateway lists it disabled
        leaseEnding,      // {1} the seconds left
        oneRemoteHost,    // only traffic from one address; {1} the address
        // About an add the gateway accepted.
        notKept,       // it does not hold the mapping it accepted
        hostRewritten, // it holds it for another internal host; {1} asked {2} held
        portRewritten, // it holds it for another internal port; {1} asked {2} held
        keptDisabled,  // it holds it disabled though it was added enabled
        // About a PCP gateway.
        anotherNat, // it sees this computer at another address (ADDRESS_MISMATCH)
    };

    Kind kind;
    std::vector<std::string> args; // the {1}, {2}, ... of the kind's sentence

    // The English sentence with its arguments in place.
    std::string text() const;
    // A stable name for machine-readable output, such as "doubleNat".
    const char* name() const;
    // True for the findings about the router itself (kinds up to unreadableAddress).
    bool aboutRouter() const { return kind <= unreadableAddress; }

    // The sentence of `kind` with {1}, {2}, ... unfilled; for translation tables.
    static const char* sentence(Kind kind);
    // Fills {1}, {2}, ... of `pattern` from `args`.
    static std::string fill(const char* pattern, const std::vector<std::string>& args);
};

} // namespace vel
