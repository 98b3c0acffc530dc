// SPDX-License-Identifier: MIT
// Base64 decoding and NTLM challenge reading of a proxy's Proxy-Authenticate text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/Base64.h"
#include "http/NTLMAuthResponse.h"
#include "http/NTLMChallenge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    vel::Array<char> decoded = vel::base64Decode(text.c_str());
    if (decoded.count() > int(size))
        __builtin_trap();

    vel::NTLMChallenge fromText(text.c_str());
    vel::NTLMChallenge fromBytes;
    fromBytes.readBytes(data, int(size));
    for (const vel::NTLMChallenge* c : {&fromText, &fromBytes}) {
        if (c->targetName.length() > vel::NTLMChallenge::MaxTargetChars)
            __builtin_trap();
        // The answer is built from whatever the challenge held.
        vel::NTLMAuthResponse answer = vel::NTLMAuthResponse::answer(*c, "user@DOMAIN", "password");
        if (answer.length() > vel::NTLMAuthResponse::HeaderSize + vel::NTLMAuthResponse::MaxPayload)
            __builtin_trap();
        answer.base64();
    }
    return 0;
}
