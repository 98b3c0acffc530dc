// SPDX-License-Identifier: MIT
#include "net/IpAddress.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

namespace vel {

// Bytes 0 to 9 stay zero and bytes 10 and 11 become 0xff, giving the ::ffff:a.b.c.d form that
// isV4() tests for. Copying the network-order value keeps its first octet in byte 12.
IpAddress IpAddress::fromV4(std::uint32_t networkOrder) {
    std::array<std::uint8_t, 16> b{};
    b[10] = 0xff;
    b[11] = 0xff;
    std::memcpy(&b[12], &networkOrder, 4);
    return IpAddress(b);
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // Brackets are stripped before the checks, so "[::1]" parses like "::1", while a bracketed
    // text without a colon is refused below.
    bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
    if (bracketed)
        text = text.substr(1, text.size() - 2);
    // The longest numeric form is an IPv6 address with a dotted tail (45 characters).
    // A NUL inside the view would end the copy early for inet_pton.
    if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    // Room for 45 characters plus the terminating NUL that inet_pton needs.
    char buffer[48];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    if (text.find(':') == std::string_view::npos) {
        in_addr v4{};
        if (bracketed || inet_pton(AF_INET, buffer, &v4) != 1)
            return std::nullopt;
        return fromV4(v4.s_addr);
    }
    // inet_pton refuses zones ("%eth0"), names and every malformed form.
    in6_addr v6{};
    if (inet_pton(AF_INET6, buffer, &v6) != 1)
        return std::nullopt;
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), v6.s6_addr, 16);
    return IpAddress(b);
}

std::optional<IpAddress> IpAddress::fromSockaddr(const sockaddr* address, socklen_t length, int* port) {
    // The family field is read only once the length covers it, and each family below also needs
    // the full size of its structure; any other family gives nothing.
    if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t)))
        return std::nullopt;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        // Copied into a local structure, so the caller's bytes need no particular alignment.
        std::memcpy(&in, address, sizeof in);
        if (port)
            *port = ntohs(in.sin_port);
        return fromV4(in.sin_addr.s_addr);
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        if (port)
            *port = ntohs(in6.sin6_port);
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), in6.sin6_addr.s6_addr, 16);
        return IpAddress(b);
    }
    return std::nullopt;
}

bool IpAddress::isV4() const {
    for (int i = 0; i < 10; ++i)
        if (bytes_[i] != 0)
            return false;
    return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

std::uint32_t IpAddress::v4() const {
    if (!isV4())
        return 0;
    std::uint32_t out = 0;
    std::memcpy(&out, &bytes_[12], 4);
    return out;
}

bool IpAddress::isUnspecified() const {
    if (isV4())
        return v4() == 0;
    for (std::uint8_t b : bytes_)
        if (b != 0)
            return false;
    return true;
}

bool IpAddress::isLinkLocal() const {
    if (isV4())
        return bytes_[12] == 169 && bytes_[13] == 254;
    // fe80::/10 fixes the first 10 bits: the whole first byte and the top two bits of the second.
    return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IpAddress::isGlobalUnicastV6() const {
    // 2000::/3 means the top three bits are 001, so the first byte masked with 0xe0 must equal
    // 0x20.
    return !isV4() && (bytes_[0] & 0xe0) == 0x20;
}

std::string IpAddress::text() const {
    char out[48];
    if (isV4()) {
        std::snprintf(out, sizeof out, "%u.%u.%u.%u", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
        return out;
    }
    // Written here rather than by inet_ntop, which puts a dotted tail on ::a.b.c.d forms that
    // RFC 5952 writes in hex.
    std::uint16_t fields[8];
    for (int i = 0; i < 8; ++i)
        fields[i] = static_cast<std::uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
    // Because bestLength starts at 1, a zero run replaces the best only when strictly longer, so
    // single zeros stay and the first of equal runs wins: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    int bestStart = -1, bestLength = 1; // a lone zero field stays as "0"
    for (int i = 0; i < 8;) {
        if (fields[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && fields[j] == 0)
            ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    std::string text;
    for (int i = 0; i < 8; ++i) {
        // The run is written as "::" and skipped. The field after it then sees a trailing colon
        // and adds none, so an all-zero address comes out as "::".
        if (i == bestStart) {
            text += "::";
            i += bestLength - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':')
            text += ':';
        std::snprintf(out, sizeof out, "%x", static_cast<unsigned>(fields[i]));
        text += out;
    }
    return text;
}

sockaddr_storage IpAddress::toSockaddr(int port, socklen_t& length) const {
    // Zeroing the storage and each structure leaves every field not set here, such as the IPv6
    // scope and flow label, at zero.
    sockaddr_storage storage{};
    if (isV4()) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<std::uint16_t>(port));
        in.sin_addr.s_addr = v4();
        std::memcpy(&storage, &in, sizeof in);
        length = sizeof in;
    } else {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(in6.sin6_addr.s6_addr, bytes_.data(), 16);
        std::memcpy(&storage, &in6, sizeof in6);
        length = sizeof in6;
    }
    return storage;
}

bool isIPv4(const std::string& text) {
    in_addr address{};
    // inet_pton for AF_INET takes only four dotted decimal parts, so brackets, spaces and IPv6
    // forms all fail.
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

} // namespace vel
