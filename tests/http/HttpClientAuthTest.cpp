// SPDX-License-Identifier: MIT
// The HTTP client's answers to a forwarding proxy's 407 challenge.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "http/Base64.h"
#include "http/DigestChallenge.h"
#include "http/HttpClient.h"
#include "http/NTLMAuthResponse.h"
#include "support/HttpChecks.h"
#include "support/ProxyChecks.h"
#include "support/ScriptedServer.h"

using namespace vel;
using namespace vel::test;

namespace {

// Builds a 407 reply that carries the given Proxy-Authenticate fields (an empty string gives none)
// and a six-byte body, which matches its Content-Length of 6.
std::string challenge(const std::string& fields) {
    return "HTTP/1.1 407 Proxy Authentication Required\r\n" + fields + "Content-Length: 6\r\n\r\ndenied";
}

// Value of a field in the n-th request of a recorded exchange.
std::string fieldOf(const std::string& recorded, int request, const std::string& name) {
    // Steps over `request` earlier heads. Each find lands on the end-of-head marker, and +4 moves
    // past it, so the code takes that marker to be four bytes. Request 0 starts at offset 0.
    std::size_t start = 0;
    for (int i = 0; i < request; ++i)
        start = recorded.find(endOfHead, start) + 4;
    std::size_t end = recorded.find(endOfHead, start);
    std::size_t at = recorded.find("\r\n" + name + ": ", start);
    if (at == std::string::npos || at > end)
        return "<none>";
    // Skips the leading "\r\n" and the ": " after the name. For "\r\nHost: x" with name "Host", at
    // moves 4 + 4 = 8 bytes to "x", and the value runs to the next line break.
    at += name.size() + 4;
    return recorded.substr(at, recorded.find("\r\n", at) - at);
}

using Outcome = ProxyOutcome;

// Each test gets its own fixture, but the loop cases inside one test share `client` and `out`.
// Anything the client saves in one case is still there in the next.
struct AuthFixture : ::testing::Test {
    HttpClient client;
    Array<char> out;

    // Points the client at the scripted server on loopback as its forwarding proxy, with the
    // credentials it answers challenges with.
    void useProxy(const ScriptedServer& proxy, const char* user, const char* password) {
        client.proxy.type = ProxyClient::HttpTunnel; // the client's plain forwarding proxy
        client.proxy.proxyHost = "127.0.0.1";
        client.proxy.proxyPort = proxy.port();
        client.proxy.userName = String(user);
        client.proxy.password = String(password);
    }
    // Reports one request as a ProxyOutcome so cases can compare outcomes directly. The default
    // URL is absolute, and the proxy receives it as is.
    Outcome get(const char* url = "http://origin.example/page") {
        return proxyOutcome([&] { client.get(url, &out); });
    }
};

} // namespace

TEST_F(AuthFixture, SchemeChoice) {
    // Each case gives the challenge fields, the expected outcome and the Proxy-Authorization that
    // the retry must carry. Basic is answered when it is offered beside Negotiate or NTLM, in any
    // letter case. A lone Negotiate, or no field at all, ends in UnknownRequired with no retry.
    struct Case {
        std::string fields;
        Outcome outcome;
        const char* sent;
    } cases[] = {
        {"Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: Basic realm=x\r\n", Outcome::Connected,
         "Basic dTpw"},
        {"Proxy-Authenticate: BASIC realm=x\r\nProxy-Authenticate: NTLM\r\n", Outcome::Connected,
         "Basic dTpw"},
        {"Proxy-Authenticate: Negotiate\r\n", Outcome::UnknownRequired, "<none>"},
        {"", Outcome::UnknownRequired, "<none>"},
    };
    for (const Case& c : cases) {
        ScriptedServer proxy(
            {Script().expect(endOfHead).send(challenge(c.fields)).expect(endOfHead).send(ok("body"))});
        useProxy(proxy, "u", "p");
        EXPECT_EQ(get(), c.outcome) << c.fields;
        // The recording is read only after the server has finished.
        proxy.stop();
        EXPECT_EQ(fieldOf(proxy.received(0), 1, "Proxy-Authorization"), c.sent) << c.fields;
        if (c.outcome == Outcome::Connected) {
            EXPECT_EQ(text(out), "body");
        }
        // Clears the answer a Connected case saved, so it cannot lead the next case's first
        // request and shift which request carries the field.
        client.savedProxyAuthorization.clear();
    }
}

TEST_F(AuthFixture, BasicAnswerIsKeptForLaterRequests) {
    ScriptedServer proxy({Script()
                              .expect(endOfHead)
                              .send(challenge("Proxy-Authenticate: Basic realm=\"squid\"\r\n"))
                              .expect(endOfHead)
                              .send(ok("first"))
                              .expect(endOfHead)
                              .send(ok("second"))});
    useProxy(proxy, "Aladdin", ""); // an empty password still gets its colon
    ASSERT_EQ(get(), Outcome::Connected);
    EXPECT_EQ(text(out), "first");
    EXPECT_STREQ(client.savedProxyAuthorization.c_str(), "Basic QWxhZGRpbjo=");
    // No second 407 is scripted, so this request succeeds only because the saved value goes out
    // before any challenge.
    ASSERT_EQ(get("http://origin.example/next"), Outcome::Connected);
    EXPECT_EQ(text(out), "second");
    ASSERT_TRUE(proxy.waitFinished(5000));
    std::string sent = proxy.received(0);
    // The first request goes out bare. Request 1 is the retry after the challenge, and request 2,
    // from the second get, reuses the saved answer unasked.
    EXPECT_EQ(fieldOf(sent, 0, "Proxy-Authorization"), "<none>");
    EXPECT_EQ(fieldOf(sent, 1, "Proxy-Authorization"), "Basic QWxhZGRpbjo=");
    EXPECT_EQ(fieldOf(sent, 2, "Proxy-Authorization"), "Basic QWxhZGRpbjo=");
    // rfind at position 0 is a starts-with test. The request line holds the absolute URL and
    // HTTP/1.0, the form a forwarding proxy receives.
    EXPECT_EQ(sent.rfind("GET http://origin.example/page HTTP/1.0\r\n", 0), 0u);
}

TEST_F(AuthFixture, RefusedCredentialsAreNotSentForever) {
    const std::string basic = challenge("Proxy-Authenticate: Basic realm=x\r\n");
    // Four challenges are scripted, yet only two requests may arrive.
    ScriptedServer proxy({Script()
                              .expect(endOfHead)
                              .send(basic)
                              .expect(endOfHead)
                              .send(basic)
                              .expect(endOfHead)
                              .send(basic)
                              .expect(endOfHead)
                              .send(basic)});
    useProxy(proxy, "u", "wrong");
    // Seeds an answer bound to this proxy's host and port, so the first request carries it before
    // any challenge.
    client.savedProxyAuthorization = "Basic old";
    client.savedProxyAuthorizationHost = "127.0.0.1";
    client.savedProxyAuthorizationPort = proxy.port();
    EXPECT_EQ(get(), Outcome::AuthFailed);
    // The refused fresh answer does not replace the saved one.
    EXPECT_STREQ(client.savedProxyAuthorization.c_str(), "Basic old");
    proxy.stop();
    // The saved value, then one fresh answer.
    std::string sent = proxy.received(0);
    EXPECT_EQ(fieldOf(sent, 0, "Proxy-Authorization"), "Basic old");
    EXPECT_EQ(fieldOf(sent, 1, "Proxy-Authorization"), "Basic dTp3cm9uZw==");
    // No third head arrived: the client gave up once the saved value and one fresh answer had both
    // drawn a 407.
    EXPECT_EQ(fieldOf(sent, 2, "Proxy-Authorization"), "<none>");
}

TEST_F(AuthFixture, ASavedAnswerGoesOnlyToTheProxyThatAskedForIt) {
    const std::string basic = challenge("Proxy-Authenticate: Basic realm=x\r\n");
    ScriptedServer a({Script().expect(endOfHead).send(basic).expect(endOfHead).send(ok("a"))});
    ScriptedServer b({Script().expect(endOfHead).send(basic).expect(endOfHead).send(ok("b"))});
    ScriptedServer c({Script().expect(endOfHead).send(ok("c"))});
    useProxy(a, "u", "p");
    ASSERT_EQ(get(), Outcome::Connected);
    // Switches to b with other credentials. b's first request must still go out bare, although an
    // answer for a was saved.
    useProxy(b, "bee", "pw");
    ASSERT_EQ(get(), Outcome::Connected);
    EXPECT_EQ(text(out), "b");
    // The client in front of an origin server that never asked sends nothing either.
    client.proxy.type = ProxyClient::Direct;
    ASSERT_EQ(get(("http://127.0.0.1:" + std::to_string(c.port()) + "/").c_str()), Outcome::Connected);
    a.stop();
    b.stop();
    c.stop();
    // Each proxy's retry carries the answer built from its own user and password.
    EXPECT_EQ(fieldOf(a.received(0), 1, "Proxy-Authorization"), "Basic dTpw");
    EXPECT_EQ(fieldOf(b.received(0), 0, "Proxy-Authorization"), "<none>");
    EXPECT_EQ(fieldOf(b.received(0), 1, "Proxy-Authorization"), "Basic YmVlOnB3");
    EXPECT_EQ(fieldOf(c.received(0), 0, "Proxy-Authorization"), "<none>");
}

TEST_F(AuthFixture, MissingUserNameNamesTheScheme) {
    struct Case {
        const char* field;
        Outcome outcome;
    } cases[] = {
        {"Proxy-Authenticate: Basic realm=x\r\n", Outcome::BasicRequired},
        {"Proxy-Authenticate: Digest realm=x, nonce=y\r\n", Outcome::DigestRequired},
        {"Proxy-Authenticate: NTLM\r\n", Outcome::NtlmRequired},
    };
    for (const Case& c : cases) {
        ScriptedServer proxy({Script().expect(endOfHead).send(challenge(c.field))});
        // An empty user name makes the client stop at the first challenge, with an outcome naming
        // the offered scheme. The script expects only one request.
        useProxy(proxy, "", "pw");
        EXPECT_EQ(get(), c.outcome) << c.field;
        EXPECT_TRUE(client.savedProxyAuthorization.isEmpty());
    }
}

TEST_F(AuthFixture, DigestAnswer) {
    struct Case {
        const char* field;
        bool post;
        // The value expected in the answer's qop field. The third case offers no qop, and its
        // answer then carries qop="" and opaque="".
        const char* qop;
    } cases[] = {
        {"Proxy-Authenticate: Digest realm=\"Squid proxy\", nonce=\"n0nce\", qop=\"auth\", opaque=\"op\"\r\n",
         false, "auth"},
        {"Proxy-Authenticate: Digest realm=\"Squid proxy\", "
         "nonce=\"n0nce\", qop=\"auth-int\", algorithm=MD5-sess\r\n",
         true, "auth-int"},
        // The Digest field is the one answered, also behind a Negotiate field.
        {"Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: Digest realm=\"Squid proxy\", "
         "nonce=\"n0nce\"\r\n",
         false, ""},
    };
    for (const Case& c : cases) {
        ScriptedServer proxy(
            {Script().expect(endOfHead).send(challenge(c.field)).expect(endOfHead).send(ok("ok"))});
        useProxy(proxy, "Mufasa", "Circle Of Life");
        Array<char> body;
        body.appendBytes("payload", 7);
        const char* url = "http://origin.example/dir/index.html?x=1";
        // In the POST case the seven-byte body goes out. The expected response below includes it
        // for auth-int.
        ASSERT_EQ(proxyOutcome([&] { c.post ? client.post(url, body, &out) : client.get(url, &out); }),
                  Outcome::Connected)
            << c.field;
        ASSERT_TRUE(proxy.waitFinished(5000));
        std::string answer = fieldOf(proxy.received(0), 1, "Proxy-Authorization");

        DigestChallenge ch;
        String field(c.field);
        // Parses from the word Digest onward. This skips the field name and, in the third case,
        // the Negotiate field before it.
        ch.parse(field.substring(field.indexOf("Digest")).c_str());
        String expected;
        // The expected response uses the path and query only, not the absolute URL sent to the
        // proxy. It uses the nonce digestClientNonce gives, so the whole answer can be matched
        // byte for byte.
        ASSERT_TRUE(ch.response("Mufasa", "Circle Of Life", c.post ? "POST" : "GET", "/dir/index.html?x=1",
                                c.post ? "payload" : nullptr, c.post ? 7 : 0, digestClientNonce(), expected));
        // nc is 00000001 for this first answer to the nonce. Only the first challenge has an
        // opaque, so the other two expect opaque="".
        std::string want = std::string("Digest username=\"Mufasa\", realm=\"Squid proxy\", nonce=\"n0nce\", "
                                       "uri=\"/dir/index.html?x=1\", qop=\"") +
                           c.qop + "\", nc=00000001, cnonce=\"" + digestClientNonce().c_str() +
                           "\", response=\"" + expected.c_str() + "\", opaque=\"" +
                           (c.post || !*c.qop ? "" : "op") + "\"";
        EXPECT_EQ(answer, want);
        EXPECT_EQ(std::string(client.savedProxyAuthorization.c_str()), want);
        // Clears the saved answer so the next case starts without one.
        client.savedProxyAuthorization.clear();
    }
}

TEST_F(AuthFixture, DigestWithUnknownAlgorithmFails) {
    ScriptedServer proxy({Script().expect(endOfHead).send(
        challenge("Proxy-Authenticate: Digest realm=r, nonce=n, algorithm=SHA-512-256\r\n"))});
    useProxy(proxy, "u", "p");
    // An algorithm the client cannot compute ends in AuthFailed after the one scripted request.
    EXPECT_EQ(get(), Outcome::AuthFailed);
}

namespace {

// Returns the base64 text of a 48-byte table. Its 32 listed entries are followed by zeros. Bytes
// 24 to 31 are the eight the handshake test passes to ntResponse.
std::string type2Challenge() {
    const std::uint8_t type2[48] = {'N',  'T',  'L', 'M',  'S',  'S',  'P',  0,    2,    0,    0,
                                    0,    0,    0,   0,    0,    48,   0,    0,    0,    0x05, 0x82,
                                    0x89, 0xa2, 1,   0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    return base64Encode(type2, sizeof type2).c_str();
}

} // namespace

TEST_F(AuthFixture, NtlmHandshakeKeepsOneConnection) {
    // The first 407 lists NTLM before Basic, and NTLM is the scheme answered. SchemeChoice answers
    // Basic when Basic comes before NTLM.
    ScriptedServer proxy(
        {Script()
             .expect(endOfHead)
             .send(challenge("Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=x\r\n"))
             .expect(endOfHead)
             .send(challenge("Proxy-Authenticate: NTLM " + type2Challenge() + "\r\n"))
             .expect(endOfHead)
             .send(ok("inside"))});
    useProxy(proxy, "alice", "Password");
    // This domain reappears upper-cased in the negotiate message.
    client.proxy.domain = "corp";
    ASSERT_EQ(get(), Outcome::Connected);
    EXPECT_EQ(text(out), "inside");
    ASSERT_TRUE(proxy.waitFinished(5000));
    // The whole three-step exchange ran on one accepted connection, which request 1's keep-alive
    // fields ask for.
    EXPECT_EQ(proxy.connectionsAccepted(), 1);

    std::string sent = proxy.received(0);
    EXPECT_EQ(fieldOf(sent, 1, "Proxy-Connection"), "Keep-Alive");
    EXPECT_EQ(fieldOf(sent, 1, "Connection"), "Keep-Alive");
    std::string negotiate = fieldOf(sent, 1, "Proxy-Authorization");
    // A starts-with test. The base64 payload begins after the five characters "NTLM ".
    ASSERT_EQ(negotiate.rfind("NTLM ", 0), 0u);
    Array<char> type1 = base64Decode(negotiate.c_str() + 5);
    ASSERT_EQ(type1.count(), 40);
    // Bytes 32 to 39 of the 40-byte negotiate message must read CORPCORP.
    EXPECT_EQ(std::string(type1.data() + 32, 8), "CORPCORP");

    std::string authenticate = fieldOf(sent, 2, "Proxy-Authorization");
    ASSERT_EQ(authenticate.rfind("NTLM ", 0), 0u);
    Array<char> type3 = base64Decode(authenticate.c_str() + 5);
    ASSERT_GT(type3.count(), 64);
    const auto* p = reinterpret_cast<const std::uint8_t*>(type3.data());
    std::uint8_t nt[24];
    const std::uint8_t ch[8] = {1, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    ntResponse("Password", ch, nt);
    // Reads the little-endian 16-bit offset stored at bytes 24 and 25 of the authenticate message.
    // The 24 bytes found there must equal the NT response computed separately from the password
    // and the eight challenge bytes.
    EXPECT_EQ(std::string(type3.data() + (p[24] | p[25] << 8), 24),
              std::string(reinterpret_cast<char*>(nt), 24));
    // Once the handshake succeeds, the authenticate value is what the client keeps.
    EXPECT_EQ(std::string(client.savedProxyAuthorization.c_str()), authenticate);
}

TEST_F(AuthFixture, NtlmFailures) {
    const std::string withChallenge = challenge("Proxy-Authenticate: NTLM " + type2Challenge() + "\r\n");
    // Each case breaks the handshake at a different step. Either the reply to the negotiate
    // message has no challenge token, or it is not a 407, or the authenticate message draws
    // another challenge.
    struct Case {
        const char* what;
        std::string negotiateReply;
        std::string authenticateReply;
    } cases[] = {
        {"no challenge", challenge("Proxy-Authenticate: NTLM\r\n"), ok("x")},
        {"not 407", ok("x"), ok("x")},
        {"refused after the handshake", withChallenge, withChallenge},
    };
    for (const Case& c : cases) {
        ScriptedServer proxy({Script()
                                  .expect(endOfHead)
                                  .send(challenge("Proxy-Authenticate: NTLM\r\n"))
                                  .expect(endOfHead)
                                  .send(c.negotiateReply)
                                  .expect(endOfHead)
                                  .send(c.authenticateReply)});
        useProxy(proxy, "alice", "Password");
        EXPECT_EQ(get(), Outcome::AuthFailed) << c.what;
        // None of these failures leaves a saved answer behind.
        EXPECT_TRUE(client.savedProxyAuthorization.isEmpty()) << c.what;
    }
}
