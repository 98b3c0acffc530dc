// SPDX-License-Identifier: MIT
// Published test vectors for the authentication building blocks, and the layout
// of the NTLM messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "http/Base64.h"
#include "http/Des.h"
#include "http/DigestChallenge.h"
#include "http/Md4.h"
#include "http/Md5.h"
#include "http/NTLMAuthRequest.h"
#include "http/NTLMAuthResponse.h"
#include "http/NTLMChallenge.h"

using namespace vel;

namespace {

std::vector<std::uint8_t> unhex(const char* hex) {
    std::vector<std::uint8_t> out;
    for (; hex[0] && hex[1]; hex += 2)
        out.push_back(std::uint8_t(std::stoi(std::string(hex, 2), nullptr, 16)));
    return out;
}

std::string hex(const std::uint8_t* p, int n) {
    return hexText(p, n).c_str();
}

std::string bytesOf(const Array<char>& a) {
    return std::string(a.data() ? a.data() : "", std::size_t(a.count()));
}

unsigned le16(const std::uint8_t* p) {
    return p[0] | (p[1] << 8);
}

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

const char* const kDigestInputs[] = {
    "",
    "a",
    "abc",
    "message digest",
    "abcdefghijklmnopqrstuvwxyz",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
};

} // namespace

TEST(Base64Test, Rfc4648VectorsRoundTrip) {
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(base64Encode(c.plain, int(std::strlen(c.plain))).c_str()), c.encoded)
            << c.plain;
        EXPECT_EQ(bytesOf(base64Decode(c.encoded)), c.plain) << c.encoded;
    }
    const std::uint8_t binary[] = {0x00, 0xff, 0xfe, 0x80, 0x7f, 0x3e, 0x3f};
    String text = base64Encode(binary, sizeof binary);
    EXPECT_STREQ(text.c_str(), "AP/+gH8+Pw==");
    EXPECT_EQ(bytesOf(base64Decode(text.c_str())), std::string(reinterpret_cast<const char*>(binary), 7));
}

TEST(Base64Test, DecodeGroupRules) {
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"Zg==", "f"},                                   // two '=' leave one byte
        {"Zm9vYmE", "foo"},                              // a trailing group of three characters is ignored
        {"Zg==Zm9v", "f"},                               // decoding stops after a padded group
        {"Zm8=Zm9v", "fo"}, {"\xda\xed\xb9\xf6", "foo"}, // high bits are cleared before decoding
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bytesOf(base64Decode(c.text)), c.bytes) << c.text;
    EXPECT_EQ(base64Decode(nullptr).count(), 0);
}

TEST(Md5Test, Rfc1321Suite) {
    const char* expected[] = {
        "d41d8cd98f00b204e9800998ecf8427e", "0cc175b9c0f1b6a831c399e269772661",
        "900150983cd24fb0d6963f7d28e17f72", "f96b697d7cb7938d525a2f31aaf161d0",
        "c3fcd3d76192e4007dfb496cca67e13b", "d174ab98d277d9f5a5611c2c9f419d9f",
        "57edf4a22be3c955ac49da2e2107b67a",
    };
    for (int i = 0; i < 7; ++i) {
        EXPECT_STREQ(md5Hex(kDigestInputs[i]).c_str(), expected[i]) << kDigestInputs[i];
        // Fed in uneven pieces, across block boundaries.
        Md5 md;
        const char* s = kDigestInputs[i];
        std::size_t len = std::strlen(s);
        for (std::size_t pos = 0, step = 1; pos < len; pos += step, step = step * 2 + 1)
            md.update(s + pos, std::min(step, len - pos));
        std::uint8_t d[16];
        md.finish(d);
        EXPECT_EQ(hex(d, 16), expected[i]);
    }
    EXPECT_STREQ(md5Hex(nullptr).c_str(), expected[0]);
}

TEST(Md5Test, HexIsAlwaysThirtyTwoLowercaseDigits) {
    std::string input;
    for (int n = 0; n < 200; ++n, input += char('A' + n % 50)) {
        String h = md5Hex(input.c_str());
        ASSERT_EQ(h.length(), 32);
        for (int i = 0; i < 32; ++i)
            ASSERT_TRUE((h[i] >= '0' && h[i] <= '9') || (h[i] >= 'a' && h[i] <= 'f')) << h.c_str();
    }
}

TEST(Md4Test, Rfc1320Suite) {
    const char* expected[] = {
        "31d6cfe0d16ae931b73c59d7e0c089c0", "bde52cb31de33e46245e05fbdbd6fb24",
        "a448017aaf21d8525fc10ae87aa6729d", "d9130a8164549fe818874806e1c7014b",
        "d79e1c308aa5bbcdeea8ed63df412da9", "043f8582f241db351ce627e153e7f0e4",
        "e33b4ddc9c38f2199c3e7b164fcc0536",
    };
    for (int i = 0; i < 7; ++i) {
        std::uint8_t d[16];
        Md4::digest(kDigestInputs[i], std::strlen(kDigestInputs[i]), d);
        EXPECT_EQ(hex(d, 16), expected[i]) << kDigestInputs[i];
    }
}

TEST(DesTest, KnownAnswers) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
        {"0101010101010101", "95f8a5e5dd31d900", "8000000000000000"},
        {"0000000000000000", "0000000000000000", "8ca64de9c1b123a7"},
        // The LM hash constant under the all-zero key: half of the empty LM hash.
        {"0000000000000000", "4b47532140232425", "aad3b435b51404ee"},
    };
    for (const Case& c : cases) {
        auto key = unhex(c.key), plain = unhex(c.plain);
        std::uint8_t out[8];
        Des::encryptBlock(key.data(), plain.data(), out);
        EXPECT_EQ(hex(out, 8), c.cipher) << c.key << " " << c.plain;
    }
}

TEST(DesTest, KeyExpansionSpreadsSevenBitsPerByte) {
    struct Case {
        const char* key7;
        const char* key8;
    } cases[] = {
        {"ffffffffffffff", "fefefefefefefefe"},
        {"80000000000000", "8000000000000000"},
        {"01000000000000", "0080000000000000"},
        {"00000000000001", "0000000000000002"},
    };
    for (const Case& c : cases) {
        auto in = unhex(c.key7);
        std::uint8_t out[8];
        Des::expandKey(in.data(), out);
        EXPECT_EQ(hex(out, 8), c.key8) << c.key7;
    }
}

TEST(DigestTest, Rfc2617Example) {
    DigestChallenge ch(
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    EXPECT_STREQ(ch.realm.c_str(), "testrealm@host.com");
    EXPECT_STREQ(ch.qop.c_str(), "auth"); // no quote awareness: the list is cut at its comma
    EXPECT_STREQ(ch.nonce.c_str(), "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    EXPECT_STREQ(ch.opaque.c_str(), "5ccc069c403ebaf9f0171e9517f40e41");
    EXPECT_TRUE(ch.algorithm.isEmpty());

    String response;
    ASSERT_TRUE(
        ch.response("Mufasa", "Circle Of Life", "GET", "/dir/index.html", nullptr, 0, "0a4f113b", response));
    EXPECT_STREQ(response.c_str(), "6629fae49393a05397450978507c4ef1");
}

TEST(DigestTest, ResponseForms) {
    // Expected values computed independently from the RFC 2617 formulas.
    struct Case {
        const char* challenge;
        const char* method;
        const char* body;
        const char* expected;
    } cases[] = {
        // No qop: the RFC 2069 form.
        {"Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"", "GET", "",
         "670fd8c2df070c60b045671b8b24ff02"},
        // MD5-sess in any case uses the session A1.
        {"Digest realm=testrealm@host.com, qop=auth, algorithm=md5-Sess, "
         "nonce=dcd98b7102dd2f0e8b11d0f600bfb0c093",
         "GET", "", "8e3825c57e897f5a0dec6c2d4e5059d0"},
        {"Digest "
         "realm=\"testrealm@host.com\",qop=\"AUTH-INT\",algorithm=MD5,nonce="
         "\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"",
         "POST", "hello", "b3da9049011b9dafbd8fc28b2deecc0b"},
        // A qop this client does not know yields an empty response.
        {"Digest realm=\"r\", qop=\"auth-conf\", nonce=\"n\"", "GET", "", ""},
    };
    for (const Case& c : cases) {
        DigestChallenge ch(c.challenge);
        String response("unset");
        ASSERT_TRUE(ch.response("Mufasa", "Circle Of Life", c.method, "/dir/index.html", c.body,
                                int(std::strlen(c.body)), "0a4f113b", response))
            << c.challenge;
        EXPECT_STREQ(response.c_str(), c.expected) << c.challenge;
    }
}

TEST(DigestTest, AnswerLayoutAndClientNonce) {
    const String& cnonce = digestClientNonce();
    ASSERT_EQ(cnonce.length(), 32);
    for (int i = 0; i < 32; ++i)
        EXPECT_TRUE((cnonce[i] >= '0' && cnonce[i] <= '9') || (cnonce[i] >= 'a' && cnonce[i] <= 'f'));
    EXPECT_EQ(&digestClientNonce(), &cnonce);

    DigestChallenge ch("Digest realm=\"squid\", nonce=\"abc\"");
    String value, response;
    ASSERT_TRUE(ch.answer("bob", "pw", "CONNECT", "/", nullptr, 0, value));
    ASSERT_TRUE(ch.response("bob", "pw", "CONNECT", "/", nullptr, 0, cnonce, response));
    std::string expected =
        std::string("username=\"bob\", realm=\"squid\", nonce=\"abc\", uri=\"/\", qop=\"\", "
                    "nc=00000001, cnonce=\"") +
        cnonce.c_str() + "\", response=\"" + response.c_str() + "\", opaque=\"\"";
    EXPECT_EQ(std::string(value.c_str()), expected);
    EXPECT_EQ(std::string(value.c_str()).find("pw"), std::string::npos);

    DigestChallenge other("Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256");
    String untouched("x");
    EXPECT_FALSE(other.answer("bob", "pw", "GET", "/", nullptr, 0, untouched));
    EXPECT_STREQ(untouched.c_str(), "x");
}

TEST(NtlmTest, MsNlmpV1Responses) {
    auto challenge = unhex("0123456789abcdef");
    std::uint8_t out[24];
    lmResponse("Password", challenge.data(), out);
    EXPECT_EQ(hex(out, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    ntResponse("Password", challenge.data(), out);
    EXPECT_EQ(hex(out, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    // The LM response ignores case.
    lmResponse("pASSWORD", challenge.data(), out);
    EXPECT_EQ(hex(out, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
}

TEST(NtlmTest, PasswordLengthLimits) {
    auto challenge = unhex("0123456789abcdef");
    std::uint8_t a[24], b[24];
    const char* twenty = "abcdefghijklmnopqrst";
    lmResponse(twenty, challenge.data(), a);
    lmResponse("abcdefghijklmn", challenge.data(), b);
    EXPECT_EQ(hex(a, 24), hex(b, 24));
    ntResponse(twenty, challenge.data(), a);
    ntResponse("abcdefghijklmn", challenge.data(), b);
    EXPECT_NE(hex(a, 24), hex(b, 24));

    std::string longer(128, 'p');
    ntResponse((longer + "tail").c_str(), challenge.data(), a);
    ntResponse(longer.c_str(), challenge.data(), b);
    EXPECT_EQ(hex(a, 24), hex(b, 24));
}

TEST(NtlmTest, NegotiateMessage) {
    NTLMAuthRequest corp = NTLMAuthRequest::fromDomainText("corp");
    ASSERT_EQ(corp.length(), 40);
    EXPECT_EQ(hex(corp.data(), 40), "4e544c4d53535000"
                                    "01000000"
                                    "07b20000"
                                    "0400040020000000"
                                    "0400040024000000"
                                    "434f5250434f5250");
    EXPECT_STREQ(corp.base64().c_str(), base64Encode(corp.data(), 40).c_str());

    NTLMAuthRequest at = NTLMAuthRequest::fromDomainText("dom@Host");
    ASSERT_EQ(at.length(), 32 + 3 + 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(at.data()) + 32, 11), "DOMDOM@HOST");
    EXPECT_EQ(le16(at.data() + 24), 8u);
    EXPECT_EQ(le32(at.data() + 28), 35u);

    // Texts too long for the payload are cut so that both fit.
    std::string huge(3000, 'x');
    NTLMAuthRequest cut(huge.c_str(), huge.c_str());
    EXPECT_LE(cut.length(), NTLMAuthRequest::HeaderSize + NTLMAuthRequest::MaxPayload);
    unsigned domainLen = le16(cut.data() + 16), stationLen = le16(cut.data() + 24);
    EXPECT_GT(domainLen, 0u);
    EXPECT_EQ(le32(cut.data() + 28), 32 + domainLen);
    EXPECT_EQ(int(32 + domainLen + stationLen), cut.length());
}

namespace {

// A challenge message with a target name placed where the case wants it.
std::vector<std::uint8_t> challengeMessage(const std::string& target, std::uint32_t offset,
                                           std::size_t total = 0) {
    std::vector<std::uint8_t> m(total ? total : offset + 2 * target.size() + 8, 0);
    std::memcpy(m.data(), "NTLMSSP", 8);
    m[8] = 2;
    unsigned len = unsigned(2 * target.size());
    m[12] = std::uint8_t(len), m[13] = std::uint8_t(len >> 8);
    m[14] = m[12], m[15] = m[13];
    for (int i = 0; i < 4; ++i)
        m[16 + i] = std::uint8_t(offset >> (8 * i));
    const std::uint8_t flags[4] = {0x05, 0x82, 0x89, 0xa2};
    std::memcpy(m.data() + 20, flags, 4);
    auto ch = unhex("0123456789abcdef");
    std::memcpy(m.data() + 24, ch.data(), 8);
    for (std::size_t i = 0; i < target.size() && offset + 2 * i + 1 < m.size(); ++i)
        m[offset + 2 * i] = std::uint8_t(target[i]);
    return m;
}

} // namespace

TEST(NtlmTest, ChallengeReading) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> message;
        const char* target;
        bool zeroed;
    } cases[] = {
        {"target at 48", challengeMessage("DOMAIN", 48), "DOMAIN", false},
        {"target at 56", challengeMessage("Corp", 56), "Corp", false},
        {"offset 40 is inside the header", challengeMessage("DOMAIN", 40), "", false},
        {"name running past 1072", challengeMessage("ABCDEFGH", 1064, 1076), "", false},
        {"high bits stripped", challengeMessage("\xc1\xc2", 48), "AB", false},
        {"longer than 1076 bytes", challengeMessage("DOMAIN", 48, 1077), "", true},
        {"name ending at 1072", challengeMessage("ABCD", 1064, 1076), "ABCD", false},
        {"exactly 1076 bytes", challengeMessage("DOMAIN", 48, 1076), "DOMAIN", false},
    };
    for (const Case& c : cases) {
        String text = base64Encode(c.message.data(), int(c.message.size()));
        NTLMChallenge ch(text.c_str());
        EXPECT_STREQ(ch.targetName.c_str(), c.target) << c.what;
        EXPECT_EQ(ch.flags, c.zeroed ? 0u : 0xa2898205u) << c.what;
        EXPECT_EQ(hex(ch.challenge, 8), c.zeroed ? "0000000000000000" : "0123456789abcdef") << c.what;
    }

    NTLMChallenge longName(
        base64Encode(challengeMessage(std::string(400, 'N'), 48).data(), 48 + 800 + 8).c_str());
    EXPECT_EQ(longName.targetName.length(), NTLMChallenge::MaxTargetChars);

    // A short message reads as if padded with zeros.
    NTLMChallenge tiny("TlRMTVNTUAAC");
    EXPECT_EQ(tiny.flags, 0u);
    EXPECT_TRUE(tiny.targetName.isEmpty());
}

TEST(NtlmTest, AuthenticateMessageLayout) {
    NTLMChallenge ch;
    auto m = challengeMessage("TARGET", 48);
    ch.readBytes(m.data(), int(m.size()));

    struct Case {
        const char* user;
        const char* domain;
        const char* name;
    } cases[] = {{"alice@CORP", "CORP", "alice"}, {"alice", "TARGET", "alice"}};
    for (const Case& c : cases) {
        NTLMAuthResponse msg = NTLMAuthResponse::answer(ch, c.user, "Password");
        const std::uint8_t* p = msg.data();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 8), std::string("NTLMSSP\0", 8));
        EXPECT_EQ(le32(p + 8), 3u);
        EXPECT_EQ(le32(p + 60), 0xa2898205u);

        auto field = [&](int at) {
            EXPECT_EQ(le16(p + at), le16(p + at + 2));
            return std::string(reinterpret_cast<const char*>(p) + le32(p + at + 4), le16(p + at));
        };
        auto utf16 = [](const char* s) {
            std::string out;
            for (; *s; ++s)
                out += *s, out += '\0';
            return out;
        };
        EXPECT_EQ(le32(p + 32), 64u);
        EXPECT_EQ(field(28), utf16(c.domain)) << c.user;
        EXPECT_EQ(field(36), utf16(c.name)) << c.user;
        EXPECT_EQ(field(44), utf16(c.name)) << c.user;
        std::string lm = field(12), nt = field(20);
        EXPECT_EQ(hex(reinterpret_cast<const std::uint8_t*>(lm.data()), 24),
                  "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
        EXPECT_EQ(hex(reinterpret_cast<const std::uint8_t*>(nt.data()), 24),
                  "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
        // Payload without gaps: domain, user, workstation, LM, NT; then the empty session key.
        int payload = int(2 * (std::strlen(c.domain) + 2 * std::strlen(c.name))) + 48;
        EXPECT_EQ(le32(p + 12 + 4), 64u + payload - 48);
        EXPECT_EQ(le32(p + 20 + 4), 64u + payload - 24);
        EXPECT_EQ(le16(p + 52), 0u);
        EXPECT_EQ(le32(p + 56), 64u + payload);
        EXPECT_EQ(msg.length(), 64 + payload);
    }

    // Long texts are cut to 160 characters each.
    std::string longUser(300, 'u');
    NTLMAuthResponse cut = NTLMAuthResponse::answer(ch, longUser.c_str(), "pw");
    EXPECT_EQ(le16(cut.data() + 36), 320u);
    EXPECT_EQ(cut.length(), 64 + 12 + 320 + 320 + 48);
}
