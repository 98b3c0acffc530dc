// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vel {

// This computer's IPv4 interface addresses and their subnets (getifaddrs).
class LocalNetwork {
public:
    struct Address {
        std::uint32_t address = 0; // host order
        int prefix = 32;
        std::string interfaceName;
        bool contains(std::uint32_t other) const;
        // "10.77.0.0/24"
        std::string subnetText() const;
    };

    // Reads the addresses of every interface that is up; false when they cannot be read.
    bool read();
    void add(const Address& a) { addresses_.push_back(a); }

    // True when `address` (host order) is one of this computer's own.
    bool isOwn(std::uint32_t address) const;
    // The interface address `address` belongs to; null when it is none of this computer's.
    const Address* own(std::uint32_t address) const;

    const std::vector<Address>& addresses() const { return addresses_; }

private:
    std::vector<Address> addresses_;
};

} // namespace vel
