// SPDX-License-Identifier: MIT
#include "http/DigestChallenge.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <sys/random.h>

#include "base/NameValueList.h"
#include "http/Md5.h"

namespace vel {

namespace {

// Every quote in the value is removed, not only the outer ones. A missing item gives an empty
// string.
String itemValue(const NameValueList& items, const char* name) {
    int i = items.indexOf(name);
    String v;
    if (i >= 0) {
        v = items[i].value;
        v.replaceAll("\"", "");
    }
    return v;
}

// getrandom may return fewer bytes than asked, so it loops. On an error or a zero return,
// std::random_device fills whatever is still missing.
void fillRandom(std::uint8_t* buf, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(buf + got, len - got, 0);
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    if (got < len) {
        std::random_device rd;
        for (; got < len; ++got)
            buf[got] = std::uint8_t(rd());
    }
}

} // namespace

void DigestChallenge::parse(const char* fieldValue) {
    String rest(fieldValue);
    // Drops the scheme word, such as "Digest", up to the first space. With no space, the whole
    // value is parsed as items.
    int space = rest.indexOf(' ');
    if (space >= 0)
        rest.remove(0, space + 1);

    NameValueList items;
    rest.parsePairs(',', '=', items, true);
    realm = itemValue(items, "realm");
    qop = itemValue(items, "qop");
    // The case is normalised so that the comparisons with "auth", "auth-int" and "MD5-SESS" below
    // match.
    qop.toLowerCase();
    nonce = itemValue(items, "nonce");
    opaque = itemValue(items, "opaque");
    algorithm = itemValue(items, "algorithm");
    algorithm.toUpperCase();
}

bool DigestChallenge::isSupportedAlgorithm(const String& algorithm) {
    return algorithm.isEmpty() || algorithm == "MD5" || algorithm == "MD5-SESS";
}

bool DigestChallenge::response(const String& user, const String& password, const char* method,
                               const char* uri, const void* body, int bodyLen, const String& cnonce,
                               String& out) const {
    if (!isSupportedAlgorithm(algorithm))
        return false;
    String a1 = user + ":" + realm + ":" + password;
    // For MD5-sess, A1 is the hash of user:realm:password followed by the server nonce and this
    // client nonce.
    if (algorithm == "MD5-SESS")
        a1 = md5Hex(a1.c_str()) + ":" + nonce + ":" + cnonce;

    String a2 = String(method) + ":" + uri;
    // Only auth-int folds the body's hash into A2.
    if (qop == "auth-int")
        a2 = a2 + ":" + md5HexOf(body, bodyLen);

    out.clear();
    // With a qop, the digest is MD5(HA1:nonce:nc:cnonce:qop:HA2), otherwise MD5(HA1:nonce:HA2).
    // For any other qop, out stays cleared and true is still returned.
    if (qop == "auth" || qop == "auth-int") {
        String all = md5Hex(a1.c_str()) + ":" + nonce + ":" + digestNonceCount + ":" + cnonce + ":" + qop +
                     ":" + md5Hex(a2.c_str());
        out = md5Hex(all.c_str());
    } else if (qop.isEmpty()) {
        String all = md5Hex(a1.c_str()) + ":" + nonce + ":" + md5Hex(a2.c_str());
        out = md5Hex(all.c_str());
    }
    return true;
}

bool DigestChallenge::answer(const String& user, const String& password, const char* method, const char* uri,
                             const void* body, int bodyLen, String& out) const {
    // Every answer of the process uses this one client nonce, paired with the fixed nonce count.
    const String& cnonce = digestClientNonce();
    String digest;
    if (!response(user, password, method, uri, body, bodyLen, cnonce, digest))
        return false;
    out.clear();
    // Every field is quoted except nc, and qop and opaque are written even when empty.
    out.append("username=\"").append(user).append("\", realm=\"").append(realm);
    out.append("\", nonce=\"").append(nonce).append("\", uri=\"").append(uri);
    out.append("\", qop=\"").append(qop).append("\", nc=").append(digestNonceCount);
    out.append(", cnonce=\"").append(cnonce).append("\", response=\"").append(digest);
    out.append("\", opaque=\"").append(opaque).append("\"");
    return true;
}

const String& digestClientNonce() {
    // The static local is initialised once and the same way by concurrent first callers, so the
    // nonce never changes for the process.
    static const String nonce = [] {
        std::uint8_t raw[16];
        fillRandom(raw, sizeof raw);
        return hexText(raw, sizeof raw);
    }();
    return nonce;
}

} // namespace vel
