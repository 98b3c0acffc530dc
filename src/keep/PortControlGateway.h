// SPDX-License-Identifier: MIT
#pragma once

#include "keep/HeldRecord.h"
#include "net/IpAddress.h"
#include "pcp/PortControl.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vel {

// A PCP or NAT-PMP server at a gateway, as found by a probe.
struct PortControlGateway {
    IpAddress address;
    PortControlProtocol protocol = PortControlProtocol::pcp;
    std::optional<IpAddress> externalAddress;
    std::uint32_t epoch = 0;

    // Its id where a UPnP gateway has its UDN (saved set, held record): "pcp:ADDRESS" for both
    // protocols, since one gateway may answer either.
    std::string id() const;
    // "PCP gateway 10.77.0.1" or "NAT-PMP gateway 10.77.0.1".
    std::string name() const;
    const char* protocolName() const { return portControlProtocolName(protocol); }
};

// The address in an id made by PortControlGateway::id; nothing for any other text.
std::optional<IpAddress> portControlAddressOf(const std::string& id);

// Probes `address`, or else the default route's next hop (IPv4, then IPv6). Nothing, with
// `failure` saying why, when no server answers or there is no default route.
std::optional<PortControlGateway> findPortControlGateway(const std::optional<IpAddress>& address,
                                                         PortControlFailure& failure,
                                                         const PortControl::Options& options = {});

// Options whose retransmissions end within `ms` (at least one send): a probe beside a search of
// that length adds no time to it.
PortControl::Options optionsWithin(int ms);

// Whether another NAT sits between this computer and the PCP gateway: a MAP of lifetime 0 (it
// deletes nothing this computer made: a fresh nonce owns nothing) comes back ADDRESS_MISMATCH
// when the gateway sees the request from another address than the one inside it. Nothing, with
// `failure` saying why, when the gateway gave no usable answer; NAT-PMP cannot tell (unsupported).
std::optional<bool> behindAnotherNat(PortControl& control, PortControlFailure& failure);

// What the user does with a PCP or NAT-PMP gateway, with the held record kept in step: nothing
// made here is left without its nonce, and nothing is deleted that this computer did not make.
class PortControlActions {
public:
    // The lifetime asked for when none is given: RFC 6886's recommendation.
    static constexpr std::uint32_t defaultLifetime = 7200;

    PortControlActions(const PortControlGateway& gateway, const std::string& heldPath,
                       const PortControl::Options& options = {});

    struct AddRequest {
        HeldEntry::Kind kind = HeldEntry::Kind::mapping;
        int protocol = 0; // 0 TCP, 1 UDP
        int externalPort = 0;
        int internalPort = 0;
        std::uint32_t lifetime = defaultLifetime;
        std::optional<IpAddress> internalAddress; // default: this computer's address towards it
        bool preferFailure = false;
        bool anyPort = false; // take another external port than the one asked for
        std::string description;
        bool keep = false;
    };

    struct Outcome {
        std::optional<HeldEntry> entry; // what the gateway holds now (add, renew)
        PortControlFailure failure;     // why the gateway refused, or did not answer
        std::string recordError;        // the held record could not be read or written
        int offeredPort = 0;            // another port the gateway offered (then withdrawn)
        bool unrecorded = false;        // renew: the record no longer holds it; left out of it
        bool ok() const { return !failure && recordError.empty(); }
    };

    // Maps (or opens a pinhole for an IPv6 internal address) and records it. The record is
    // read first: one that cannot be read stops the add before the gateway is asked. Another
    // external port than the one asked for is withdrawn at once and reported, unless anyPort.
    Outcome add(const AddRequest& request);
    // Deletes the held entry with its nonce (NAT-PMP: its internal port) and drops it from the
    // record. An entry the record does not hold cannot be deleted over PCP (no nonce):
    // failure kind unsupported.
    Outcome remove(HeldEntry::Kind kind, int protocol, int externalPort);
    // Asks again for `entry`'s lifetime with its nonce; the record follows, where it still holds
    // the entry with that nonce (one another program dropped is not written back). A renewal never
    // moves a mapping: another external port (the gateway lost it and the port is taken now) is
    // withdrawn at once and reported (offeredPort, failure badAnswer), the record unchanged.
    Outcome renew(const HeldEntry& entry);
    // Deletes `entry` from the gateway with its nonce but keeps it in the record, ended (expires
    // now): a keeper that stops can make it again later with the same nonce.
    Outcome release(const HeldEntry& entry);
    // The record's entries for this gateway; false with `error` when it cannot be read.
    bool held(std::vector<HeldEntry>& out, std::string& error) const;

    PortControl& control() { return control_; }
    const PortControlGateway& gateway() const { return gateway_; }

private:
    std::optional<PortControl::Mapping> mappingOf(const HeldEntry& entry) const;
    // Deletes another port than the one `asked` for and says so in `out` ("...; `what`").
    void withdraw(const PortControl::Mapping& granted, int asked, const char* what, Outcome& out);
    static void noNonce(Outcome& out);
    HeldEntry entryOf(const PortControl::Mapping& m, const AddRequest& request) const;

    PortControlGateway gateway_;
    HeldRecord record_;
    PortControl control_;
};

} // namespace vel
