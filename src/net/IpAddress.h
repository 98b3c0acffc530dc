// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace vel {

// An IPv4 or IPv6 address, held as 16 bytes (an IPv4 address as ::ffff:a.b.c.d), as PCP
// carries every address. A new address is the IPv6 unspecified address "::".
class IpAddress {
public:
    IpAddress() = default;
    explicit IpAddress(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // `networkOrder` as SocketAddress::address() holds it.
    static IpAddress fromV4(std::uint32_t networkOrder);
    // A numeric address: dotted IPv4, or IPv6 (optionally in brackets, without a zone);
    // nothing for anything else (names are not looked up).
    static std::optional<IpAddress> parse(std::string_view text);
    // The address of a sockaddr_in or sockaddr_in6; `port` (when given) receives its port.
    static std::optional<IpAddress> fromSockaddr(const sockaddr* address, socklen_t length, int* port = nullptr);

    bool isV4() const; // an IPv4-mapped address
    // The IPv4 address in network order; 0 for an IPv6 address.
    std::uint32_t v4() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    bool isUnspecified() const;      // "::" or 0.0.0.0
    bool isLinkLocal() const;        // fe80::/10 or 169.254/16
    bool isGlobalUnicastV6() const;  // IPv6 2000::/3

    // Dotted text for IPv4; for IPv6 the RFC 5952 form (lower case, the longest run of two or
    // more zero fields as "::", the first of equal runs), which gateways compare as text.
    std::string text() const;

    // A socket address for this address and `port`: AF_INET for IPv4, AF_INET6 otherwise.
    // `length` receives its size.
    sockaddr_storage toSockaddr(int port, socklen_t& length) const;
    int family() const { return isV4() ? AF_INET : AF_INET6; }

    bool operator==(const IpAddress&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

// Whether `text` is a dotted IPv4 address, as it stands (no brackets, no white space, not an
// IPv4-mapped IPv6 address): the one test of the command line, the saved set and the router
// choice.
bool isIPv4(const std::string& text);

} // namespace vel
