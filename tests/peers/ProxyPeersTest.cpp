// SPDX-License-Identifier: MIT
// The proxy client and the HTTP client's proxy authentication against real
// proxies on 127.0.0.1, with a loopback echo server as the destination.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unistd.h>

#include "ProxyPeers.h"
#include "http/HttpClient.h"
#include "net/Socket.h"
#include "net/TcpSocket.h"
#include "proxy/ProxyClient.h"
#include "support/EchoServer.h"
#include "support/ProxyChecks.h"
#include "support/ScriptedServer.h"

using namespace vel;
using namespace vel::test;

namespace {

#define SKIP_UNLESS_READY(peer)                                                                              \
    do {                                                                                                     \
        if (!(peer).skipReason().empty())                                                                    \
            GTEST_SKIP() << (peer).skipReason();                                                             \
    } while (0)

using Outcome = ProxyOutcome;

// Bytes go to the echo server and come back through the proxy.
void expectEcho(TcpSocket& socket, const std::string& message) {
    // ASSERT_EQ only returns from this void helper and not from the calling test, so a caller that
    // must stop checks HasFatalFailure, as the microsocks test does.
    ASSERT_EQ(sendAll(socket.handle(), message.data(), int(message.size())), int(message.size()));
    std::string got;
    char buf[256];
    while (got.size() < message.size()) {
        // The echo may come back in several pieces, so reading goes on until the whole message has
        // arrived. A result of zero or less means the 5000 ms wait ran out or the connection
        // closed, and the assertion message shows what had arrived so far.
        int n = receive(socket.handle(), buf, int(sizeof buf), 5000);
        ASSERT_GT(n, 0) << "echo timed out after " << got;
        got.append(buf, std::size_t(n));
    }
    EXPECT_EQ(got, message);
}

// Keeps one ProxyClient and its socket together for a whole test, so credentials and any cached
// authorization set on the client carry over from one connect call to the next.
struct ThroughProxy {
    ProxyClient client;
    TcpSocket socket;

    Outcome connect(int type, unsigned short proxyPort, unsigned short destPort,
                    const char* dest = "127.0.0.1") {
        // Closes the socket left by the previous call, so that each connect opens a fresh
        // connection through the proxy.
        socket.close();
        // Both the proxy and the destination run on the loopback host. proxyOutcome runs the
        // connect and maps how it ended to an Outcome, so refusals can be compared instead of
        // being caught by hand.
        return proxyOutcome([&] { client.connect(socket, dest, destPort, "127.0.0.1", proxyPort, type); });
    }
    void credentials(const char* user, const char* password) {
        client.userName = String(user);
        client.password = String(password);
    }
    // Copies the error text into a std::string so that tests can compare it with EXPECT_EQ and
    // search it with find.
    std::string error() const { return client.errorText().c_str(); }
};

// The peers are set up with this password, so each wrong-password case differs from the good one
// only in the password.
const char* const kPassword = "Velm0ra-secret";

// A SOCKS5 proxy that demands user name and password: none, a wrong password and
// the right one, in turn.
void expectSocks5Login(ThroughProxy& p, unsigned short proxyPort, unsigned short destPort,
                       const std::string& user) {
    // The proxy demands a user name and password, and with none to offer the client reports
    // AuthRequired together with a fixed message.
    p.credentials("", "");
    EXPECT_EQ(p.connect(ProxyClient::Socks5, proxyPort, destPort), Outcome::AuthRequired);
    EXPECT_EQ(p.error(), "Proxy server requires authentication.");

    p.credentials(user.c_str(), "wrong-password");
    // A wrong password is reported as a plain proxy failure, not as AuthFailed. The next check
    // makes sure the rejected password does not show up in the error text.
    EXPECT_EQ(p.connect(ProxyClient::Socks5, proxyPort, destPort), Outcome::Proxy);
    EXPECT_EQ(p.error(), "Invalid Username/Password authentication.");
    EXPECT_EQ(p.error().find("wrong-password"), std::string::npos);

    p.credentials(user.c_str(), kPassword);
    // ASSERT keeps expectEcho from running on a socket that did not connect; it ends only this
    // helper.
    ASSERT_EQ(p.connect(ProxyClient::Socks5, proxyPort, destPort), Outcome::Connected) << p.error();
    expectEcho(p.socket, "socks5 " + user);
}

// The throwaway system account that dante checks user names against.
std::string throwawayUserName() {
    // The pid is taken modulo 100000, so the name is at most ten characters: pid 1234567 gives
    // "velsk34567". Test processes with different pids modulo 100000 get different accounts.
    return "velsk" + std::to_string(getpid() % 100000);
}

// Skips the test when the system account could not be created, naming the account in the skip
// message.
#define SKIP_UNLESS_CREATED(user)                                                                            \
    do {                                                                                                     \
        if (!(user).created())                                                                               \
            GTEST_SKIP() << "cannot create the throwaway system user " << (user).name();                     \
    } while (0)

} // namespace

// ---- squid as a CONNECT proxy ----

TEST(SquidConnect, WithoutAuthentication) {
    // The None scheme needs no user name or password, so both are empty.
    SquidPeer squid(SquidPeer::None, "", "");
    SKIP_UNLESS_READY(squid);
    EchoServer echo;
    ThroughProxy p;
    ASSERT_EQ(p.connect(ProxyClient::HttpConnect, squid.port(), echo.port()), Outcome::Connected)
        << p.error();
    expectEcho(p.socket, "through squid");

    // Destinations squid refuses or cannot reach.
    EXPECT_EQ(p.connect(ProxyClient::HttpConnect, squid.port(), echo.port(), "127.0.0.2"), Outcome::Host);
    EXPECT_EQ(p.error(), "Bad HTTP Proxy response code: 403");
    // With nothing listening on the destination port, squid answers 503.
    EXPECT_EQ(p.connect(ProxyClient::HttpConnect, squid.port(), unusedPort()), Outcome::Host);
    EXPECT_EQ(p.error(), "Bad HTTP Proxy response code: 503");
}

TEST(SquidConnect, Basic) {
    SquidPeer squid(SquidPeer::Basic, "velbasic", kPassword);
    SKIP_UNLESS_READY(squid);
    EchoServer echo;
    ThroughProxy p;

    // Without credentials the client reports which scheme the challenge asked for, instead of
    // failing outright.
    EXPECT_EQ(p.connect(ProxyClient::HttpConnect, squid.port(), echo.port()), Outcome::BasicRequired);

    p.credentials("velbasic", "wrong-password");
    EXPECT_EQ(p.connect(ProxyClient::HttpConnect, squid.port(), echo.port()), Outcome::AuthFailed);
    EXPECT_EQ(p.error(), "Basic HTTP Proxy Authentication response code: 407");
    // A refused answer is not cached, so the authorization stays empty after the 407.
    EXPECT_TRUE(p.client.authorization.isEmpty());

    p.credentials("velbasic", kPassword);
    ASSERT_EQ(p.connect(ProxyClient::HttpConnect, squid.port(), echo.port()), Outcome::Connected)
        << p.error();
    expectEcho(p.socket, "basic one");
    // Only a successful connect leaves the Basic answer cached on the client, ready for the next
    // connect.
    EXPECT_TRUE(p.client.authorization.startsWith("Basic "));
    // The cached answer is accepted at once on a new connection.
    ASSERT_EQ(p.connect(ProxyClient::HttpConnect, squid.port(), echo.port()), Outcome::Connected)
        << p.error();
    expectEcho(p.socket, "basic two");
}

TEST(SquidConnect, Digest) {
    SquidPeer squid(SquidPeer::Digest, "veldigest", kPassword);
    SKIP_UNLESS_READY(squid);
    EchoServer echo;
    ThroughProxy p;

    p.credentials("veldigest", "wrong-password");
    // A wrong Digest answer ends the attempt with AuthFailed. The 407 is quoted in the text
    // without the password.
    EXPECT_EQ(p.connect(ProxyClient::HttpConnect, squid.port(), echo.port()), Outcome::AuthFailed);
    EXPECT_EQ(p.error(), "Digest HTTP Proxy Authentication response code: 407");

    p.credentials("veldigest", kPassword);
    ASSERT_EQ(p.connect(ProxyClient::HttpConnect, squid.port(), echo.port()), Outcome::Connected)
        << p.error() << squid.log();
    expectEcho(p.socket, "digest");
    // The cached Digest answer carries the configured user name as its first parameter.
    EXPECT_TRUE(p.client.authorization.startsWith("Digest username=\"veldigest\""));
}

TEST(SquidConnect, Ntlm) {
    SquidPeer squid(SquidPeer::Ntlm, "", "");
    SKIP_UNLESS_READY(squid);
    EchoServer echo;
    ThroughProxy p;

    // With no credentials set, the NTLM challenge is reported as NtlmRequired.
    EXPECT_EQ(p.connect(ProxyClient::HttpConnect, squid.port(), echo.port()), Outcome::NtlmRequired);

    p.credentials("alice@CORP", kPassword);
    ASSERT_EQ(p.connect(ProxyClient::HttpConnect, squid.port(), echo.port()), Outcome::Connected)
        << p.error() << squid.log();
    expectEcho(p.socket, "ntlm one");
    EXPECT_TRUE(p.client.authorization.startsWith("NTLM "));
    // A cached NTLM answer does not authenticate a new connection: the handshake runs again.
    ASSERT_EQ(p.connect(ProxyClient::HttpConnect, squid.port(), echo.port()), Outcome::Connected)
        << p.error();
    expectEcho(p.socket, "ntlm two");
}

TEST(SquidConnect, AutoDetectKeepsHttpConnect) {
    SquidPeer squid(SquidPeer::None, "", "");
    SKIP_UNLESS_READY(squid);
    EchoServer echo;
    ThroughProxy p;
    ASSERT_EQ(p.connect(ProxyClient::AutoDetect, squid.port(), echo.port()), Outcome::Connected) << p.error();
    // AutoDetect writes the kind it found back into client.type, so later connects can pass it
    // directly.
    EXPECT_EQ(p.client.type, ProxyClient::HttpConnect);
    expectEcho(p.socket, "auto");
}

// ---- squid as the HTTP client's forwarding proxy ----

namespace {

// One forwarding case: the scheme squid demands and the user name it is set up with. The password
// is always kPassword.
struct ForwardCase {
    SquidPeer::Auth auth;
    const char* user;
};

class SquidForwarding : public ::testing::TestWithParam<ForwardCase> {};

std::string originReply(const std::string& body) {
    // The Content-Length comes from the body, so originReply("first") announces "Content-Length:
    // 5".
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

TEST_P(SquidForwarding, AnswersTheChallenge) {
    const ForwardCase& c = GetParam();
    SquidPeer squid(c.auth, c.user, kPassword);
    SKIP_UNLESS_READY(squid);
    // The origin serves one script per accepted connection, in order, one for each get below. Each
    // script waits for the end of the request header before answering.
    ScriptedServer origin({Script().expect("\r\n\r\n").send(originReply("first")),
                           Script().expect("\r\n\r\n").send(originReply("second"))});
    std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/page";

    HttpClient client;
    client.proxy.type = ProxyClient::HttpTunnel;
    client.proxy.proxyHost = "127.0.0.1";
    client.proxy.proxyPort = squid.port();
    client.proxy.userName = c.user;
    // The user name is right but the password is wrong, so the first get should fail wherever the
    // scheme checks passwords.
    client.proxy.password = "wrong-password";
    Array<char> out;
    // The None case has no check to fail and the NTLM helper accepts any password, so only Basic
    // and Digest run the wrong-password step.
    if (c.auth == SquidPeer::Basic ||
        c.auth == SquidPeer::Digest) { // the fake NTLM helper takes any password
        EXPECT_EQ(proxyOutcome([&] { client.get(url.c_str(), &out); }), Outcome::AuthFailed);
        // A refused answer leaves no saved proxy authorization behind.
        EXPECT_TRUE(client.savedProxyAuthorization.isEmpty());
    }

    client.proxy.password = kPassword;
    ASSERT_EQ(proxyOutcome([&] { client.get(url.c_str(), &out); }), Outcome::Connected) << squid.log();
    EXPECT_EQ(std::string(out.data(), std::size_t(out.count())), "first");
    // A saved answer exists after a success exactly when squid asked for authentication.
    EXPECT_EQ(client.savedProxyAuthorization.isEmpty(), c.auth == SquidPeer::None);
    // The second get must also pass squid and reach the origin's second script, which answers
    // "second".
    ASSERT_EQ(proxyOutcome([&] { client.get(url.c_str(), &out); }), Outcome::Connected) << squid.log();
    EXPECT_EQ(std::string(out.data(), std::size_t(out.count())), "second");
}

INSTANTIATE_TEST_SUITE_P(Schemes, SquidForwarding,
                         ::testing::Values(ForwardCase{SquidPeer::None, "nobody"},
                                           ForwardCase{SquidPeer::Basic, "velbasic"},
                                           ForwardCase{SquidPeer::Digest, "veldigest"},
                                           ForwardCase{SquidPeer::Ntlm, "alice"}),
                         [](const auto& info) {
                             // Gives each instance a readable suffix; the default branch names the
                             // NTLM case.
                             switch (info.param.auth) {
                             case SquidPeer::None:
                                 return "None";
                             case SquidPeer::Basic:
                                 return "Basic";
                             case SquidPeer::Digest:
                                 return "Digest";
                             default:
                                 return "Ntlm";
                             }
                         });

// ---- dante ----

TEST(DanteSocks, Socks4AndSocks5WithoutAuthentication) {
    DantePeer dante(DantePeer::NoAuth);
    SKIP_UNLESS_READY(dante);
    EchoServer echo;
    ThroughProxy p;
    ASSERT_EQ(p.connect(ProxyClient::Socks4, dante.port(), echo.port()), Outcome::Connected) << p.error();
    expectEcho(p.socket, "socks4");
    ASSERT_EQ(p.connect(ProxyClient::Socks5, dante.port(), echo.port()), Outcome::Connected) << p.error();
    expectEcho(p.socket, "socks5");

    // A destination port with nothing behind it.
    unsigned short closed = unusedPort();
    // Against a closed destination port SOCKS4 reports only the general code 91, while SOCKS5
    // reports the more specific code 5. Both count as Proxy outcomes.
    EXPECT_EQ(p.connect(ProxyClient::Socks4, dante.port(), closed), Outcome::Proxy);
    EXPECT_EQ(p.error(), "Failed: Reply code: 91 - Request REJECTED or FAILED");
    EXPECT_EQ(p.connect(ProxyClient::Socks5, dante.port(), closed), Outcome::Proxy);
    EXPECT_EQ(p.error(), "Failed: Reply code: 5 - Connection Refused");
}

TEST(DanteSocks, AutoDetectSettlesOnSocks5) {
    DantePeer dante(DantePeer::NoAuth);
    SKIP_UNLESS_READY(dante);
    EchoServer echo;
    ThroughProxy p;
    ASSERT_EQ(p.connect(ProxyClient::AutoDetect, dante.port(), echo.port()), Outcome::Connected) << p.error();
    // When the proxy speaks both SOCKS4 and SOCKS5, AutoDetect settles on Socks5.
    EXPECT_EQ(p.client.type, ProxyClient::Socks5);
    expectEcho(p.socket, "auto socks");
}

TEST(DanteSocks, Socks5UserName) {
    DantePeer dante(DantePeer::UserOnly);
    SKIP_UNLESS_READY(dante);
    // The account gets kPassword, which is the password the shared login sequence sends as the
    // right one.
    SystemUser user(throwawayUserName(), kPassword);
    SKIP_UNLESS_CREATED(user);
    EchoServer echo;
    ThroughProxy p;
    expectSocks5Login(p, dante.port(), echo.port(), user.name());
}

TEST(DanteSocks, Socks5UserNameOrNone) {
    DantePeer dante(DantePeer::UserOrNone);
    SKIP_UNLESS_READY(dante);
    SystemUser user(throwawayUserName(), kPassword);
    SKIP_UNLESS_CREATED(user);
    EchoServer echo;
    ThroughProxy p;
    // Before any credentials are set, this proxy accepts an anonymous SOCKS5 connect. After they
    // are set, it accepts the named login too.
    ASSERT_EQ(p.connect(ProxyClient::Socks5, dante.port(), echo.port()), Outcome::Connected) << p.error();
    expectEcho(p.socket, "anonymous");
    p.credentials(user.name().c_str(), kPassword);
    ASSERT_EQ(p.connect(ProxyClient::Socks5, dante.port(), echo.port()), Outcome::Connected) << p.error();
    expectEcho(p.socket, "named");
}

// ---- microsocks ----

TEST(MicrosocksSocks5, UserNameAndPassword) {
    MicrosocksPeer socks("velmicro", kPassword);
    SKIP_UNLESS_READY(socks);
    EchoServer echo;
    ThroughProxy p;
    expectSocks5Login(p, socks.port(), echo.port(), "velmicro");
    // A fatal failure inside expectSocks5Login only ended that helper, so the test stops here
    // itself.
    if (HasFatalFailure())
        return;

    // The credentials from the login are still set, so AutoDetect can get through the password
    // check while it probes.
    ASSERT_EQ(p.connect(ProxyClient::AutoDetect, socks.port(), echo.port()), Outcome::Connected) << p.error();
    EXPECT_EQ(p.client.type, ProxyClient::Socks5);
    expectEcho(p.socket, "microsocks auto");
}
