// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vel {

// The sockets of this computer that can take traffic from outside: TCP sockets that listen
// and UDP sockets that are bound but not connected, as the kernel lists them in /proc/net
// (tcp, tcp6, udp, udp6) of the calling thread's network namespace. Reading needs no privileges.
class LocalSockets {
public:
    struct Entry {
        int protocol = 0; // 0 = TCP, 1 = UDP
        bool v6 = false;
        std::array<std::uint8_t, 16> address{}; // IPv4 in the first four bytes, network order
        int port = 0;
        bool operator==(const Entry&) const = default;
    };

    // Where a port is open for an address of this computer.
    struct Match {
        bool open = false;                  // on that address or on all addresses
        std::vector<std::string> elsewhere; // the other addresses it is open on, as text
    };

    // Reads the four tables; false when none could be read.
    bool read();
    // Adds the entries of one table's text (protocol 0 = TCP, 1 = UDP).
    void parse(const std::string& text, int protocol, bool v6);

    // Whether `port` of `protocol` is open for the IPv4 `address` (host order): a socket on that
    // address, on the any-address of IPv4 or IPv6, or on its IPv4-mapped IPv6 form.
    Match find(int protocol, int port, std::uint32_t address) const;

    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

} // namespace vel
