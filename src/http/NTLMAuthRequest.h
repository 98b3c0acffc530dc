// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "base/String.h"
#include "http/NtlmWire.h"

namespace vel {

// NTLMSSP negotiate message (type 1) with OEM domain and workstation texts.
class NTLMAuthRequest : public ntlm::Message {
public:
    static constexpr int HeaderSize = 32;
    static constexpr int MaxPayload = 1024;
    static_assert(HeaderSize + MaxPayload <= Capacity);
    // Each text is cut to this many bytes, so both always fit the payload.
    static constexpr int MaxTextLength = MaxPayload / 2;
    static constexpr std::uint32_t Flags = 0x0000B207;

    NTLMAuthRequest(const char* domain, const char* workstation);

    // The message a proxy handshake sends for its domain text: upper-cased; with
    // an '@' the domain is the part before it and the workstation the whole text.
    static NTLMAuthRequest fromDomainText(const String& domainText);
};

} // namespace vel
