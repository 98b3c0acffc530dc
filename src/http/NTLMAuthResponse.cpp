// SPDX-License-Identifier: MIT
#include "http/NTLMAuthResponse.h"

#include <cstring>

#include "http/Des.h"
#include "http/Md4.h"
#include "http/NTLMChallenge.h"
#include "http/NtlmWire.h"

namespace vel {

namespace {

// Three DES keys from a 16-byte hash padded with five zero bytes.
void desResponse(const std::uint8_t hash[16], const std::uint8_t challenge[8], std::uint8_t out[24]) {
    std::uint8_t padded[21] = {};
    std::memcpy(padded, hash, 16);
    // The 21 bytes are split into three 7-byte keys, and each, expanded to a DES key, encrypts the
    // same 8-byte challenge into its own third of `out`.
    for (int i = 0; i < 3; ++i) {
        std::uint8_t key[8];
        Des::expandKey(padded + 7 * i, key);
        Des::encryptBlock(key, challenge, out + 8 * i);
    }
    // Key material is wiped before return.
    explicit_bzero(padded, sizeof padded);
}

// Each character paired with a zero byte; returns the bytes written.
int putUtf16(std::uint8_t* p, const char* text, int maxChars) {
    // At most maxChars bytes are taken. Each byte becomes the low byte of a UTF-16LE unit, and a
    // null text writes nothing.
    int n = text ? int(strnlen(text, std::size_t(maxChars))) : 0;
    for (int i = 0; i < n; ++i) {
        p[2 * i] = std::uint8_t(text[i]);
        p[2 * i + 1] = 0;
    }
    return 2 * n;
}

} // namespace

// LM hash: the first 14 password bytes, with only ASCII a-z upper-cased and the rest zero-padded,
// form two 7-byte DES keys. Each key encrypts the fixed text into one half of the hash.
void lmResponse(const char* password, const std::uint8_t challenge[8], std::uint8_t out[24]) {
    static const std::uint8_t magic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    std::uint8_t block[14] = {};
    for (int i = 0; password && i < 14 && password[i]; ++i) {
        char c = password[i];
        block[i] = std::uint8_t(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    std::uint8_t hash[16];
    for (int half = 0; half < 2; ++half) {
        std::uint8_t key[8];
        Des::expandKey(block + 7 * half, key);
        Des::encryptBlock(key, magic, hash + 8 * half);
    }
    desResponse(hash, challenge, out);
    explicit_bzero(block, sizeof block);
    explicit_bzero(hash, sizeof hash);
}

void ntResponse(const char* password, const std::uint8_t challenge[8], std::uint8_t out[24]) {
    std::uint8_t unicode[256];
    // 128 characters fill the 256-byte buffer exactly, and longer passwords are cut. The NT hash
    // is MD4 of this UTF-16LE text.
    int len = putUtf16(unicode, password, 128);
    std::uint8_t hash[16];
    Md4::digest(unicode, std::size_t(len), hash);
    desResponse(hash, challenge, out);
    explicit_bzero(unicode, sizeof unicode);
    explicit_bzero(hash, sizeof hash);
}

NTLMAuthResponse::NTLMAuthResponse(const char* domain, const char* user, const char* workstation,
                                   const std::uint8_t lm[24], const std::uint8_t nt[24],
                                   std::uint32_t flags) {
    // The layout is the signature, type 3 at 8, and security buffers for LM at 12, NT at 20,
    // domain at 28, user at 36 and workstation at 44, then flags at 60. The payload from 64 holds
    // domain, user, workstation, LM and NT in that order.
    std::memcpy(bytes, ntlm::signature, sizeof ntlm::signature);
    ntlm::put32(bytes + 8, 3);

    int pos = HeaderSize;
    int domainLen = putUtf16(bytes + pos, domain, MaxTextChars);
    ntlm::putBuffer(bytes + 28, domainLen, pos);
    pos += domainLen;
    // Three texts of at most 320 bytes each plus the 48 response bytes come to 1008, within
    // MaxPayload.
    int userLen = putUtf16(bytes + pos, user, MaxTextChars);
    ntlm::putBuffer(bytes + 36, userLen, pos);
    pos += userLen;
    int stationLen = putUtf16(bytes + pos, workstation, MaxTextChars);
    ntlm::putBuffer(bytes + 44, stationLen, pos);
    pos += stationLen;
    std::memcpy(bytes + pos, lm, 24);
    ntlm::putBuffer(bytes + 12, 24, pos);
    pos += 24;
    std::memcpy(bytes + pos, nt, 24);
    ntlm::putBuffer(bytes + 20, 24, pos);
    pos += 24;
    // The buffer at 52 is empty and points at the end of the payload.
    ntlm::putBuffer(bytes + 52, 0, pos);
    ntlm::put32(bytes + 60, flags);
    size = pos;
}

NTLMAuthResponse NTLMAuthResponse::answer(const NTLMChallenge& challenge, const String& userName,
                                          const String& password) {
    String user(userName), domain(challenge.targetName);
    // "alice@CORP" gives user "alice" and domain "CORP"; otherwise the domain is the challenge's
    // target name.
    int at = userName.indexOf('@');
    if (at >= 0) {
        user = userName.substring(0, at);
        domain = userName.substring(at + 1);
    }
    std::uint8_t lm[24], nt[24];
    lmResponse(password.c_str(), challenge.challenge, lm);
    ntResponse(password.c_str(), challenge.challenge, nt);
    // The workstation is sent as the user name, and the challenge's flags are sent back unchanged.
    return NTLMAuthResponse(domain.c_str(), user.c_str(), user.c_str(), lm, nt, challenge.flags);
}

} // namespace vel
