// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Exceptions.h"
#include "net/Socket.h"
#include "net/TcpSocket.h"
#include "proxy/LogSink.h"
#include "proxy/ProxyClient.h"
#include "proxy/TcpHttpProxy.h"
#include "support/EchoServer.h"
#include "support/Eventually.h"
#include "support/ScriptedServer.h"
#include "support/TunnelServer.h"

using namespace vel;
using vel::test::eventually;
using namespace std::chrono_literals;
using vel::test::EchoServer;
using vel::test::TunnelServer;

namespace {

class CollectingSink : public LogSink {
public:
    // Formats into a 1024-byte stack buffer, so vsnprintf cuts any longer line to 1023 characters;
    // the lock is held only for the append, not for the formatting.
    void write(const char* format, ...) override {
        char buf[1024];
        va_list ap;
        va_start(ap, format);
        vsnprintf(buf, sizeof buf, format, ap);
        va_end(ap);
        std::lock_guard<std::mutex> g(lock);
        lines.emplace_back(buf);
    }
    // Returns a copy taken under the lock, so the caller can walk it while relay threads keep
    // logging.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }
    // The messages alone, without the "Relay id> " prefix and the peer suffix.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const std::string& line : snapshot()) {
            size_t start = line.find("> ");
            size_t end = line.rfind(" -> ");
            out.push_back(line.substr(start + 2, end - start - 2));
        }
        return out;
    }
    // Compares whole messages, so a message that merely contains the text does not count.
    bool has(const std::string& message) {
        for (const std::string& m : messages())
            if (m == message)
                return true;
        return false;
    }

private:
    // Guards lines, because relay threads write while the test thread reads.
    std::mutex lock;
    std::vector<std::string> lines;
};

// The local relay started the way the proxy client starts it, logging to a sink.
struct RelayFixture {
    // Members are destroyed in reverse order, so the proxy stops before the sink it logs to and
    // the tunnel server it talks to go away.
    TunnelServer server;
    CollectingSink sink;
    TcpHttpProxy proxy;

    RelayFixture() {
        // Port 0 lets the system pick a free port; listenPort() reports the one actually bound.
        proxy.setListenAddress("127.0.0.1", 0);
        proxy.setServerUrl(server.url().c_str());
        proxy.setRetryDelay(5);
        // Set before start() so that the lines of the very first accepted connection are caught.
        proxy.factory.logSink = &sink;
        proxy.start();
    }

    // A local client that has sent its CONNECT request.
    std::unique_ptr<TcpSocket> connect(const std::string& head) {
        // Only sends the head and reads nothing, so each test can check the relay's reply, or the
        // lack of one, itself.
        auto socket = std::make_unique<TcpSocket>();
        socket->open();
        socket->connect("127.0.0.1", static_cast<unsigned short>(proxy.listenPort()));
        sendAll(socket->handle(), head.data(), static_cast<int>(head.size()));
        return socket;
    }

    // For "h:443" this sends "CONNECT h:443 HTTP/1.0", the token header and the blank line that
    // ends the head.
    std::unique_ptr<TcpSocket> connectTo(const std::string& target) {
        return connect("CONNECT " + target + " HTTP/1.0\r\nProxy-Authorization: " +
                       TcpHttpProxy::accessToken().c_str() + "\r\n\r\n");
    }

    // Settings changed after the start are read by the server thread.
    void configure(const std::function<void(TcpHttpProxyRelay::Factory&)>& change) {
        // The change runs under the factory's settingsLock, so a relay never reads a setting while
        // it is half written.
        std::lock_guard<std::mutex> g(proxy.factory.settingsLock);
        change(proxy.factory);
    }

    // A relay has logged its start and every worker is idle again.
    bool channelsDone() {
        // The log check keeps this from passing before any relay has started, when an untouched
        // pool would also count as all idle.
        return eventually([&] {
            return sink.has("Accepted connection") &&
                   proxy.factory.pool.idleThreadCount() == proxy.factory.pool.threadCount();
        });
    }
};

// A proxy client of the tunnel kind, with a tunnel server and an echo server
// behind it.
struct ClientFixture {
    // Declared before the client, so the echo and tunnel servers outlive it.
    EchoServer echo;
    TunnelServer server;
    ProxyClient client;

    ClientFixture() {
        client.tunnelServerUrl = server.url().c_str();
        client.tunnelRetryDelay = 5;
    }
};

// Everything the peer sends until it closes (or the limit passes).
std::string readUntilClosed(TcpSocket& socket, int ms = 10000) {
    std::string out;
    char buf[4096];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        try {
            // Each receive waits at most 50 per call. Any Exception, whether a close or an error,
            // ends the read with what has arrived so far.
            int n = receive(socket.handle(), buf, sizeof buf, 50);
            out.append(buf, static_cast<size_t>(n));
        } catch (Exception&) {
            return out;
        }
    }
    // Only reaching the deadline adds the marker, so a test expecting "" fails visibly when the
    // relay never closes.
    return out + "<still open>";
}

// Never asks for more than the bytes still missing, so anything beyond n stays in the socket. At
// the deadline it returns a short string, and exceptions from receive propagate.
std::string readExactly(TcpSocket& socket, size_t n, int ms = 20000) {
    std::string out;
    std::vector<char> buf(65536);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        int got =
            receive(socket.handle(), buf.data(), static_cast<int>(std::min(buf.size(), n - out.size())), 100);
        out.append(buf.data(), static_cast<size_t>(got));
    }
    return out;
}

std::string randomBytes(size_t n, unsigned seed) {
    // The same seed gives the same bytes, so a failing round trip repeats exactly; each char takes
    // the low 8 bits of one generator output.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

// Sends and receives size bytes at the same time through an echoing tunnel.
void roundTrip(TcpSocket& socket, size_t size, unsigned seed) {
    std::string data = randomBytes(size, seed);
    // Sending on another thread while this one reads avoids stalling once the socket buffers fill,
    // since the echoed bytes would pile up unread if all of a megabyte were sent first.
    std::thread writer([&] { sendAll(socket.handle(), data.data(), static_cast<int>(data.size())); });
    std::string back = readExactly(socket, data.size(), 60000);
    writer.join();
    // The size is asserted first, and the bytes are compared with == so that a mismatch does not
    // print megabytes of data.
    ASSERT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "echoed bytes differ";
}

} // namespace

// 1 << 20 is 1048576 bytes sent, and echoed back, through the relay the client starts for itself.
TEST(TunnelTest, ProxyClientReachesTheEchoServerAndCarriesAMegabyteEachWay) {
    ClientFixture f;
    EchoServer& echo = f.echo;
    TunnelServer& server = f.server;
    ProxyClient& client = f.client;

    TcpSocket socket;
    // An empty proxy host with port 0 and HttpTunnel makes the client start a local relay toward
    // tunnelServerUrl and connect through it.
    client.connect(socket, "127.0.0.1", echo.port(), "", 0, ProxyClient::HttpTunnel);
    EXPECT_TRUE(client.errorText().isEmpty());
    ASSERT_TRUE(client.tunnelProxy);
    // Later connects of this client go straight to the running relay.
    EXPECT_EQ(client.type, ProxyClient::HttpConnect);
    EXPECT_EQ(client.proxyHost, "127.0.0.1");
    EXPECT_EQ(client.proxyPort, client.tunnelProxy->listenPort());
    roundTrip(socket, 1 << 20, 1);

    TcpSocket second;
    std::string relayHost = client.proxyHost.c_str();
    // Passing the relay's address and the switched type reaches the same running relay; two
    // accepted echo connections show both sockets went through.
    client.connect(second, "127.0.0.1", echo.port(), relayHost.c_str(),
                   static_cast<unsigned short>(client.proxyPort), client.type);
    roundTrip(second, 1000, 2);
    EXPECT_EQ(echo.connectionsAccepted(), 2);

    socket.close();
    second.close();
    // Closing both local sockets must make each relay close its tunnel on the server.
    EXPECT_TRUE(eventually([&] { return server.openTunnels() == 0; }));
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().method, "POST");
}

TEST(TunnelTest, AutoDetectEndsWithTheTunnelWhenTheOtherKindsFail) {
    // The tunnel server also stands in for the upstream proxy: it refuses
    // CONNECT, never answers SOCKS, but takes forwarded tunnel requests.
    ClientFixture f;
    EchoServer& echo = f.echo;
    TunnelServer& server = f.server;
    ProxyClient& client = f.client;
    // Bounds the SOCKS attempt, which the tunnel server never answers, so the detection can move
    // on to the tunnel.
    client.timeout = 1000;

    TcpSocket socket;
    client.connect(socket, "127.0.0.1", echo.port(), "127.0.0.1", server.port(), ProxyClient::AutoDetect);
    EXPECT_EQ(client.type, ProxyClient::HttpConnect);
    roundTrip(socket, 5000, 3);
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The first request is the refused CONNECT and the last is tunnel traffic, which shows the
    // order in which the kinds were tried.
    EXPECT_EQ(requests.front().method, "CONNECT");
    EXPECT_EQ(requests.back().method, "POST");
}

TEST(TunnelTest, FirstRequestOpensAndTheFirstAnswerGivesTheSessionId) {
    RelayFixture f;
    // The first answer carries the session id "abc" on its first line and data after the newline;
    // the second answer has an empty data part.
    f.server.script({{200, "abc\nhello"}, {200, "abc\n"}});
    auto client = f.connectTo("h:443");
    // 24 bytes are the 19-byte "HTTP/1.0 200 OK\r\n\r\n" followed by "hello", so the data after
    // the session id is handed to the client right behind the reply.
    EXPECT_EQ(readExactly(*client, 24), "HTTP/1.0 200 OK\r\n\r\nhello");
    ASSERT_TRUE(f.server.waitRequests(2, 10000));
    auto requests = f.server.requests();
    EXPECT_EQ(requests[0].method, "POST");
    // Through the forwarding-proxy setting the whole URL is on the request line.
    EXPECT_EQ(requests[0].target, f.server.url() + "?cmd=0&host=h&port=443&rid=0");
    EXPECT_EQ(requests[0].headers["pragma"], "no-cache");
    EXPECT_EQ(requests[0].headers["content-type"], "application/octet-stream");
    EXPECT_EQ(requests[0].body, "");
    // Once a session id is known, requests switch to cmd=1 with that id, and rid counts up from 0.
    EXPECT_EQ(requests[1].query, "cmd=1&id=abc&rid=1");
    // The fixture knows no tunnel abc, so the third request ends the channel.
    EXPECT_EQ(readUntilClosed(*client), "");
    ASSERT_TRUE(f.channelsDone());
    EXPECT_EQ(f.sink.messages().front(), "Accepted connection");
}

TEST(TunnelTest, FinalStatusesEndTheChannelAtOnceWithTheirLogLine) {
    struct Case {
        int status;
        const char* line;
    } cases[] = {
        {500, "TcpOverHttpSrv FAILED to connect to the destination server. rid 0, response 500"},
        {502, "TcpOverHttpSrv FAILED to find the tunnel - rid 0, response 502"},
        {503, "TcpOverHttpSrv FAILED to create a tunnel. rid 0, response 503"},
    };
    // A fresh fixture per case keeps log lines and request counts from mixing between statuses.
    for (const Case& c : cases) {
        RelayFixture f;
        f.server.script({{c.status, ""}});
        auto client = f.connectTo("127.0.0.1:9");
        EXPECT_EQ(readUntilClosed(*client), "") << c.status;
        ASSERT_TRUE(f.channelsDone());
        // The whole sequence is compared, so any retry line or extra message in between fails the
        // case.
        EXPECT_EQ(f.sink.messages(), (std::vector<std::string>{"Accepted connection", c.line,
                                                               "Closing channel", "Channel closed"}));
        EXPECT_EQ(f.server.requestCount(), 1u); // no retry, and no tunnel to close
    }
}

TEST(TunnelTest, RetryableFailuresAreTriedAgainUpToMaxTries) {
    {
        RelayFixture f;
        // Four 501 answers and then a 200 take five attempts, which are allowed because the log
        // lines show a limit of 20.
        f.server.script({{501, ""}, {501, ""}, {501, ""}, {501, ""}, {200, "s\n"}});
        auto client = f.connectTo("127.0.0.1:9");
        // 19 bytes are just the 200 reply, since the answer "s\n" carries a session id and no
        // data.
        EXPECT_EQ(readExactly(*client, 19), "HTTP/1.0 200 OK\r\n\r\n");
        ASSERT_TRUE(f.server.waitRequests(5, 10000));
        auto requests = f.server.requests();
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(requests[i].query, "cmd=0&host=127.0.0.1&port=9&rid=0") << i;
        auto m = f.sink.messages();
        ASSERT_GE(m.size(), 5u);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(m[1 + i], "TcpOverHttpSrv FAILED to transmit data. Try " + std::to_string(i + 1) +
                                    "/20, rid 0, response 501");
    }
    {
        RelayFixture f;
        // A 404 and a 501 log different lines but count alike toward maxTries; the third failure
        // closes the channel.
        f.configure([](TcpHttpProxyRelay::Factory& factory) { factory.maxTries = 3; });
        f.server.script({{404, ""}, {501, ""}, {404, ""}});
        auto client = f.connectTo("127.0.0.1:9");
        EXPECT_EQ(readUntilClosed(*client), "");
        ASSERT_TRUE(f.channelsDone());
        EXPECT_EQ(f.sink.messages(),
                  (std::vector<std::string>{
                      "Accepted connection",
                      "FAILED to send data to the server. Try 1/3, rid 0, response 404",
                      "TcpOverHttpSrv FAILED to transmit data. Try 2/3, rid 0, response 501",
                      "FAILED to send data to the server. Try 3/3, rid 0, response 404",
                      "Max number of tries 3 reached. Close the channel.",
                      "Closing channel",
                      "Channel closed",
                  }));
    }
}

TEST(TunnelTest, UnreachableTunnelServerCountsAsStatusZero) {
    RelayFixture f;
    f.configure([](TcpHttpProxyRelay::Factory& factory) { factory.maxTries = 2; });
    // Nothing listens on port 1, so each attempt fails without any HTTP answer and is logged as
    // response 0.
    f.proxy.setServerUrl("http://127.0.0.1:1/tunnel");
    auto client = f.connectTo("127.0.0.1:9");
    EXPECT_EQ(readUntilClosed(*client), "");
    ASSERT_TRUE(f.channelsDone());
    auto m = f.sink.messages();
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m[1], "FAILED to send data to the server. Try 1/2, rid 0, response 0");
    EXPECT_EQ(m[2], "FAILED to send data to the server. Try 2/2, rid 0, response 0");
}

TEST(TunnelTest, AnAnswerThatIsNotAFailureButNot200RepliesCannotConnect) {
    RelayFixture f;
    // Neither a success nor a final failure, so the relay answers the client with this status and
    // closes it without retrying.
    f.server.script({{302, ""}}); // a redirect without Location is not followed
    auto client = f.connectTo("127.0.0.1:9");
    EXPECT_EQ(readUntilClosed(*client), "HTTP/1.0 302 Cannot connect\r\n\r\n");
    ASSERT_TRUE(f.channelsDone());
    EXPECT_TRUE(f.sink.has("Response code: 302"));
}

TEST(TunnelTest, ClientsWithoutTheTokenOrWithAnotherMethodAreClosedUnserved) {
    struct Case {
        std::string head;
        std::string line;
    } cases[] = {
        {"CONNECT 127.0.0.1:9 HTTP/1.0\r\n\r\n", "Client not authorized"},
        {"CONNECT 127.0.0.1:9 HTTP/1.0\r\nProxy-Authorization: Bearer 00\r\n\r\n", "Client not authorized"},
        {"GET http://127.0.0.1:9/ HTTP/1.0\r\nProxy-Authorization: " +
             std::string(TcpHttpProxy::accessToken().c_str()) + "\r\n\r\n",
         "Bad method: GET"},
    };
    // Covers a missing token, a wrong token and a non-CONNECT method with a valid token; none of
    // them may cause a request to the tunnel server.
    for (const Case& c : cases) {
        RelayFixture f;
        auto client = f.connect(c.head);
        EXPECT_EQ(readUntilClosed(*client), "");
        ASSERT_TRUE(f.channelsDone());
        EXPECT_EQ(f.sink.messages(), (std::vector<std::string>{"Accepted connection", c.line,
                                                               "Closing channel", "Channel closed"}));
        EXPECT_EQ(f.server.requestCount(), 0u);
    }
}

TEST(TunnelTest, ACONNECTThatNeverCompletesTimesOut) {
    RelayFixture f;
    f.configure([](TcpHttpProxyRelay::Factory& factory) { factory.sessionTimeout = 1; });
    // The head lacks its closing blank line, so it never completes and only the session timeout
    // ends it.
    auto client = f.connect("CONNECT 127.0.0.1:9 HTTP/1.0\r\n");
    EXPECT_EQ(readUntilClosed(*client), "");
    ASSERT_TRUE(f.channelsDone());
    EXPECT_TRUE(f.sink.has("Session establishment timeout expired"));
    EXPECT_EQ(f.server.requestCount(), 0u);
}

TEST(TunnelTest, AHeadInPiecesIsServedWithinTheHeadLimit) {
    EchoServer echo;
    RelayFixture f;
    // The echo server is declared before the fixture, so it outlives the relay that connects to
    // it.
    auto client = f.connect("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.0\r\n");
    // The pauses make the relay see the head in three separate reads, which it must join.
    std::this_thread::sleep_for(300ms);
    std::string token = std::string("Proxy-Authorization: ") + TcpHttpProxy::accessToken().c_str();
    sendAll(client->handle(), token.data(), static_cast<int>(token.size()));
    std::this_thread::sleep_for(300ms);
    // Bytes right behind the head are the first data of the tunnel.
    sendAll(client->handle(), "\r\n\r\nping", 8);
    // 23 bytes are the 19-byte reply plus the 4 echoed bytes of "ping".
    EXPECT_EQ(readExactly(*client, 23), "HTTP/1.0 200 OK\r\n\r\nping");
}

TEST(TunnelTest, TheOwnerGetsThroughAHundredIdleAndGarbageConnections) {
    ClientFixture f;
    TcpSocket first;
    f.client.connect(first, "127.0.0.1", f.echo.port(), "", 0, ProxyClient::HttpTunnel);
    const auto relayPort = static_cast<unsigned short>(f.client.tunnelProxy->listenPort());
    size_t requestsBefore = f.server.requestCount();

    std::vector<std::unique_ptr<TcpSocket>> crowd;
    for (int i = 0; i < 100; ++i) {
        auto s = std::make_unique<TcpSocket>();
        s->open();
        s->connect("127.0.0.1", relayPort);
        // Some say nothing, some start a head and stop, some send garbage.
        if (i % 3 == 1)
            sendAll(s->handle(), "CONNECT 127.0.0.1:9 HTTP/1.0\r\n", 31);
        else if (i % 3 == 2)
            sendAll(s->handle(), "\x16\x03\x01garbage", 10);
        crowd.push_back(std::move(s));
    }
    // Gives the relay time to accept the whole crowd before the owner connects.
    std::this_thread::sleep_for(200ms);

    TcpSocket owner;
    auto start = std::chrono::steady_clock::now();
    f.client.connect(owner, "127.0.0.1", f.echo.port(), "127.0.0.1", relayPort, ProxyClient::HttpConnect);
    // The owner must get through within a second even with 100 connections held open by others.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    roundTrip(owner, 1000, 4);

    // Nobody without the token got anything sent upstream, and all of them are let go soon.
    for (auto& s : crowd)
        EXPECT_EQ(readUntilClosed(*s, 10000), "");
    for (const auto& request : f.server.requests())
        EXPECT_EQ(request.query.find("port=9&"), std::string::npos) << request.query;
    // Shows the owner's traffic did go upstream, so the previous check was not passing vacuously.
    EXPECT_GT(f.server.requestCount(), requestsBefore);
}

TEST(TunnelTest, TheTokenGoesOnlyToTheRelay) {
    ClientFixture f;
    TcpSocket tunnelled;
    f.client.connect(tunnelled, "127.0.0.1", f.echo.port(), "", 0, ProxyClient::HttpTunnel);
    // A plain proxy that waits for the end of a head, accepts it and then reads until the client
    // closes.
    vel::test::ScriptedServer other({vel::test::Script()
                                         .expect("\r\n\r\n")
                                         .send("HTTP/1.0 200 Connection established\r\n\r\n")
                                         .readToEnd()});
    TcpSocket direct;
    f.client.connect(direct, "h", 443, "127.0.0.1", other.port(), ProxyClient::HttpConnect);
    direct.close();
    ASSERT_TRUE(other.waitFinished(5000));
    // The exact head shows that no Proxy-Authorization line was added for a proxy other than the
    // relay.
    EXPECT_EQ(other.received(0), "CONNECT h:443 HTTP/1.0\r\n\r\n");
}

TEST(TunnelTest, AClientThatLeavesHasItsTunnelClosed) {
    EchoServer echo;
    RelayFixture f;
    auto client = f.connectTo("127.0.0.1:" + std::to_string(echo.port()));
    EXPECT_EQ(readExactly(*client, 19), "HTTP/1.0 200 OK\r\n\r\n");
    sendAll(client->handle(), "ping", 4);
    EXPECT_EQ(readExactly(*client, 4), "ping");
    client->close();
    ASSERT_TRUE(f.channelsDone());
    EXPECT_TRUE(f.sink.has("Client socket closed"));
    EXPECT_EQ(f.server.openTunnels(), 0);
    auto requests = f.server.requests();
    // The last request is the close command for tunnel t1; the rid varies, so only the prefix is
    // compared.
    EXPECT_EQ(requests.back().query.rfind("cmd=2&id=t1&rid=", 0), 0u);
}

TEST(TunnelTest, StoppingTheServerEmptiesTheRelayPool) {
    EchoServer echo;
    RelayFixture f;
    std::vector<std::unique_ptr<TcpSocket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(f.connectTo("127.0.0.1:" + std::to_string(echo.port())));
        EXPECT_EQ(readExactly(*clients.back(), 19), "HTTP/1.0 200 OK\r\n\r\n");
    }
    // Each open channel holds one pool thread, and each has its own tunnel on the server.
    EXPECT_EQ(f.proxy.factory.pool.threadCount(), 3);
    EXPECT_EQ(f.server.openTunnels(), 3);

    f.proxy.server.stop(true);
    // Checked right after stop(true), so the test expects the pool to have no threads left once
    // stop returns.
    EXPECT_EQ(f.proxy.factory.pool.threadCount(), 0);
    for (auto& c : clients)
        EXPECT_EQ(readUntilClosed(*c), "");
    EXPECT_EQ(f.server.openTunnels(), 0); // each relay still closed its tunnel
    int uncaught = 0;
    for (const auto& m : f.sink.messages())
        uncaught += m == "Uncaught exception";
    // Each of the three relays logs this line once when the stop cuts it off.
    EXPECT_EQ(uncaught, 3);
}

TEST(TunnelTest, LogLinesNameTheSessionAndThePeer) {
    EchoServer echo;
    RelayFixture f;
    auto client = f.connectTo("127.0.0.1:" + std::to_string(echo.port()));
    EXPECT_EQ(readExactly(*client, 19), "HTTP/1.0 200 OK\r\n\r\n");
    // The relay sees the client's local port as the peer port, so that is the number expected in
    // the log suffix.
    int port = localAddress(client->handle()).port();
    client->close();
    ASSERT_TRUE(f.channelsDone());
    auto lines = f.sink.snapshot();
    ASSERT_GE(lines.size(), 2u);
    std::string peer = "127.0.0.1:" + std::to_string(port) + ">";
    // The first line comes before any session id exists, so the id between "Relay " and "> " is
    // empty.
    EXPECT_EQ(lines.front().rfind("Relay > Accepted connection -> <", 0), 0u) << lines.front();
    EXPECT_EQ(lines.front().substr(lines.front().size() - peer.size()), peer);
    // By the last line the session id t1 from the tunnel server names the relay.
    EXPECT_EQ(lines.back().rfind("Relay t1> Channel closed -> <", 0), 0u) << lines.back();
}
