// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>

namespace vel {

// What kind of IPv4 address an address is, as far as reaching it from the internet goes.
enum class AddressClass {
    global,      // none of the ranges below
    unspecified, // 0.0.0.0
    privateUse,  // 10/8, 172.16/12, 192.168/16
    shared,      // 100.64/10, carrier-grade NAT
    loopback,    // 127/8
    linkLocal,   // 169.254/16
    reserved,    // 0/8, 192.0.0/24, the documentation and benchmarking ranges, multicast, 240/4
    invalid,     // not a dotted IPv4 address
};

// The address of dotted IPv4 text in host order; none for anything else (spaces around allowed).
std::optional<std::uint32_t> parseIPv4(const char* text);

AddressClass classifyIPv4(const char* text);
AddressClass classifyIPv4(std::uint32_t address);

} // namespace vel
