// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

namespace vel {

// The ways a gateway departed from the standard that the library met and worked around, in
// the order first met, each once, so that a report can list them.
class Departures {
public:
    enum Kind {
        rootDeviceOnly,     // answered no search for the gateway types, only upnp:rootdevice
        notifyOnly,         // answered no search, only announced itself (NOTIFY ssdp:alive)
        dslforumConnection, // its connection service is of the urn:dslforum-org: namespace
        deadConnection,     // one of its connections has no usable external address
        permanentOnly,      // 725 OnlyPermanentLeasesSupported for a lease: added with lease 0
        leaseFormRefused,   // 402 for one form of lease (0 or a number): added with the other
        leaseIgnored,       // granted another lease than the one asked, read back
        deleteKept,         // answered a delete with success and still lists the mapping
        statusUp,           // GetStatusInfo answered Up, not Connected
        conflictAs501,      // 501 ActionFailed for an add whose port another host holds
        pcpOpcodeZero,      // NAT-PMP: answered a PCP request with opcode 0, not 128
    };
    static constexpr int kindCount = pcpOpcodeZero + 1;

    struct Entry {
        Kind kind;
        std::string detail; // English, what was seen; may be empty
    };

    // Records `kind` once; a later detail of the same kind is dropped.
    void note(Kind kind, const std::string& detail = {});
    bool has(Kind kind) const;
    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

    // A short fixed name for machine-readable output, for example "permanent-leases-only".
    static const char* name(Kind kind);
    // One phrase for people, English, for example "grants only permanent leases"; marked for
    // translation in the context "Departures".
    static const char* text(Kind kind);

private:
    std::vector<Entry> entries_;
};

} // namespace vel
