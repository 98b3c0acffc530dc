// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/String.h"

namespace vel {

// MD5 message digest (RFC 1321), fed incrementally.
class Md5 {
public:
    static constexpr int DigestSize = 16;

    Md5();
    void update(const void* data, std::size_t len);
    // Ends the message and writes the digest; the object must be reset before reuse.
    void finish(std::uint8_t digest[DigestSize]);
    void reset();

    static void digest(const void* data, std::size_t len, std::uint8_t out[DigestSize]);

private:
    void transform(const std::uint8_t block[64]);

    std::uint32_t state[4];
    std::uint64_t byteCount;
    std::uint8_t buffer[64];
};

// Lowercase hexadecimal text of a byte sequence, two digits per byte.
String hexText(const std::uint8_t* bytes, int len);

// MD5 of the text up to its terminating zero, as 32 lowercase hexadecimal digits.
String md5Hex(const char* text);

// MD5 of arbitrary bytes, as 32 lowercase hexadecimal digits.
String md5HexOf(const void* data, int len);

} // namespace vel
