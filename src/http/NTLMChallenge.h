// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "base/String.h"

namespace vel {

// The fields of an NTLMSSP challenge message (type 2) that the answer needs.
class NTLMChallenge {
public:
    // Decoded messages longer than this are not taken: the fields stay zero.
    static constexpr int AreaSize = 1076;
    static constexpr int MaxTargetChars = 319;

    NTLMChallenge() = default;
    explicit NTLMChallenge(const char* base64Text) { read(base64Text); }

    void read(const char* base64Text);
    // Reads a decoded message; the area beyond `len` counts as zeros.
    void readBytes(const std::uint8_t* message, int len);

    String targetName;
    std::uint32_t flags = 0;
    std::uint8_t challenge[8] = {};
};

} // namespace vel
