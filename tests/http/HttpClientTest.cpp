// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "http/HttpClient.h"
#include "support/HttpChecks.h"
#include "support/ScriptedServer.h"

using namespace vel;
using namespace vel::test;

namespace {

// The five-byte body "moved" is what out holds when the client does not follow the redirect.
std::string redirect(int status, const std::string& location) {
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 5\r\n\r\nmoved";
}

struct ClientFixture : ::testing::Test {
    HttpClient client;
    Array<char> out;

    std::string base(const ScriptedServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }
    // The port is included, as ForwardingProxyForm shows it is for a non-default port.
    std::string hostField(const ScriptedServer& s) { return "Host: 127.0.0.1:" + std::to_string(s.port()); }
    void get(const ScriptedServer& s, const std::string& path) { client.get((base(s) + path).c_str(), &out); }
};

// Searches again one byte after each hit, so overlapping matches are each counted.
int countOf(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        ++n;
    return n;
}

} // namespace

TEST_F(ClientFixture, KeepAliveReusesOneConnection) {
    ScriptedServer server({Script().expect(endOfHead).send(ok("one")).expect(endOfHead).send(ok("two"))});
    get(server, "/a?x=1");
    EXPECT_EQ(text(out), "one");
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(client.connectionsOpened(), 1);
    get(server, "/b");
    EXPECT_EQ(text(out), "two");
    EXPECT_EQ(client.connectionsOpened(), 1);
    ASSERT_TRUE(server.waitFinished(5000));
    EXPECT_EQ(server.connectionsAccepted(), 1);
    // Both requests went back to back on connection 0. Each is an HTTP/1.0 request line, then
    // Connection: Keep-Alive, with Host last.
    EXPECT_EQ(server.received(0), "GET /a?x=1 HTTP/1.0\r\nConnection: Keep-Alive\r\n" + hostField(server) +
                                      "\r\n\r\n"
                                      "GET /b HTTP/1.0\r\nConnection: Keep-Alive\r\n" +
                                      hostField(server) + "\r\n\r\n");
}

TEST_F(ClientFixture, KeepAliveDecision) {
    struct Case {
        const char* head;
        // HTTP/1.0 keeps the connection only with Keep-Alive. HTTP/1.1 keeps it unless Connection
        // says close, in any letter case. Another token, such as upgrade, keeps it.
        bool kept;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n", false},
        {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n", true},
        {"HTTP/1.1 200 OK\r\n", true},
        {"HTTP/1.1 200 OK\r\nConnection: CLOSE\r\n", false},
        {"HTTP/1.1 200 OK\r\nConnection: upgrade\r\n", true},
    };
    for (const Case& c : cases) {
        ScriptedServer server(
            {Script().expect(endOfHead).send(std::string(c.head) + "Content-Length: 2\r\n\r\nhi").stall()});
        // A fresh client per case keeps one case's kept connection from serving the next.
        HttpClient fresh;
        fresh.get((base(server) + "/").c_str(), &out);
        EXPECT_EQ(text(out), "hi");
        EXPECT_EQ(fresh.isConnected(), c.kept) << c.head;
        server.stop();
    }
}

TEST_F(ClientFixture, Http10ServerGetsANewConnectionEachTime) {
    ScriptedServer server({Script().expect(endOfHead).send(ok("one", "1.0")).readToEnd(),
                           Script().expect(endOfHead).send(ok("two", "1.0")).stall()});
    get(server, "/");
    // An HTTP/1.0 reply without Keep-Alive ends the connection, so the next get must open a second
    // one, which the second script serves.
    EXPECT_FALSE(client.isConnected());
    get(server, "/");
    EXPECT_EQ(text(out), "two");
    EXPECT_EQ(server.connectionsAccepted(), 2);
}

TEST_F(ClientFixture, ClosedKeptConnectionIsReplacedAndRequestSentOnce) {
    ScriptedServer server(
        {Script().expect(endOfHead).send(ok("one")).close(), Script().expect(endOfHead).send(ok("two"))});
    get(server, "/1");
    EXPECT_EQ(client.connectionsOpened(), 1);
    // Let the server's close reach us before the next request.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    get(server, "/2");
    EXPECT_EQ(text(out), "two");
    EXPECT_EQ(client.connectionsOpened(), 2);
    ASSERT_TRUE(server.waitFinished(5000));
    // Each connection saw exactly one GET. The second request went only over the new connection,
    // never onto the closed one.
    EXPECT_EQ(countOf(server.received(0), "GET "), 1);
    EXPECT_EQ(countOf(server.received(1), "GET "), 1);
    EXPECT_NE(server.received(1).find("GET /2 "), std::string::npos);
}

TEST_F(ClientFixture, AnotherPortOpensAnotherConnection) {
    ScriptedServer a({Script().expect(endOfHead).send(ok("a")).stall()});
    ScriptedServer b({Script().expect(endOfHead).send(ok("b")).stall()});
    get(a, "/");
    get(b, "/");
    EXPECT_EQ(text(out), "b");
    // The connection kept to a is not used for b's port.
    EXPECT_EQ(a.connectionsAccepted(), 1);
    EXPECT_EQ(b.connectionsAccepted(), 1);
    EXPECT_EQ(client.connectionsOpened(), 2);
}

TEST_F(ClientFixture, BodyFraming) {
    // The cases are: a length arriving in three pieces, bytes past the length, a body ending at
    // the close, a chunked body passed on undecoded with its size lines, and 250000 bytes in one
    // reply.
    struct Case {
        const char* name;
        Script script;
        std::string body;
    } cases[] = {
        {"length in pieces",
         Script()
             .expect(endOfHead)
             .send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n012")
             .delay(50)
             .send("3456")
             .delay(50)
             .send("789")
             .stall(),
         "0123456789"},
        {"bytes beyond the length are dropped",
         Script()
             .expect(endOfHead)
             .send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789XYZ")
             .stall(),
         "0123456789"},
        {"until close", Script().expect(endOfHead).send("HTTP/1.0 200 OK\r\n\r\nabc").close(), "abc"},
        {"chunked is delivered raw",
         Script()
             .expect(endOfHead)
             .send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
             .close(),
         "3\r\nabc\r\n0\r\n\r\n"},
        {"large body in one response",
         Script().expect(endOfHead).send(ok(std::string(250000, 'z'), "1.0")).stall(),
         std::string(250000, 'z')},
    };
    for (Case& c : cases) {
        ScriptedServer server({c.script});
        HttpClient fresh;
        fresh.get((base(server) + "/").c_str(), &out);
        EXPECT_EQ(text(out), c.body) << c.name;
        // Every case must reach Complete, including the body that ends at the close.
        EXPECT_EQ(fresh.response().state(), HttpMessage::Complete) << c.name;
        server.stop();
    }
}

TEST_F(ClientFixture, ExtraBytesAfterTheBodyRetireTheConnection) {
    ScriptedServer server({Script().expect(endOfHead).send(ok("abc") + "junk").readToEnd(),
                           Script().expect(endOfHead).send(ok("def")).stall()});
    get(server, "/");
    // The four junk bytes after the declared body stay out of out. The connection is also not
    // reused, so the next get needs the second script's connection.
    EXPECT_EQ(text(out), "abc");
    get(server, "/");
    EXPECT_EQ(text(out), "def");
    EXPECT_EQ(server.connectionsAccepted(), 2);
}

TEST_F(ClientFixture, ReadFailures) {
    const std::string longLine(1001, 'x');
    // "HTTP/1.0 200 " is 13 bytes, so 986 more make a 999-byte status line without its CRLF, or
    // 1001 with it. That line must still be read, while a reason of 1001 bytes fails.
    struct Case {
        const char* name;
        Script script;
        int expect; // 0 normal, 1 Exception, 2 TimeoutException
        std::string body = {};
    } cases[] = {
        {"long status line", Script().expect(endOfHead).send("HTTP/1.0 200 " + longLine + "\r\n\r\n").stall(),
         1},
        {"status line of exactly the limit",
         Script()
             .expect(endOfHead)
             .send("HTTP/1.0 200 " + std::string(999 - 13, 'r') + "\r\nContent-Length: 1\r\n\r\nk")
             .stall(),
         0, "k"},
        {"long field line without length",
         Script().expect(endOfHead).send("HTTP/1.0 200 OK\r\nX: " + longLine + "\r\n\r\nbody").stall(), 0,
         ""},
        {"long field line after the length",
         Script()
             .expect(endOfHead)
             .send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\nX: " + longLine + "\r\n\r\nbody")
             .stall(),
         1},
        {"close before the status line", Script().expect(endOfHead).close(), 1},
        {"garbage status line", Script().expect(endOfHead).send("NONSENSE\r\n\r\n").close(), 1},
        // A head broken off by the close never counts as whole: with a length
        // (even 0) that is a failure, without one the body that ran until the
        // close is empty.
        {"head cut off after a length",
         Script().expect(endOfHead).send("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n").close(), 1},
        {"head cut off without a length",
         Script().expect(endOfHead).send("HTTP/1.0 200 OK\r\nX: 1\r\n").close(), 0, ""},
        {"close inside a declared body",
         Script().expect(endOfHead).send("HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nabc").close(), 1},
        {"negative length",
         Script().expect(endOfHead).send("HTTP/1.0 200 OK\r\nContent-Length: -3\r\n\r\nabc").close(), 0, ""},
        {"silent server", Script().expect(endOfHead).stall(), 2},
    };
    // A long field line fails only after a Content-Length was seen. Without one the body comes
    // back empty, as it also does for a negative length.
    for (Case& c : cases) {
        ScriptedServer server({c.script});
        HttpClient fresh;
        // One second keeps the silent-server case short; it still has to end in TimeoutException.
        fresh.timeoutSeconds = 1;
        std::string url = base(server) + "/";
        switch (c.expect) {
        case 0:
            EXPECT_NO_THROW(fresh.get(url.c_str(), &out)) << c.name;
            EXPECT_EQ(text(out), c.body) << c.name;
            break;
        case 1:
            // Handlers are tried in order. The two specific types are caught first and flagged, so
            // the generic Exception handler takes only what neither matches.
            try {
                fresh.get(url.c_str(), &out);
                ADD_FAILURE() << c.name << ": no exception";
            } catch (SocketException&) {
                ADD_FAILURE() << c.name << ": socket exception";
            } catch (HttpClient::BadResponseException&) {
                ADD_FAILURE() << c.name << ": bad response";
            } catch (Exception&) {
            }
            // After any failure the client holds no connection.
            EXPECT_FALSE(fresh.isConnected()) << c.name;
            break;
        case 2:
            EXPECT_THROW(fresh.get(url.c_str(), &out), TimeoutException) << c.name;
            EXPECT_FALSE(fresh.isConnected()) << c.name;
            break;
        }
        server.stop();
    }
}

TEST_F(ClientFixture, DeadlineBoundsADrippingServer) {
    std::string response = ok(std::string(100, 'd'), "1.0");
    ScriptedServer server({Script().expect(endOfHead).drip(response, 1000)});
    // The deadline bounds the whole reply even while bytes keep arriving.
    client.timeoutSeconds = 2;
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(get(server, "/"), TimeoutException);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The deadline, plus at most one poll step of slack.
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000 + 1100));
    server.stop();
}

TEST_F(ClientFixture, DeadlineBoundsAPeerThatStopsReading) {
    ScriptedServer server({Script().stall()});
    client.timeoutSeconds = 1;
    Array<char> body;
    // 16 << 20 is 16,777,216 bytes, posted to a server that reads nothing.
    std::string big(16 << 20, 'p');
    body.appendBytes(big.data(), static_cast<int>(big.size()));
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client.post((base(server) + "/").c_str(), body, &out), TimeoutException);
    // The post must give up within the one-second deadline plus slack and drop the half-written
    // connection.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_FALSE(client.isConnected());
    server.stop();
}

TEST_F(ClientFixture, ErrorStatuses) {
    ScriptedServer server({Script()
                               .expect(endOfHead)
                               .send("HTTP/1.1 500 Internal\r\nContent-Length: 5\r\n\r\nfault")
                               .expect(endOfHead)
                               .send("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")
                               .expect(endOfHead)
                               .send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                               .expect(endOfHead)
                               .send("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")
                               .expect(endOfHead)
                               .send("HTTP/1.1 407 Proxy\r\nContent-Length: 0\r\n\r\n")
                               .expect(endOfHead)
                               .send(ok("fine"))});
    // A 500 throws, yet its body and status stay readable afterwards.
    EXPECT_THROW(get(server, "/"), HttpClient::BadResponseException);
    EXPECT_EQ(text(out), "fault");
    EXPECT_EQ(client.response().status(), 500);
    // The 401 must throw AuthenticationRequiredException.
    try {
        get(server, "/");
        ADD_FAILURE();
    } catch (HttpClient::AuthenticationRequiredException&) {
    }
    EXPECT_THROW(get(server, "/"), HttpClient::BadResponseException); // 401 is also one of these
    EXPECT_THROW(get(server, "/"), HttpClient::BadResponseException);
    // A 407 straight from the server, with no forwarding proxy set, throws
    // ProxyUnknownAuthenticationRequiredException.
    EXPECT_THROW(get(server, "/"), ProxyClient::ProxyUnknownAuthenticationRequiredException);
    get(server, "/");
    EXPECT_EQ(text(out), "fine");
    // All six replies, errors included, came over one connection, so none of these statuses
    // retired it.
    EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST_F(ClientFixture, Redirects) {
    ScriptedServer other({Script().expect(endOfHead).send(ok("elsewhere")).stall()});
    ScriptedServer server({Script()
                               .expect(endOfHead)
                               .send(redirect(302, "/x/y"))
                               .expect(endOfHead)
                               .send(ok("abs"))
                               .expect(endOfHead)
                               .send(redirect(301, "z"))
                               .expect(endOfHead)
                               .send(ok("rel"))
                               .expect(endOfHead)
                               .send(redirect(303, "z"))
                               .expect(endOfHead)
                               .send(ok("rel2"))
                               .expect(endOfHead)
                               .send(redirect(303, "https://secure/"))
                               .expect(endOfHead)
                               .send("HTTP/1.1 302 Found\r\nContent-Length: 3\r\n\r\nnol")
                               .expect(endOfHead)
                               .send(redirect(302, base(other) + "/o"))
                               .stall()});
    get(server, "/a/b?c=d");
    EXPECT_EQ(text(out), "abs");
    // A Location starting with / replaces the path on the same server.
    EXPECT_EQ(client.request().url().c_str(), base(server) + "/x/y");
    get(server, "/a/b?c=d");
    EXPECT_EQ(text(out), "rel");
    // "z" resolves against /a/b?c=d to /a/z, dropping the last segment and the query.
    EXPECT_EQ(std::string(client.request().path().c_str()), "/a/z");
    get(server, "/a/?q");
    EXPECT_EQ(text(out), "rel2");
    // From /a/?q the same "z" also gives /a/z.
    EXPECT_EQ(std::string(client.request().path().c_str()), "/a/z");
    get(server, "/");
    // The https Location is not followed, so the 303 and its body "moved" stay.
    EXPECT_EQ(text(out), "moved");
    EXPECT_EQ(client.response().status(), 303);
    get(server, "/");
    // A 302 without a Location is returned as is.
    EXPECT_EQ(text(out), "nol");
    EXPECT_EQ(client.response().status(), 302);
    get(server, "/");
    EXPECT_EQ(text(out), "elsewhere");
    // An absolute URL to another server is followed to that server.
    EXPECT_EQ(client.request().url().c_str(), base(other) + "/o");
}

TEST_F(ClientFixture, RedirectsCanBeTurnedOff) {
    ScriptedServer server({Script().expect(endOfHead).send(redirect(301, "/next")).stall()});
    client.followRedirects = false;
    get(server, "/");
    EXPECT_EQ(text(out), "moved");
    EXPECT_EQ(client.response().status(), 301);
}

TEST_F(ClientFixture, PostThenRedirectBecomesGet) {
    ScriptedServer server(
        {Script().expect("PAYLOAD").send(redirect(301, "/after")).expect(endOfHead).send(ok("got"))});
    Array<char> body;
    body.appendBytes("PAYLOAD", 7);
    client.post((base(server) + "/form").c_str(), body, &out);
    EXPECT_EQ(text(out), "got");
    ASSERT_TRUE(server.waitFinished(5000));
    std::string seen = server.received(0);
    auto second = seen.find("GET /after HTTP/1.0\r\n");
    ASSERT_NE(second, std::string::npos);
    // After the redirect, the request on the same connection is a GET with neither body nor
    // Content-Length.
    EXPECT_EQ(seen.find("PAYLOAD", second), std::string::npos);
    EXPECT_EQ(seen.find("Content-Length", second), std::string::npos);
}

TEST_F(ClientFixture, RedirectLoopEnds) {
    Script loop;
    // With N allowed redirects, N + 1 redirects are scripted. The client sends N + 1 GETs, for
    // example 6 when N is 5, then throws on the last 302.
    for (int i = 0; i <= HttpClient::maxRedirects; ++i)
        loop.expect(endOfHead).send(redirect(302, "/again"));
    ScriptedServer server({loop.stall()});
    EXPECT_THROW(get(server, "/"), HttpClient::BadResponseException);
    EXPECT_EQ(client.response().status(), 302);
    ASSERT_EQ(countOf(server.received(0), "GET "), HttpClient::maxRedirects + 1);
}

TEST_F(ClientFixture, StreamMode) {
    ScriptedServer server({Script()
                               .expect(endOfHead)
                               .send("HTTP/1.0 302 Found\r\nLocation: /s\r\nContent-Length: 1\r\n\r\nm")
                               .readToEnd(),
                           Script()
                               .expect(endOfHead)
                               .send("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nstr")
                               .delay(50)
                               .send("eam")
                               .stall()});
    // getStream follows the 302 on the first connection, then hands back the stream for the second
    // reply.
    HttpInputStream* in = client.getStream((base(server) + "/").c_str());
    ASSERT_NE(in, nullptr);
    std::string got;
    char buf[4];
    // Reads four bytes at a time with a 2000 timeout until read returns 0 or less. The six-byte
    // body arrives in two sends.
    for (int n; (n = in->read(buf, sizeof buf, 2000)) > 0;)
        got.append(buf, n);
    EXPECT_EQ(got, "stream");
    EXPECT_FALSE(client.isConnected()); // HTTP/1.0: closed at the end of the body
}

TEST_F(ClientFixture, PostRequestText) {
    ScriptedServer server({Script().expect("<e/>").send(ok("r")).expect(endOfHead).send(ok("s"))});
    client.setHeader("Content-Type", "text/xml; charset=\"utf-8\"");
    client.setHeader("SOAPAction", "\"urn:x#Old\"");
    // Names match in any letter case. The first spelling stays, with the newer value.
    client.setHeader("soapaction", "\"urn:x#Act\"");
    client.setHeader("X-Gone", "1");
    // An empty value removes the field and an empty name is ignored, which leaves two fields.
    client.setHeader("X-Gone", "");
    client.setHeader("", "ignored");
    EXPECT_EQ(client.extraHeaders().count(), 2);
    Array<char> body;
    body.appendBytes("<e/>", 4);
    client.post((base(server) + "/ctl").c_str(), body, &out);
    EXPECT_EQ(text(out), "r");
    Array<char> empty;
    client.post((base(server) + "/ctl").c_str(), empty, &out);
    ASSERT_TRUE(server.waitFinished(5000));
    // Extra fields come first, then Connection, Content-Length and Host. An empty body still gets
    // Content-Length: 0.
    std::string head = "POST /ctl HTTP/1.0\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                       "SOAPAction: \"urn:x#Act\"\r\nConnection: Keep-Alive\r\n";
    EXPECT_EQ(server.received(0), head + "Content-Length: 4\r\n" + hostField(server) + "\r\n\r\n<e/>" + head +
                                      "Content-Length: 0\r\n" + hostField(server) + "\r\n\r\n");
}

TEST_F(ClientFixture, NoKeepAliveField) {
    ScriptedServer server({Script().expect(endOfHead).send(ok("x", "1.0")).stall()});
    // With keepAlive off, no Connection field is sent.
    client.keepAlive = false;
    get(server, "/");
    EXPECT_EQ(server.received(0), "GET / HTTP/1.0\r\n" + hostField(server) + "\r\n\r\n");
}

TEST_F(ClientFixture, Cookies) {
    auto setCookie = [](const std::string& fields) {
        return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 0\r\n\r\n";
    };
    // /start gets id=1 and a=1 for /p. The second reply replaces id with ID=7, adds b=2 for /p,
    // and its cookie for another domain is dropped.
    ScriptedServer server(
        {Script()
             .expect(endOfHead)
             .send(setCookie("Set-Cookie: id=1\r\nset-cookie: a=1; Path=/p\r\n"))
             .expect(endOfHead)
             .send(setCookie("Set-Cookie: b=2; path=/p; expires=Wed, 01 Jan 2031 00:00:00 GMT\r\n"
                             "Set-Cookie: ID=7\r\n"
                             "Set-Cookie: evil=1; domain=victim.example\r\n"))
             .expect(endOfHead)
             .send(setCookie(""))
             .expect(endOfHead)
             .send(setCookie(""))});
    client.useCookies = true;
    get(server, "/start");
    get(server, "/p/q");
    get(server, "/p/q");
    get(server, "/r");
    ASSERT_TRUE(server.waitFinished(5000));
    std::string seen = server.received(0);
    std::vector<std::string> requests;
    // Splits the recording at each end-of-head. This works because every request is a GET without
    // a body.
    for (std::size_t at = 0, next; at < seen.size(); at = next + 4) {
        next = seen.find(endOfHead, at);
        requests.push_back(seen.substr(at, next - at));
    }
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].find("Cookie"), std::string::npos);
    // Cookies are joined by ";" without a space, and a=1 goes to /p/q.
    EXPECT_NE(requests[1].find("\r\nCookie: id=1;a=1\r\n"), std::string::npos) << requests[1];
    // ID=7 changed id's value while the first spelling of the name stays.
    EXPECT_NE(requests[2].find("\r\nCookie: id=7;a=1;b=2\r\n"), std::string::npos) << requests[2];
    // /r lies outside /p, so only id goes.
    EXPECT_NE(requests[3].find("\r\nCookie: id=7\r\n"), std::string::npos) << requests[3];
    EXPECT_EQ(seen.find("evil"), std::string::npos);
    // Cookie comes before the extra fields and Connection.
    EXPECT_LT(requests[1].find("Cookie:"), requests[1].find("Connection:"));
}

TEST_F(ClientFixture, ForwardingProxyForm) {
    ScriptedServer proxy({Script().expect(endOfHead).send(ok("p1")).expect(endOfHead).send(ok("p2"))});
    // With this setting every request goes to the proxy as a forwarding proxy. Both origins share
    // one kept connection.
    client.proxy.type = ProxyClient::HttpTunnel;
    client.proxy.proxyHost = "127.0.0.1";
    client.proxy.proxyPort = proxy.port();
    client.get("http://origin.invalid/x?y", &out);
    EXPECT_EQ(text(out), "p1");
    client.get("http://other.invalid:8080/z", &out);
    EXPECT_EQ(text(out), "p2");
    ASSERT_TRUE(proxy.waitFinished(5000));
    EXPECT_EQ(proxy.connectionsAccepted(), 1);
    // The request line holds the absolute URL, Proxy-Connection is added, and Host gets the port
    // only when it is not the default.
    EXPECT_EQ(proxy.received(0), "GET http://origin.invalid/x?y HTTP/1.0\r\nConnection: Keep-Alive\r\n"
                                 "Proxy-Connection: Keep-Alive\r\nHost: origin.invalid\r\n\r\n"
                                 "GET http://other.invalid:8080/z HTTP/1.0\r\nConnection: Keep-Alive\r\n"
                                 "Proxy-Connection: Keep-Alive\r\nHost: other.invalid:8080\r\n\r\n");
}

TEST_F(ClientFixture, SavedProxyAuthorizationLeadsTheFields) {
    ScriptedServer server({Script().expect(endOfHead).send(ok("k"))});
    // Saved for this very server (without a forwarding proxy the server is the one asking).
    client.savedProxyAuthorization = "Basic dTpw";
    client.savedProxyAuthorizationHost = "127.0.0.1";
    client.savedProxyAuthorizationPort = server.port();
    client.setHeader("X-Extra", "1");
    get(server, "/");
    ASSERT_TRUE(server.waitFinished(5000));
    // The saved Proxy-Authorization comes before the extra fields.
    EXPECT_EQ(server.received(0), "GET / HTTP/1.0\r\nProxy-Authorization: Basic dTpw\r\nX-Extra: 1\r\n"
                                  "Connection: Keep-Alive\r\n" +
                                      hostField(server) + "\r\n\r\n");
}

TEST_F(ClientFixture, ConnectFailures) {
    // Port 1 on loopback is expected to refuse the connection.
    EXPECT_THROW(client.get("http://127.0.0.1:1/", &out), ConnectException);
    // A URL without a host throws UnknownHostException.
    EXPECT_THROW(client.get("/relative/only", &out), UnknownHostException);
    client.proxy.type = 9;
    EXPECT_THROW(client.get("http://127.0.0.1:1/", &out), ProxyClient::ProxyException);
    // No failed attempt leaves a connection open.
    EXPECT_FALSE(client.isConnected());
}
