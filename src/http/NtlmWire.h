// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "base/String.h"
#include "http/Base64.h"

// Little-endian field helpers shared by the NTLMSSP messages.
namespace vel::ntlm {

inline constexpr std::uint8_t signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

inline void put16(std::uint8_t* p, unsigned v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

inline void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}

inline unsigned get16(const std::uint8_t* p) {
    return unsigned(p[0]) | (unsigned(p[1]) << 8);
}

inline std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

// Security buffer: length, maximum length (the same), offset from the message start.
inline void putBuffer(std::uint8_t* p, int length, int offset) {
    put16(p, unsigned(length));
    put16(p + 2, unsigned(length));
    put32(p + 4, std::uint32_t(offset));
}

// Storage of a built NTLMSSP message, zeroed at first, and its Base64 text.
class Message {
public:
    const std::uint8_t* data() const { return bytes; }
    int length() const { return size; }
    String base64() const { return base64Encode(bytes, size); }

protected:
    // Room for the larger header (64 bytes) and a payload of at most 1024 bytes.
    static constexpr int Capacity = 64 + 1024;

    std::uint8_t bytes[Capacity] = {};
    int size = 0;
};

} // namespace vel::ntlm
