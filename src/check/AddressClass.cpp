// SPDX-License-Identifier: MIT
#include "check/AddressClass.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <string>

namespace vel {

namespace {

// One row of the range table: a network base in host order, its prefix length, and the class given
// to every address inside it.
struct Range {
    std::uint32_t base;
    int prefix;
    AddressClass kind;
};

// Packs four octets into a host-order word with the first octet highest: ip(192, 168, 0, 0) is
// 0xC0A80000.
constexpr std::uint32_t ip(int a, int b, int c, int d) {
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
           (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

// The special-purpose ranges of the IPv4 registry that matter here, narrowest first.
const Range ranges[] = {
    {ip(0, 0, 0, 0), 32, AddressClass::unspecified},   {ip(0, 0, 0, 0), 8, AddressClass::reserved},
    {ip(10, 0, 0, 0), 8, AddressClass::privateUse},    {ip(100, 64, 0, 0), 10, AddressClass::shared},
    {ip(127, 0, 0, 0), 8, AddressClass::loopback},     {ip(169, 254, 0, 0), 16, AddressClass::linkLocal},
    {ip(172, 16, 0, 0), 12, AddressClass::privateUse}, {ip(192, 0, 0, 0), 24, AddressClass::reserved},
    {ip(192, 0, 2, 0), 24, AddressClass::reserved},    {ip(192, 168, 0, 0), 16, AddressClass::privateUse},
    {ip(198, 18, 0, 0), 15, AddressClass::reserved},   {ip(198, 51, 100, 0), 24, AddressClass::reserved},
    {ip(203, 0, 113, 0), 24, AddressClass::reserved},  {ip(224, 0, 0, 0), 4, AddressClass::reserved},
    {ip(240, 0, 0, 0), 4, AddressClass::reserved},
};

bool inRange(std::uint32_t address, const Range& r) {
    std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - r.prefix);
    return (address & mask) == r.base;
}

} // namespace

// Null text gives no value. Whitespace is trimmed at both ends first, because inet_pton accepts
// only the bare dotted form. Its network-order result is turned into host order.
std::optional<std::uint32_t> parseIPv4(const char* text) {
    if (!text)
        return std::nullopt;
    std::string t(text);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
        t.pop_back();
    std::size_t start = 0;
    while (start < t.size() && std::isspace(static_cast<unsigned char>(t[start])))
        ++start;
    in_addr a{};
    if (inet_pton(AF_INET, t.c_str() + start, &a) != 1)
        return std::nullopt;
    return ntohl(a.s_addr);
}

AddressClass classifyIPv4(std::uint32_t address) {
    for (const Range& r : ranges) {
        if (inRange(address, r))
            return r.kind;
    }
    return AddressClass::global;
}

// Text that does not parse is invalid, never global.
AddressClass classifyIPv4(const char* text) {
    auto address = parseIPv4(text);
    return address ? classifyIPv4(*address) : AddressClass::invalid;
}

} // namespace vel
