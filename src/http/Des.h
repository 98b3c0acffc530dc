// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace vel {

// DES (FIPS 46-3) encryption of single 8-byte blocks (ECB), as the LM and NTLM responses use it.
class Des {
public:
    // Spreads 56 key bits (7 bytes, most significant first) over 8 bytes, seven bits per byte in the
    // top positions; the lowest bit of each byte is the parity position that DES ignores.
    static void expandKey(const std::uint8_t key7[7], std::uint8_t key8[8]);

    static void encryptBlock(const std::uint8_t key[8], const std::uint8_t in[8], std::uint8_t out[8]);
};

} // namespace vel
