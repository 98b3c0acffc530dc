// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>

namespace vel {

// MD4 message digest (RFC 1320); only the NT hash of NTLM uses it.
class Md4 {
public:
    static constexpr int DigestSize = 16;

    static void digest(const void* data, std::size_t len, std::uint8_t out[DigestSize]);
};

} // namespace vel
