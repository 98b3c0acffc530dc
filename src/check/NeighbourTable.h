// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>

namespace vel {

// The kernel's IPv4 neighbour table (ARP), read over rtnetlink without privileges: which hosts
// of the local networks this computer reached lately.
class NeighbourTable {
public:
    enum class State {
        answered, // reachable, or seen and not yet checked again (stale, delay, probe)
        failed,   // did not answer when last asked (failed, incomplete)
        other,    // permanent or no-ARP entries: says nothing about the host
    };

    // Reads the table of the caller's network namespace; false when it cannot be read.
    bool read();
    void set(std::uint32_t address, State state) { entries_[address] = state; }

    // The entry of `address` (host order); null when the table has none.
    const State* find(std::uint32_t address) const;

private:
    std::map<std::uint32_t, State> entries_;
};

} // namespace vel
