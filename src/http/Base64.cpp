// SPDX-License-Identifier: MIT
#include "http/Base64.h"

#include <cstdint>
#include <cstring>

namespace vel {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet, '=' included, give 0, so padding adds only zero bits.
unsigned sextet(char c) {
    if (c >= 'A' && c <= 'Z')
        return unsigned(c - 'A');
    if (c >= 'a' && c <= 'z')
        return unsigned(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return unsigned(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return 0;
}

} // namespace

String base64Encode(const void* data, int len) {
    String out;
    if (!data || len <= 0)
        return out;
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Each started group of three bytes yields four characters: len 5 gives (7/3)*4 = 8.
    out.reserve((len + 2) / 3 * 4);
    for (int i = 0; i < len; i += 3) {
        // n counts this group's bytes. With len 4, the second group has n = 1, so two letters and
        // then "==" are written.
        int n = len - i < 3 ? len - i : 3;
        std::uint32_t v = std::uint32_t(p[i]) << 16;
        if (n > 1)
            v |= std::uint32_t(p[i + 1]) << 8;
        if (n > 2)
            v |= p[i + 2];
        out.append(kAlphabet[(v >> 18) & 63]);
        out.append(kAlphabet[(v >> 12) & 63]);
        out.append(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
        out.append(n > 2 ? kAlphabet[v & 63] : '=');
    }
    return out;
}

Array<char> base64Decode(const char* text) {
    Array<char> out;
    if (!text)
        return out;
    std::size_t groups = std::strlen(text) / 4;
    // The reservation is skipped when groups*3 would not fit an int.
    if (groups > 0 && groups < std::size_t(INT32_MAX / 3))
        out.reserve(int(groups * 3));
    for (const char* p = text;;) {
        char g[4];
        int n = 0;
        while (n < 4 && p[n])
            g[n] = char(p[n] & 0x7f), ++n;
        if (n < 4)
            break;
        p += 4;
        std::uint32_t v = (sextet(g[0]) << 18) | (sextet(g[1]) << 12) | (sextet(g[2]) << 6) | sextet(g[3]);
        char bytes[3] = {char(v >> 16), char(v >> 8), char(v)};
        bool padded = g[3] == '=';
        // One '=' at the end leaves two bytes and two leave one. "TQ==" yields a single byte.
        out.appendBytes(bytes, padded ? (g[2] == '=' ? 1 : 2) : 3);
        if (padded)
            break;
    }
    return out;
}

} // namespace vel
