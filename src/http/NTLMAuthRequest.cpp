// SPDX-License-Identifier: MIT
#include "http/NTLMAuthRequest.h"

#include <cstring>

#include "http/NtlmWire.h"

namespace vel {

NTLMAuthRequest::NTLMAuthRequest(const char* domain, const char* workstation) {
    // Texts are cut at MaxTextLength, so the payload is at most 1024 bytes.
    int domainLen = domain ? int(strnlen(domain, MaxTextLength)) : 0;
    int stationLen = workstation ? int(strnlen(workstation, MaxTextLength)) : 0;

    // The layout is the signature, type 1 at 8, flags at 12, and security buffers for domain at 16
    // and workstation at 24. The payload starts at 32 with the domain, then the workstation.
    std::memcpy(bytes, ntlm::signature, sizeof ntlm::signature);
    ntlm::put32(bytes + 8, 1);
    ntlm::put32(bytes + 12, Flags);
    ntlm::putBuffer(bytes + 16, domainLen, HeaderSize);
    ntlm::putBuffer(bytes + 24, stationLen, HeaderSize + domainLen);
    if (domainLen)
        std::memcpy(bytes + HeaderSize, domain, std::size_t(domainLen));
    if (stationLen)
        std::memcpy(bytes + HeaderSize + domainLen, workstation, std::size_t(stationLen));
    size = HeaderSize + domainLen + stationLen;
}

// "CORP@HOST" gives domain "CORP" and workstation "CORP@HOST". Without an '@', both are the whole
// upper-cased text.
NTLMAuthRequest NTLMAuthRequest::fromDomainText(const String& domainText) {
    String upper(domainText);
    upper.toUpperCase();
    int at = upper.indexOf('@');
    if (at >= 0)
        return NTLMAuthRequest(upper.substring(0, at).c_str(), upper.c_str());
    return NTLMAuthRequest(upper.c_str(), upper.c_str());
}

} // namespace vel
