// SPDX-License-Identifier: MIT
#include "http/Md4.h"

#include <cstring>

namespace vel {

namespace {

inline std::uint32_t rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// One MD4 compression of a 64-byte block into `state`, with the block read as sixteen
// little-endian words.
void md4Block(std::uint32_t state[4], const std::uint8_t block[64]) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        const std::uint8_t* p = block + 4 * i;
        x[i] = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
               (std::uint32_t(p[3]) << 24);
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto h = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };

    // Round one takes the words in order, rotating by 3, 7, 11 and 19 in turn. The shuffle after
    // each step moves the roles along so the new value lands in b.
    static constexpr int r1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
        std::uint32_t t = rotl(a + f(b, c, d) + x[i], r1[i % 4]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    // Rounds two and three take the words in these orders and add their own round constants.
    static constexpr int order2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static constexpr int r2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
        std::uint32_t t = rotl(a + g(b, c, d) + x[order2[i]] + 0x5a827999u, r2[i % 4]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    static constexpr int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    static constexpr int r3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
        std::uint32_t t = rotl(a + h(b, c, d) + x[order3[i]] + 0x6ed9eba1u, r3[i % 4]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    // Adding into the previous state chains each block onto the ones before.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

// Whole 64-byte blocks are taken straight from `data`; the rest is padded in `tail`.
void Md4::digest(const void* data, std::size_t len, std::uint8_t out[DigestSize]) {
    std::uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t rest = len;
    for (; rest >= 64; p += 64, rest -= 64)
        md4Block(state, p);

    std::uint8_t tail[128] = {};
    if (rest)
        std::memcpy(tail, p, rest);
    // 0x80 follows the last byte, and the bit length fills the last 8 bytes of the padded tail,
    // low byte first.
    tail[rest] = 0x80;
    // A rest of 56 or more leaves no room for the length, so two blocks are needed. With len 60,
    // 0x80 goes at 60 and the length at 120..127; len 0 gives one block with 0x80 at 0.
    std::size_t tailLen = rest < 56 ? 64 : 128;
    std::uint64_t bits = std::uint64_t(len) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tailLen - 8 + i] = std::uint8_t(bits >> (8 * i));
    md4Block(state, tail);
    if (tailLen == 128)
        md4Block(state, tail + 64);

    // The digest is the four state words, each written low byte first.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = std::uint8_t(state[i] >> (8 * j));
}

} // namespace vel
