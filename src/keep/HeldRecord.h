// SPDX-License-Identifier: MIT
#pragma once

#include "keep/GatewayProtocol.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vel {

// One mapping or IPv6 pinhole that this computer opened where the gateway cannot list it: over
// PCP or NAT-PMP (which have no listing), or a UPnP pinhole (WANIPv6FirewallControl has none).
// It carries what is needed to renew and delete it: PCP's nonce, the pinhole's UniqueID.
struct HeldEntry {
    enum class Kind { mapping, pinhole };
    Kind kind = Kind::mapping;
    std::string gateway;  // the gateway's id: "pcp:ADDRESS" or a UPnP UDN
    GatewayProtocol via = GatewayProtocol::pcp;
    std::string location; // UPnP: the gateway's description location, to reach it without a search
    int protocol = 0;     // 0 TCP, 1 UDP
    std::string internalClient;
    int internalPort = 0;
    int externalPort = 0; // as granted; a pinhole's is its internal port
    std::string externalAddress;
    std::string remoteHost; // pinholes: "" for any
    std::string description;
    long long lifetime = 0; // seconds, as granted
    long long expires = 0;  // Unix time at which the gateway drops it unless renewed
    std::string nonce;      // PCP: 24 hex digits
    long long uniqueId = -1; // UPnP pinhole: the gateway's UniqueID
    bool keep = false;       // renewed by the keeper

    // Identity: gateway, kind, protocol and external port.
    std::string key() const;
    bool operator==(const HeldEntry&) const = default;
};

// The record of what this computer holds on such gateways, in a JSON file beside the saved set
// ("<saved set>.held", mode 0600), replaced whole under a lock. It is the only place a PCP nonce
// lives, and without the nonce a mapping can be neither renewed nor deleted: a file that exists
// but does not read as a record is therefore never overwritten.
class HeldRecord {
public:
    static constexpr long long maxFileBytes = 1 << 20;
    static constexpr int formatVersion = 1;

    static std::string pathFor(const std::string& savedSetPath) { return savedSetPath + ".held"; }

    explicit HeldRecord(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // A missing file is an empty record. False with `error` (naming the file) otherwise.
    bool load(std::vector<HeldEntry>& out, std::string& error) const;
    // Under the lock: reads, lets `change` edit, writes back when it returns true. False with
    // `error` when the record cannot be read or written (nothing is written then).
    bool update(const std::function<bool(std::vector<HeldEntry>&)>& change, std::string& error) const;
    // The common edits: put replaces the entry with the same key or appends; drop removes it.
    bool put(const HeldEntry& entry, std::string& error) const;
    bool drop(const std::string& key, std::string& error) const;

    static std::string write(const std::vector<HeldEntry>& entries);
    static bool read(const std::string& text, std::vector<HeldEntry>& entries, std::string& error);

private:
    std::string path_;
};

} // namespace vel
