// SPDX-License-Identifier: MIT
#include "http/Md5.h"

#include <cstring>

namespace vel {

namespace {

inline std::uint32_t rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// MD5 reads and writes its words little-endian.
inline std::uint32_t load32le(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

inline void store32le(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

// T[i] = floor(2^32 * abs(sin(i + 1)))
constexpr std::uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation amounts, one row per round of 16 steps, used in turn.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

} // namespace

Md5::Md5() {
    reset();
}

// The standard initial state; clearing byteCount also empties the buffer logically.
void Md5::reset() {
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    byteCount = 0;
    std::memset(buffer, 0, sizeof buffer);
}

// Compresses one 64-byte block into `state` in 64 steps, four rounds of 16 each.
void Md5::transform(const std::uint8_t block[64]) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = load32le(block + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int k;
        // Each round has its own mixing function and word order.
        switch (i / 16) {
        case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            // Round two steps through the words by 5, for example i = 17 gives k = 6. Round three
            // steps by 3 (i = 33 gives 8), and round four by 7 (i = 50 gives 14).
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
            break;
        }
        std::uint32_t t = d;
        d = c;
        c = b;
        // Only b takes the new value; the other registers shift along.
        b = b + rotl(a + f + kT[i] + x[k], kShift[i / 16][i % 4]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// Any amount of input may be passed in any number of calls, because partial blocks wait in
// `buffer`.
void Md5::update(const void* data, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // The number of bytes already waiting in `buffer`, taken before the count grows.
    std::size_t used = std::size_t(byteCount % 64);
    byteCount += len;
    if (used) {
        std::size_t take = 64 - used < len ? 64 - used : len;
        std::memcpy(buffer + used, p, take);
        p += take;
        len -= take;
        // If the buffer still isn't full, the input is used up and nothing is compressed yet.
        if (used + take < 64)
            return;
        transform(buffer);
    }
    // Whole blocks are compressed directly from the input without copying, and only the leftover
    // bytes are buffered.
    for (; len >= 64; p += 64, len -= 64)
        transform(p);
    if (len)
        std::memcpy(buffer, p, len);
}

void Md5::finish(std::uint8_t digest[DigestSize]) {
    // The length is taken before padding, because update() raises byteCount.
    std::uint64_t bits = byteCount * 8;
    static const std::uint8_t pad[64] = {0x80};
    std::size_t used = std::size_t(byteCount % 64);
    // Pads up to 56 bytes mod 64. For example, used 60 takes 60 pad bytes, reaching 120, and the 8
    // length bytes then end exactly at 128.
    update(pad, used < 56 ? 56 - used : 120 - used);
    std::uint8_t lenBytes[8];
    store32le(lenBytes, std::uint32_t(bits));
    store32le(lenBytes + 4, std::uint32_t(bits >> 32));
    update(lenBytes, 8);
    for (int i = 0; i < 4; ++i)
        store32le(digest + 4 * i, state[i]);
}

// A one-shot digest through a fresh object.
void Md5::digest(const void* data, std::size_t len, std::uint8_t out[DigestSize]) {
    Md5 md;
    md.update(data, len);
    md.finish(out);
}

// The high nibble comes first, so the byte 0x0f gives "0f". A zero len gives empty text.
String hexText(const std::uint8_t* bytes, int len) {
    static const char digits[] = "0123456789abcdef";
    String out;
    out.reserve(2 * len);
    for (int i = 0; i < len; ++i) {
        out.append(digits[bytes[i] >> 4]);
        out.append(digits[bytes[i] & 15]);
    }
    return out;
}

// A negative len is treated as zero, which gives the digest of no bytes.
String md5HexOf(const void* data, int len) {
    std::uint8_t d[Md5::DigestSize];
    Md5::digest(data, len > 0 ? std::size_t(len) : 0, d);
    return hexText(d, Md5::DigestSize);
}

// A null text gives the digest of no bytes, the same as an empty one.
String md5Hex(const char* text) {
    return md5HexOf(text, text ? int(std::strlen(text)) : 0);
}

} // namespace vel
