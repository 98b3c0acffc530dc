// SPDX-License-Identifier: MIT
// The proxied connection kinds against scripted loopback proxies: the bytes they
// send, how they read each kind of reply, and what they report on failure.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "http/Base64.h"
#include "http/NTLMAuthResponse.h"
#include "net/Socket.h"
#include "net/TcpSocket.h"
#include "proxy/ProxyClient.h"
#include "support/ProxyChecks.h"
#include "support/ScriptedServer.h"

using namespace vel;
using vel::test::Script;
using vel::test::ScriptedServer;

namespace {

std::string bytes(std::initializer_list<int> list) {
    // Each int is turned into one char, so values above 127 wrap into signed chars and zero bytes
    // stay in the string, as binary protocol messages need.
    std::string s;
    for (int b : list)
        s += char(b);
    return s;
}

std::string portBytes(unsigned short port) {
    // Big-endian order, as the SOCKS port fields need: 8080 is 0x1F90, giving the bytes {0x1f,
    // 0x90}.
    return bytes({port >> 8, port & 0xff});
}

using vel::test::RecordingListener;

using Outcome = vel::test::ProxyOutcome;
using vel::test::outcomeName;
using vel::test::proxyOutcome;

// Reads exactly n bytes that the proxy sent after its reply.
std::string readAfterReply(TcpSocket& socket, int n) {
    std::string got;
    char buf[64];
    while (int(got.size()) < n) {
        // Asks for no more than the bytes still missing, so nothing past the n bytes is taken from
        // the socket. On a timeout or close it stops early, and the short result then fails the
        // caller's comparison.
        int k = receive(socket.handle(), buf, n - int(got.size()), 5000);
        if (k <= 0)
            break;
        got.append(buf, std::size_t(k));
    }
    return got;
}

// The client, listener and socket live for the whole test. Loops over cases therefore clear
// listener.calls and close the socket before each run, and settings such as userName carry over
// unless they are set again.
class ProxyKindTest : public ::testing::Test {
protected:
    Outcome run(ScriptedServer& server, int type, const char* dest = "127.0.0.1",
                unsigned short port = 8080) {
        client.listener = &listener;
        return proxyOutcome([&] { client.connect(socket, dest, port, "127.0.0.1", server.port(), type); });
    }
    std::string error() const { return client.errorText().c_str(); }

    ProxyClient client;
    RecordingListener listener;
    TcpSocket socket;
};

// An eight-byte SOCKS4 reply with version byte 0 and code 90 ("Request GRANTED" in the table
// below).
const std::string kSocks4Ok = bytes({0, 90, 0, 0, 0, 0, 0, 0});
// A SOCKS5 method choice: version 5 and method 0, no authentication.
const std::string kNoAuth = bytes({5, 0});

std::string socks5Reply(int version, int code, std::string address) {
    // Version, reply code and a zero reserved byte, then the address with its type byte as given,
    // then port 8080 in big-endian order.
    return bytes({version, code, 0}) + address + bytes({0x1f, 0x90});
}

} // namespace

TEST(SocksReplyText, Table) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "Success"},
        {1, "General SOCKS Server failure"},
        {2, "Can't connect to the destination host"},
        {3, "Network Unreachable"},
        {4, "Host Unreachable"},
        {5, "Connection Refused"},
        {6, "TTL Expired"},
        {7, "Command not supported"},
        {8, "Address Type not Supported"},
        {9, "to 0xFF UnAssigned"},
        {90, "Request GRANTED"},
        {91, "Request REJECTED or FAILED"},
        {92, "Request REJECTED - SOCKS server can't connect to Identd on the client"},
        {93, "Request REJECTED - Client and Identd report diff user-ID"},
        {10, "Unknown Command"},
        {89, "Unknown Command"},
        {94, "Unknown Command"},
        {255, "Unknown Command"},
        {256 + 91, "Request REJECTED or FAILED"}, // taken as an unsigned byte
        {-1, "Unknown Command"},
    };
    // Codes are taken as an unsigned byte, so 347 (256 + 91) reads as 91, and -1 becomes 255,
    // which has no text of its own.
    for (const Case& c : cases)
        EXPECT_STREQ(ProxyClient::socksReplyText(c.code), c.text) << c.code;
}

TEST_F(ProxyKindTest, Socks4SendsAddressOrNameAndCarriesBytes) {
    struct Case {
        const char* dest;
        const char* user;
        std::string request;
    } cases[] = {
        {"127.0.0.1", "", bytes({4, 1, 0x1f, 0x90, 127, 0, 0, 1, 0})},
        {"127.0.0.1", "bob", bytes({4, 1, 0x1f, 0x90, 127, 0, 0, 1}) + "bob" + bytes({0})},
        // A name that does not resolve here travels as SOCKS4a.
        {"unresolvable.invalid", "bob",
         bytes({4, 1, 0x1f, 0x90, 0, 0, 0, 255}) + "bob" + bytes({0}) + "unresolvable.invalid" + bytes({0})},
    };
    for (const Case& c : cases) {
        // The server reads exactly the request's length and then sends the reply followed by
        // "data". The client must stop reading at the reply's end, so that "data" is still there
        // for readAfterReply.
        ScriptedServer server({Script().read(c.request.size()).send(kSocks4Ok + "data").readToEnd()});
        client.userName = String(c.user);
        listener.calls.clear();
        socket.close();
        EXPECT_EQ(run(server, ProxyClient::Socks4, c.dest), Outcome::Connected) << c.dest << " " << error();
        EXPECT_EQ(listener.calls, "PpTt");
        EXPECT_EQ(readAfterReply(socket, 4), "data");
        EXPECT_EQ(server.received(0), c.request) << c.dest;
    }
}

TEST_F(ProxyKindTest, Socks4Failures) {
    struct Case {
        Script script;
        Outcome outcome;
        const char* text;
        const char* calls;
    } cases[] = {
        {Script().read(9).send(bytes({4, 90, 0, 0, 0, 0, 0, 0})), Outcome::Proxy,
         "Failed: The proxy server replyed with incorrect SOCKS version: 4", "PpT"},
        {Script().read(9).send(bytes({0, 91, 0, 0, 0, 0, 0, 0})), Outcome::Proxy,
         "Failed: Reply code: 91 - Request REJECTED or FAILED", "PpT"},
        {Script().read(9).send(bytes({0, 92, 0, 0, 0, 0, 0, 0})), Outcome::Host,
         "Failed: Reply code: 92 - Request REJECTED - SOCKS server can't connect to Identd on the client",
         "PpT"},
        {Script().read(9).send(bytes({0, 93, 0, 0, 0, 0, 0, 0})), Outcome::Proxy,
         "Failed: Reply code: 93 - Request REJECTED - Client and Identd report diff user-ID", "PpT"},
        {Script().read(9).send(bytes({0, 90, 0})).close(), Outcome::Host, "Failed: Socket exception.", "PpT"},
        {Script().read(9).send(bytes({0, 90, 0})).stall(3000), Outcome::Host, "Failed: Timeout expired.",
         "PpT"},
    };
    for (Case& c : cases) {
        ScriptedServer server({c.script});
        // 500 ms is far below the 3000 ms stall, so the stalling case ends with a timeout instead
        // of waiting.
        client.timeout = 500;
        listener.calls.clear();
        socket.close();
        EXPECT_EQ(run(server, ProxyClient::Socks4), c.outcome) << c.text;
        EXPECT_EQ(error(), c.text);
        EXPECT_EQ(listener.calls, c.calls) << c.text;
    }
}

TEST_F(ProxyKindTest, ProxyThatCannotBeReached) {
    unsigned short closedPort;
    {
        // The server is destroyed at the end of this block, so its port has nothing listening when
        // the cases below run.
        ScriptedServer gone({});
        closedPort = gone.port();
    }
    struct Case {
        int type;
        const char* text;
    } cases[] = {
        {ProxyClient::Socks4, "Failed: Socket exception while connecting to proxy."},
        {ProxyClient::Socks5, "Failed: Socket exception."},
        {ProxyClient::HttpConnect, "Cannot connect HTTPS Proxy"},
    };
    for (const Case& c : cases) {
        socket.close();
        listener.calls.clear();
        client.listener = &listener;
        Outcome o =
            proxyOutcome([&] { client.connect(socket, "127.0.0.1", 80, "127.0.0.1", closedPort, c.type); });
        // Each kind reports its own text, but all of them count as Proxy failures, and the
        // listener records only the first call.
        EXPECT_EQ(o, Outcome::Proxy) << c.type;
        EXPECT_EQ(error(), c.text);
        EXPECT_EQ(listener.calls, "P");
    }
}

TEST_F(ProxyKindTest, Socks5ReadsEveryAddressTypeToItsEnd) {
    // Even an IP address goes out as a name (address type 3) with its length byte, so the request
    // is 4 + 1 + 9 + 2 = 16 bytes. That is why other scripts read 16.
    const std::string request = bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + portBytes(8080);
    struct Case {
        const char* what;
        std::string reply;
    } cases[] = {
        {"IPv4", socks5Reply(5, 0, bytes({1, 127, 0, 0, 1}))},
        {"name", socks5Reply(5, 0, bytes({3, 5}) + "proxy")},
    };
    for (const Case& c : cases) {
        ScriptedServer server({Script()
                                   .expect(bytes({5, 1, 0}))
                                   .send(kNoAuth)
                                   .read(request.size())
                                   .send(c.reply + "tail")
                                   .readToEnd()});
        listener.calls.clear();
        socket.close();
        EXPECT_EQ(run(server, ProxyClient::Socks5), Outcome::Connected) << c.what << " " << error();
        EXPECT_EQ(listener.calls, "PpTt");
        EXPECT_EQ(readAfterReply(socket, 4), "tail") << c.what;
        // With no user name, the client offers just one method: version 5, one method, method 0.
        EXPECT_EQ(server.received(0), bytes({5, 1, 0}) + request);
    }
}

TEST_F(ProxyKindTest, Socks5ReplyFailures) {
    // v4 is address type 1 with four zero bytes, a complete IPv4 address for the reply.
    const std::string v4 = bytes({1, 0, 0, 0, 0});
    struct Case {
        std::string reply;
        Outcome outcome;
        const char* text;
    } cases[] = {
        {socks5Reply(4, 0, v4), Outcome::Proxy,
         "Failed: The proxy server replyed with incorrect SOCKS version: 4"},
        {socks5Reply(5, 1, v4), Outcome::Proxy, "Failed: Reply code: 1 - General SOCKS Server failure"},
        {socks5Reply(5, 2, v4), Outcome::Proxy,
         "Failed: Reply code: 2 - Can't connect to the destination host"},
        {socks5Reply(5, 3, v4), Outcome::Host, "Failed: Reply code: 3 - Network Unreachable"},
        {socks5Reply(5, 4, v4), Outcome::Host, "Failed: Reply code: 4 - Host Unreachable"},
        {socks5Reply(5, 5, v4), Outcome::Proxy, "Failed: Reply code: 5 - Connection Refused"},
        {socks5Reply(5, 6, v4), Outcome::Host, "Failed: Reply code: 6 - TTL Expired"},
        {socks5Reply(5, 7, v4), Outcome::Proxy, "Failed: Reply code: 7 - Command not supported"},
        {socks5Reply(5, 200, v4), Outcome::Proxy, "Failed: Reply code: 200 - Unknown Command"},
        {bytes({5, 0, 0, 3, 0}), Outcome::Proxy, "Failed: Proxy returned an invalid host name length"},
        {bytes({5, 0, 0, 4}), Outcome::Proxy, "Failed: Unsupported address type - IP v.6"},
        {bytes({5, 0, 0, 7}), Outcome::Proxy, "Failed: Unsupported address type #7"},
        // The reply must be complete before it counts.
        {bytes({5, 0, 0, 1, 127, 0}), Outcome::Host, "Failed: Socket exception."},
    };
    for (const Case& c : cases) {
        // Each script reads the 3-byte method offer and the 16-byte request, sends the reply and
        // closes the connection.
        ScriptedServer server({Script().read(3).send(kNoAuth).read(16).send(c.reply).close()});
        listener.calls.clear();
        socket.close();
        EXPECT_EQ(run(server, ProxyClient::Socks5), c.outcome) << c.text;
        EXPECT_EQ(error(), c.text);
        EXPECT_EQ(listener.calls, "PpT") << c.text;
    }
}

TEST_F(ProxyKindTest, Socks5MethodNegotiation) {
    // The login is subnegotiation version 1, then a length byte and "bob", then a length byte and
    // "s3cret".
    const std::string login = bytes({1, 3}) + "bob" + bytes({6}) + "s3cret";
    struct Case {
        const char* user;
        Script script;
        Outcome outcome;
        const char* text;
        const char* calls;
    } cases[] = {
        {"", Script().read(3).send(bytes({5, 255})), Outcome::AuthRequired,
         "Proxy server requires authentication.", "Pp"},
        {"bob", Script().read(4).send(bytes({5, 255})), Outcome::Proxy,
         "Proxy server responded with: No acceptable authentication methods.", "Pp"},
        {"", Script().read(3).send(bytes({5, 2})), Outcome::AuthRequired,
         "Proxy server requires authentication.", "Pp"},
        {"bob", Script().read(4).send(bytes({5, 1})), Outcome::Proxy,
         "Proxy requires unsupported authentication method.", "Pp"},
        {"", Script().read(3).send(bytes({4, 0})), Outcome::Proxy,
         "Failed: The proxy server replyed with incorrect SOCKS version: 4", "Pp"},
        {"bob", Script().read(4).send(bytes({5, 2})).read(login.size()).send(bytes({1, 1})), Outcome::Proxy,
         "Invalid Username/Password authentication.", "Pp"},
        {"bob",
         Script()
             .read(4)
             .send(bytes({5, 2}))
             .read(login.size())
             .send(bytes({7, 0}))
             .read(16)
             .send(socks5Reply(5, 0, bytes({1, 0, 0, 0, 0}))),
         Outcome::Connected, "", "PpTt"},
        {"", Script().read(3).stall(3000), Outcome::Proxy, "Failed: Timeout expired.", "Pp"},
        {"", Script().read(3).send(kNoAuth).read(16).stall(3000), Outcome::Host, "Failed: Timeout expired.",
         "PpT"},
        {"", Script().read(3).close(), Outcome::Proxy, "Failed: Socket exception.", "Pp"},
    };
    for (Case& c : cases) {
        ScriptedServer server({c.script});
        client.userName = String(c.user);
        client.password = "s3cret";
        client.timeout = 500;
        listener.calls.clear();
        socket.close();
        EXPECT_EQ(run(server, ProxyClient::Socks5), c.outcome) << outcomeName(c.outcome) << " " << c.text;
        EXPECT_EQ(error(), c.text);
        EXPECT_EQ(listener.calls, c.calls) << c.text;
        // Stopping the server first means received(0) is read only after the exchange has ended.
        server.stop();
        std::string sent = server.received(0);
        // With a user name the offer is four bytes, listing method 0 and method 2. Without one it
        // is three bytes, listing method 0 only.
        EXPECT_EQ(sent.substr(0, *c.user ? 4 : 3), *c.user ? bytes({5, 2, 0, 2}) : bytes({5, 1, 0}));
        if (c.outcome == Outcome::Connected) {
            // The login follows directly after the 4-byte method offer.
            EXPECT_EQ(sent.substr(4, login.size()), login);
        }
    }
}

TEST_F(ProxyKindTest, Socks5RefusesTextsTooLongForTheirLengthByte) {
    // 256 bytes is one more than a single length byte can hold.
    std::string longText(256, 'x');
    struct Case {
        const char* what;
        std::string user, password, dest;
        Script script;
        const char* text;
    } cases[] = {
        {"user", longText, "pw", "127.0.0.1", Script().read(4).send(bytes({5, 2})).readToEnd(),
         "Failed: User name or password longer than 255 bytes."},
        {"password", "bob", longText, "127.0.0.1", Script().read(4).send(bytes({5, 2})).readToEnd(),
         "Failed: User name or password longer than 255 bytes."},
        {"host", "", "", longText, Script().read(3).send(kNoAuth).readToEnd(),
         "Failed: Destination host name longer than 255 bytes."},
    };
    for (Case& c : cases) {
        ScriptedServer server({c.script});
        client.userName = String(c.user.c_str());
        client.password = String(c.password.c_str());
        socket.close();
        EXPECT_EQ(run(server, ProxyClient::Socks5, c.dest.c_str()), Outcome::Proxy) << c.what;
        EXPECT_EQ(error(), c.text) << c.what;
        server.stop();
        // Nothing beyond the method offer went out.
        EXPECT_LE(server.received(0).size(), 4u) << c.what;
    }
}

TEST_F(ProxyKindTest, HttpConnectStatuses) {
    struct Case {
        std::string reply;
        Outcome outcome;
        const char* text;
        const char* calls;
        bool thenClose = false;
    } cases[] = {
        {"HTTP/1.0 200 Connection established\r\n\r\n", Outcome::Connected, "", "PpTt"},
        // A reply broken off before its empty line is no success.
        {"HTTP/1.0 200 Connection established\r\n", Outcome::Proxy,
         "Exception while reading HTTPS Proxy response", "PpT", true},
        {"HTTP/1.1 204 OK\r\nVia: x\r\n\r\n", Outcome::Connected, "", "PpTt"},
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", Outcome::Host,
         "Bad HTTP Proxy response code: 403", "PpT"},
        {"HTTP/1.1 503 Service Unavailable\r\n\r\n", Outcome::Host, "Bad HTTP Proxy response code: 503",
         "PpT"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n\r\n",
         Outcome::UnknownRequired, "", "PpT"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", Outcome::UnknownRequired, "", "PpT"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=x\r\n\r\n",
         Outcome::BasicRequired, "", "PpT"},
        {"garbage\r\n\r\n", Outcome::Proxy, "Exception while reading HTTPS Proxy response", "PpT"},
        {std::string(2000, 'H'), Outcome::Proxy, "Exception while reading HTTPS Proxy response", "PpT"},
        {"", Outcome::Proxy, "Exception while reading HTTPS Proxy response", "PpT"}, // closed at once
    };
    for (const Case& c : cases) {
        Script script = Script().expect("\r\n\r\n");
        // An empty reply means the connection is closed at once. thenClose sends a reply and then
        // closes. In every other case "after" follows the reply and the connection stays open.
        if (c.reply.empty())
            script.close();
        else if (c.thenClose)
            script.send(c.reply).close();
        else
            script.send(c.reply + "after").readToEnd();
        ScriptedServer server({script});
        listener.calls.clear();
        socket.close();
        EXPECT_EQ(run(server, ProxyClient::HttpConnect, "dest.example", 443), c.outcome) << c.reply;
        EXPECT_EQ(error(), c.text) << c.reply;
        EXPECT_EQ(listener.calls, c.calls) << c.reply;
        if (c.outcome == Outcome::Connected) {
            EXPECT_EQ(readAfterReply(socket, 5), "after");
        }
        // Without credentials, the request has no header lines, only the CONNECT line with host
        // and port, using HTTP/1.0.
        EXPECT_EQ(server.received(0), "CONNECT dest.example:443 HTTP/1.0\r\n\r\n");
    }
}

TEST_F(ProxyKindTest, HttpConnectThatNeverAnswersEndsAtTheDeadline) {
    // The reply begins to arrive but never reaches its empty line.
    ScriptedServer server({Script().expect("\r\n\r\n").drip("HTTP/1.0 200", 200).stall()});
    client.timeout = 600;
    // The 600 ms timeout still ends the attempt with the read error.
    EXPECT_EQ(run(server, ProxyClient::HttpConnect), Outcome::Proxy);
    EXPECT_EQ(error(), "Exception while reading HTTPS Proxy response");
}

TEST_F(ProxyKindTest, BasicIsChosenAfterNegotiateAndCached) {
    // Negotiate is offered first, but the client picks the Basic challenge that comes after it.
    // The 5-byte body is covered by Content-Length.
    const std::string challenge = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                  "Proxy-Authenticate: Negotiate\r\n"
                                  "Proxy-Authenticate: Basic realm=x\r\n"
                                  "Content-Length: 5\r\n\r\nerror";
    const std::string ok = "HTTP/1.0 200 Connection established\r\n\r\n";
    ScriptedServer server({
        Script().expect("\r\n\r\n").send(challenge).readToEnd(),
        Script().expect("\r\n\r\n").send(ok + "one").readToEnd(),
        Script().expect("\r\n\r\n").send(ok + "two").readToEnd(),
    });
    client.userName = "user";
    client.password = "pass";
    EXPECT_EQ(run(server, ProxyClient::HttpConnect, "h", 443), Outcome::Connected) << error();
    EXPECT_EQ(listener.calls, "PpTt");
    EXPECT_EQ(readAfterReply(socket, 3), "one");
    // The Basic answer built from "user" and "pass" is cached on the client.
    EXPECT_STREQ(client.authorization.c_str(), "Basic dXNlcjpwYXNz");

    socket.close();
    EXPECT_EQ(run(server, ProxyClient::HttpConnect, "h", 443), Outcome::Connected) << error();
    EXPECT_EQ(readAfterReply(socket, 3), "two");
    server.stop();
    EXPECT_EQ(server.received(0), "CONNECT h:443 HTTP/1.0\r\n\r\n");
    const std::string withAuth = "CONNECT h:443 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n";
    // After the 407 the answer goes out on a new connection, the second script.
    EXPECT_EQ(server.received(1), withAuth);
    // The cached answer goes with the first request of a later connect.
    EXPECT_EQ(server.received(2), withAuth);
}

TEST_F(ProxyKindTest, ASavedAnswerGoesOnlyToTheProxyThatAskedForIt) {
    // Both proxies challenge with Basic. The answer cached from proxy a must not go with b's first
    // request; b gets an answer built from b's own credentials.
    const std::string basic407 =
        "HTTP/1.1 407 Denied\r\nProxy-Authenticate: Basic realm=x\r\nContent-Length: 0\r\n\r\n";
    const std::string ok = "HTTP/1.0 200 Connection established\r\n\r\n";
    ScriptedServer a({Script().expect("\r\n\r\n").send(basic407).readToEnd(),
                      Script().expect("\r\n\r\n").send(ok).readToEnd()});
    ScriptedServer b({Script().expect("\r\n\r\n").send(basic407).readToEnd(),
                      Script().expect("\r\n\r\n").send(ok).readToEnd()});
    client.userName = "user";
    client.password = "pass";
    EXPECT_EQ(run(a, ProxyClient::HttpConnect, "h", 443), Outcome::Connected) << error();
    socket.close();
    client.userName = "bee";
    client.password = "pw";
    EXPECT_EQ(run(b, ProxyClient::HttpConnect, "h", 443), Outcome::Connected) << error();
    a.stop();
    b.stop();
    EXPECT_EQ(a.received(1), "CONNECT h:443 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
    EXPECT_EQ(b.received(0), "CONNECT h:443 HTTP/1.0\r\n\r\n");
    // b's answer is built from "bee" and "pw", the credentials set before its run.
    EXPECT_EQ(b.received(1), "CONNECT h:443 HTTP/1.0\r\nProxy-Authorization: Basic YmVlOnB3\r\n\r\n");
}

TEST_F(ProxyKindTest, RefusedCredentialsEndTheAttempt) {
    const std::string basic407 =
        "HTTP/1.1 407 Denied\r\nProxy-Authenticate: Basic realm=x\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        std::string second;
        Outcome outcome;
        const char* text;
    } cases[] = {
        {basic407, Outcome::AuthFailed, "Basic HTTP Proxy Authentication response code: 407"},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", Outcome::Proxy,
         "Basic HTTP Proxy Authentication response code: 403"},
    };
    for (const Case& c : cases) {
        ScriptedServer server({Script().expect("\r\n\r\n").send(basic407).readToEnd(),
                               Script().expect("\r\n\r\n").send(c.second).readToEnd()});
        client.userName = "user";
        client.password = "topsecret";
        client.authorization = "old";
        socket.close();
        EXPECT_EQ(run(server, ProxyClient::HttpConnect), c.outcome) << c.text;
        EXPECT_EQ(error(), c.text);
        // A refused answer does not replace the authorization that was cached before.
        EXPECT_STREQ(client.authorization.c_str(), "old");
        // Exactly two connections: the first challenge and one answered attempt, with no retry
        // after the refusal.
        EXPECT_EQ(server.connectionsAccepted(), 2);
    }
}

TEST_F(ProxyKindTest, DigestAnswersOnTheKeptConnection) {
    const std::string challenge =
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Digest realm=\"Squid\", nonce=\"abc123\", qop=\"auth\", "
        "stale=false\r\n"
        "Content-Length: 10\r\n\r\n0123456789";
    // The client must read the 10-byte body announced by Content-Length, then answer on the same
    // connection, as the single accepted connection confirms.
    ScriptedServer server({Script()
                               .expect("\r\n\r\n")
                               .send(challenge)
                               .expect("\r\n\r\n")
                               .send("HTTP/1.1 200 Connection established\r\n\r\nok")
                               .readToEnd()});
    client.userName = "Mufasa";
    client.password = "Circle Of Life";
    ASSERT_EQ(run(server, ProxyClient::HttpConnect, "h", 443), Outcome::Connected) << error();
    EXPECT_EQ(readAfterReply(socket, 2), "ok");
    EXPECT_EQ(server.connectionsAccepted(), 1);
    server.stop();

    std::string sent = server.received(0);
    std::string second = sent.substr(sent.find("\r\n\r\n") + 4);
    // The cnonce changes from run to run, so only the part before it is compared.
    EXPECT_EQ(
        second.rfind("CONNECT h:443 HTTP/1.0\r\nProxy-Authorization: Digest username=\"Mufasa\", "
                     "realm=\"Squid\", nonce=\"abc123\", uri=\"/\", qop=\"auth\", nc=00000001, cnonce=\"",
                     0),
        0u)
        << second;
    EXPECT_NE(second.find("\", opaque=\"\"\r\n\r\n"), std::string::npos) << second;
    // The prefix skipped is "CONNECT h:443 HTTP/1.0\r\n" (24 bytes) plus "Proxy-Authorization: "
    // (21 bytes), which is 45. Taking size - 49 also drops the final "\r\n\r\n", so what remains
    // is the header value that is cached.
    EXPECT_EQ(std::string(client.authorization.c_str()), second.substr(45, second.size() - 49));
}

TEST_F(ProxyKindTest, DigestWithUnknownAlgorithmFailsCleanly) {
    ScriptedServer server({Script()
                               .expect("\r\n\r\n")
                               .send("HTTP/1.1 407 No\r\nProxy-Authenticate: Digest realm=r, nonce=n, "
                                     "algorithm=SHA-256\r\n\r\n")
                               .readToEnd()});
    client.userName = "u";
    client.password = "secretpw";
    // The algorithm SHA-256 is not handled, so the attempt ends as AuthFailed, and the password
    // must not appear in the error text.
    EXPECT_EQ(run(server, ProxyClient::HttpConnect), Outcome::AuthFailed);
    EXPECT_EQ(error().find("secretpw"), std::string::npos);
}

TEST_F(ProxyKindTest, NtlmHandshakeOnOneConnection) {
    // Type 2 message with challenge 0123456789abcdef and flags 0xa2898205.
    const std::uint8_t type2[48] = {'N',  'T',  'L', 'M',  'S',  'S',  'P',  0,    2,    0,    0,
                                    0,    0,    0,   0,    0,    48,   0,    0,    0,    0x05, 0x82,
                                    0x89, 0xa2, 1,   0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // The bytes are encoded the way they are sent in the second 407's NTLM challenge.
    std::string challenge = base64Encode(type2, sizeof type2).c_str();
    ScriptedServer server({
        Script().expect("\r\n\r\n").send("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n\r\n").readToEnd(),
        Script()
            .expect("\r\n\r\n")
            .send("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + challenge +
                  "\r\nContent-Length: 4\r\n\r\nbody")
            .expect("\r\n\r\n")
            .send("HTTP/1.1 200 Connection established\r\n\r\n")
            .readToEnd(),
    });
    client.userName = "alice@CORP";
    client.password = "Password";
    ASSERT_EQ(run(server, ProxyClient::HttpConnect, "h", 443), Outcome::Connected) << error();
    server.stop();

    std::string second = server.received(1);
    const std::string negotiate = "CONNECT h:443 HTTP/1.0\r\nProxy-Authorization: NTLM ";
    // The first connection only receives the bare NTLM challenge. The second connection then
    // carries both the type 1 request and the type 3 answer.
    ASSERT_EQ(second.rfind(negotiate, 0), 0u) << second;
    std::size_t end = second.find("\r\n", negotiate.size());
    Array<char> type1 = base64Decode(second.substr(negotiate.size(), end - negotiate.size()).c_str());
    // The type 1 message is a 32-byte fixed part followed by 15 bytes, "ALICE" and then
    // "ALICE@CORP".
    ASSERT_EQ(type1.count(), 32 + 5 + 10);
    EXPECT_EQ(std::string(type1.data() + 32, 15), "ALICEALICE@CORP");
    // The handshake is bound to the connection, so the proxy is asked to keep it.
    std::string negotiateHead = second.substr(0, second.find("\r\n\r\n") + 2);
    EXPECT_NE(negotiateHead.find("\r\nProxy-Connection: Keep-Alive\r\n"), std::string::npos) << negotiateHead;

    std::string third = second.substr(second.find("\r\n\r\n") + 4);
    ASSERT_EQ(third.rfind(negotiate, 0), 0u) << third;
    end = third.find("\r\n", negotiate.size());
    std::string answer = third.substr(negotiate.size(), end - negotiate.size());
    Array<char> type3 = base64Decode(answer.c_str());
    // The type 3 message needs at least its 64-byte fixed part plus two 24-byte responses. Byte 8
    // holds the message type.
    ASSERT_GE(type3.count(), 64 + 48);
    const auto* p = reinterpret_cast<const std::uint8_t*>(type3.data());
    EXPECT_EQ(p[8], 3);
    // Responses of MS-NLMP's example password to its example challenge.
    std::uint8_t lm[24], nt[24];
    // These are the same eight challenge bytes that the type 2 message above carries.
    const std::uint8_t ch[8] = {1, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    lmResponse("Password", ch, lm);
    ntResponse("Password", ch, nt);
    // The LM response's offset is the little-endian 16-bit value at bytes 16 and 17, and the NT
    // response's offset is the one at bytes 24 and 25.
    EXPECT_EQ(std::string(type3.data() + (p[16] | p[17] << 8), 24),
              std::string(reinterpret_cast<char*>(lm), 24));
    EXPECT_EQ(std::string(type3.data() + (p[24] | p[25] << 8), 24),
              std::string(reinterpret_cast<char*>(nt), 24));
    // The type 3 header value is cached as the client's authorization.
    EXPECT_EQ(std::string(client.authorization.c_str()), "NTLM " + answer);
}

TEST_F(ProxyKindTest, NtlmWithoutChallengeFails) {
    ScriptedServer server({
        Script().expect("\r\n\r\n").send("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n\r\n").readToEnd(),
        Script().expect("\r\n\r\n").send("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n\r\n").readToEnd(),
    });
    client.userName = "alice";
    // The second 407 again carries no challenge, so the handshake cannot finish and ends as
    // AuthFailed.
    EXPECT_EQ(run(server, ProxyClient::HttpConnect), Outcome::AuthFailed);
}

TEST_F(ProxyKindTest, AutoDetectSettlesOnTheKindThatWorks) {
    const std::string socks5Ok = socks5Reply(5, 0, bytes({1, 127, 0, 0, 1}));
    // The first connection is closed after one byte, so that try fails. The SOCKS5 try on the
    // second connection succeeds.
    ScriptedServer server({
        Script().read(1).close(), // not an HTTP proxy
        Script().read(3).send(kNoAuth).read(16).send(socks5Ok).readToEnd(),
        Script().read(3).send(kNoAuth).read(16).send(socks5Ok).readToEnd(),
    });
    client.listener = &listener;
    TcpSocket s;
    ASSERT_EQ(proxyOutcome([&] {
                  client.connect(s, "127.0.0.1", 8080, "127.0.0.1", server.port(), ProxyClient::AutoDetect);
              }),
              Outcome::Connected)
        << error();
    EXPECT_EQ(client.type, ProxyClient::Socks5);
    // The listener records both tries: the failed one ending in T, then the one that connects.
    EXPECT_EQ(listener.calls, "PpTPpTt");

    // A later connect of the owner uses the kind found.
    s.close();
    ASSERT_EQ(
        proxyOutcome([&] { client.connect(s, "127.0.0.1", 8080, "127.0.0.1", server.port(), client.type); }),
        Outcome::Connected);
    // Three connections in all: the failed try, the successful try, and the later connect that
    // goes straight to Socks5.
    EXPECT_EQ(server.connectionsAccepted(), 3);
}

TEST_F(ProxyKindTest, AutoDetectGivesUpWithUnknownProxyType) {
    ScriptedServer server({Script().read(1).close(), Script().read(1).close(), Script().read(1).close()});
    // When every try fails, the client gives up with "Unknown proxy type" and leaves client.type
    // at AutoDetect.
    EXPECT_EQ(run(server, ProxyClient::AutoDetect), Outcome::Proxy);
    EXPECT_EQ(error(), "Unknown proxy type");
    EXPECT_EQ(client.type, ProxyClient::AutoDetect);
    // Three tries are made, one on each accepted connection.
    EXPECT_EQ(server.connectionsAccepted(), 3);
}
