// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "base/String.h"
#include "http/NtlmWire.h"

namespace vel {

class NTLMChallenge;

// LM and NT (NTLMv1) responses of a password to a server challenge.
void lmResponse(const char* password, const std::uint8_t challenge[8], std::uint8_t out[24]);
void ntResponse(const char* password, const std::uint8_t challenge[8], std::uint8_t out[24]);

// NTLMSSP authenticate message (type 3); texts travel as UTF-16LE.
class NTLMAuthResponse : public ntlm::Message {
public:
    static constexpr int HeaderSize = 64;
    static constexpr int MaxPayload = 1024;
    static_assert(HeaderSize + MaxPayload <= Capacity);
    static constexpr int MaxTextChars = 160;

    NTLMAuthResponse(const char* domain, const char* user, const char* workstation, const std::uint8_t lm[24],
                     const std::uint8_t nt[24], std::uint32_t flags);

    // The answer to a challenge: with an '@' in the user name the user is the part
    // before it and the domain the part after; otherwise the domain is the
    // challenge's target name. The workstation is the user.
    static NTLMAuthResponse answer(const NTLMChallenge& challenge, const String& userName,
                                   const String& password);
};

} // namespace vel
