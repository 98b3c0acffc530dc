// SPDX-License-Identifier: MIT
#pragma once

#include "base/String.h"

namespace vel {

// A Digest challenge (RFC 2617) taken from a Proxy-Authenticate value, and the
// answer to it. The value is read without quote awareness: items are split at
// every ',' and quotes are dropped from the values.
class DigestChallenge {
public:
    DigestChallenge() = default;
    explicit DigestChallenge(const char* fieldValue) { parse(fieldValue); }

    void parse(const char* fieldValue);

    // The Proxy-Authorization value after "Digest ". Returns false, leaving `out`
    // untouched, when the algorithm is neither MD5 nor MD5-sess.
    bool answer(const String& user, const String& password, const char* method, const char* uri,
                const void* body, int bodyLen, String& out) const;

    // The request digest alone, for a given client nonce; false for an unknown
    // algorithm. Empty for a qop other than auth and auth-int.
    bool response(const String& user, const String& password, const char* method, const char* uri,
                  const void* body, int bodyLen, const String& cnonce, String& out) const;

    static bool isSupportedAlgorithm(const String& algorithm);

    String realm;
    String qop; // lower-cased
    String nonce;
    String opaque;
    String algorithm; // upper-cased
};

// The client nonce of every Digest answer of this process: 32 lowercase hex
// digits drawn from the system's random source on first use.
const String& digestClientNonce();

// The nonce count; every answer is the first use of its nonce.
inline constexpr const char* digestNonceCount = "00000001";

} // namespace vel
