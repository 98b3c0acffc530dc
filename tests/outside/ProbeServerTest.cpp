// SPDX-License-Identifier: MIT
#include "outside/ProbeServer.h"
#include "outside/ProbeClient.h"

#include "net/Socket.h"
#include "net/TcpSocket.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vel {
namespace {

// A probe server on a loopback port of its own, served by a thread for the test's length.
class RunningServer {
public:
    explicit RunningServer(ProbeServerSettings settings) {
        // Port 0 in the listen address lets the kernel pick any free loopback port, so each server
        // gets a port of its own; the constructor reads the chosen one back from ports().at(0)
        // after open().
        settings.listen = {"127.0.0.1:0"};
        // The server thread calls this while a test may be reading lines(), so both sides take the
        // mutex; each stored line is the priority number, a space, then the text.
        settings.log = [this](int priority, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::to_string(priority) + " " + line);
        };
        server_ = std::make_unique<ProbeServer>(std::move(settings));
        // open() runs before the thread starts, so the socket is already listening and the port is
        // known when the constructor returns, and a test can connect at once.
        server_->open();
        port_ = server_->ports().at(0);
        // run() blocks on the server thread until stop() is called; the lambda captures this, so
        // the object must outlive the thread, which the destructor's join ensures.
        thread_ = std::thread([this] { server_->run(); });
    }
    ~RunningServer() {
        // stop() must come first: joining while run() is still serving would wait forever.
        server_->stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    ProbeServer& server() { return *server_; }
    // Returns a copy taken under the lock, so the caller can look through it while the server
    // keeps logging.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::unique_ptr<ProbeServer> server_;
    std::thread thread_;
    int port_ = 0;
    // Guards lines_ only; server_, thread_ and port_ are set in the constructor before the thread
    // starts.
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A socket bound to `address`:port (0: a free one) listening for TCP, or open for UDP.
struct Bound {
    int fd = -1;
    int port = 0;
    Bound(bool udp, const char* address, int wantPort = 0) {
        fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<unsigned short>(wantPort));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // A UDP socket is only bound: datagrams sent to its port queue there until read.
        if (!udp)
            ::listen(fd, 8);
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Bound() { ::close(fd); }
};

// A port nothing is bound to (bound once, then let go).
int freePort(bool udp) {
    // The socket closes when b is destroyed on return, so the caller gets a port that was free a
    // moment ago and now has nothing bound to it; the tests use such ports as closed targets.
    Bound b(udp, "127.0.0.1");
    return b.port;
}

// status stays 0 when 12 bytes or fewer came back, for example when the server closed without
// answering.
struct Exchange {
    int status = 0;
    std::string head;
    std::string body;
};

// Sends raw bytes and reads until the server closes.
Exchange exchange(int port, const std::string& bytes) {
    TcpSocket s;
    s.open();
    s.connect("127.0.0.1", static_cast<unsigned short>(port), 5000);
    try {
        sendAll(s.handle(), bytes.data(), static_cast<int>(bytes.size()));
    } catch (Exception&) {
        // Shown the door before the request was out: what came back, if anything, tells.
    }
    std::string all;
    char buf[4096];
    // Reads until the server closes, an error, or the receive wait runs out. With HTTP/1.0, the
    // close marks the end of the reply.
    for (;;) {
        int n = 0;
        try {
            n = receive(s.handle(), buf, sizeof buf, 20000);
        } catch (Exception&) {
            break;
        }
        if (n <= 0)
            break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    Exchange e;
    // The head ends at the first blank line. With none, substr(0, npos) keeps everything as head
    // and the body stays empty.
    std::size_t end = all.find("\r\n\r\n");
    e.head = all.substr(0, end);
    e.body = end == std::string::npos ? "" : all.substr(end + 4);
    // The code sits at bytes 9 to 11 of the status line: "HTTP/1.0 200 OK" gives substr(9, 3) =
    // "200".
    if (all.size() > 12)
        e.status = std::stoi(all.substr(9, 3));
    return e;
}

// Builds a complete POST /probe request from a ProbeRequest's JSON. Content-Length is the body's
// byte count, and `head` is inserted as extra header lines, each of which must end in \r\n.
std::string probeBytes(const std::vector<ProbePort>& ports, const std::string& head = "",
                       const std::string& token = "tokentoken") {
    ProbeRequest r;
    r.token = token;
    r.ports = ports;
    std::string body = r.json();
    return "POST /probe HTTP/1.0\r\n" + head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// Shorter connect and UDP waits keep tests on silent or closed ports fast; single tests then
// change further fields on the returned copy.
ProbeServerSettings quick() {
    ProbeServerSettings s;
    s.connectTimeoutMs = 1000;
    s.udpWaitMs = 200;
    return s;
}

TEST(ProbeServer, TellsOpenFromForwardedClosedAndAnswersWithTheSource) {
    RunningServer server(quick());
    // Listens on a free port, so this target is open, while closedPort has nothing bound to it.
    Bound listening(false, "127.0.0.1");
    int closedPort = freePort(false);
    Exchange e = exchange(
        server.port(), probeBytes({{ProbeProtocol::tcp, listening.port}, {ProbeProtocol::tcp, closedPort}}));
    ASSERT_EQ(e.status, 200) << e.head << e.body;
    std::string why;
    auto reply = ProbeReply::parse(e.body, why);
    ASSERT_TRUE(reply) << why;
    EXPECT_EQ(reply->address, "127.0.0.1");
    ASSERT_EQ(reply->results.size(), 2u);
    // Results come back in the order the ports were asked for.
    EXPECT_EQ(reply->results[0].outcome, ProbeOutcome::open);
    EXPECT_EQ(reply->results[1].outcome, ProbeOutcome::closed);
    // Nothing was sent over the completed connection: the listener's peer closed without a byte.
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // The server's connection finished its handshake in the backlog, so it can still be accepted
    // after the reply.
    int accepted = ::accept(listening.fd, reinterpret_cast<sockaddr*>(&peer), &length);
    ASSERT_GE(accepted, 0);
    char b;
    // recv returning 0 is an orderly close with no data: the server connected and hung up without
    // sending.
    EXPECT_EQ(::recv(accepted, &b, 1, 0), 0);
    ::close(accepted);
}

TEST(ProbeServer, CallsAPortThatNeverAnswersFiltered) {
    // A firewall in this test's own namespace drops the SYNs to one port.
    int port = freePort(false);
    std::string rules = "nft add table inet velmora_probe_test && nft add chain inet velmora_probe_test in "
                        "'{ type filter hook input priority 0; }' && nft add rule inet velmora_probe_test in "
                        "tcp dport " +
                        std::to_string(port) + " drop";
    // std::system gives non-zero when nft is missing or may not change rules here, and the test is
    // skipped rather than failed.
    if (std::system((rules + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "nft cannot set a rule in this namespace";
    ProbeServerSettings s = quick();
    // Lowered so the unanswered connect gives up after 300 ms, well inside exchange()'s read wait.
    s.connectTimeoutMs = 300;
    RunningServer server(s);
    Exchange e = exchange(server.port(), probeBytes({{ProbeProtocol::tcp, port}}));
    // The table is removed before any assertion, so a failing ASSERT does not leave the drop rule
    // behind.
    std::system("nft delete table inet velmora_probe_test 2>/dev/null");
    ASSERT_EQ(e.status, 200) << e.body;
    std::string why;
    auto reply = ProbeReply::parse(e.body, why);
    ASSERT_TRUE(reply) << why;
    EXPECT_EQ(reply->results[0].outcome, ProbeOutcome::filtered);
}

TEST(ProbeServer, SendsOneDatagramWithTheTokenAndHearsARefusal) {
    RunningServer server(quick());
    Bound udp(true, "127.0.0.1");
    int closedPort = freePort(true);
    Exchange e =
        exchange(server.port(), probeBytes({{ProbeProtocol::udp, udp.port}, {ProbeProtocol::udp, closedPort}},
                                           "", "the-token-123"));
    ASSERT_EQ(e.status, 200) << e.body;
    std::string why;
    auto reply = ProbeReply::parse(e.body, why);
    ASSERT_TRUE(reply) << why;
    // The bound UDP socket takes the datagram without answering, which the server reports as sent;
    // the free port draws the kernel's refusal, which is reported closed.
    EXPECT_EQ(reply->results[0].outcome, ProbeOutcome::sent);
    EXPECT_EQ(reply->results[1].outcome, ProbeOutcome::closed);
    char buf[256];
    // MSG_DONTWAIT: by the time the reply came back, the datagram must already be queued, so
    // nothing waits here.
    ssize_t n = ::recv(udp.fd, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "the-token-123");
    EXPECT_LT(::recv(udp.fd, buf, sizeof buf, MSG_DONTWAIT), 0); // one datagram, no more
}

TEST(ProbeServer, TestsOnlyTheSourceUnlessANamedProxyForwards) {
    // 127.0.0.2 stands for another address: a port open only there.
    Bound elsewhere(false, "127.0.0.2");
    std::vector<ProbePort> ports{{ProbeProtocol::tcp, elsewhere.port}};
    // The request names its own target address in the JSON, which must not redirect the test
    // without a trusted proxy.
    std::string named =
        R"({"version":1,"token":"tokentoken","address":"127.0.0.2","ports":[{"protocol":"TCP","port":)" +
        std::to_string(elsewhere.port) + "}]}";
    std::string namedBytes =
        "POST /probe HTTP/1.0\r\nContent-Length: " + std::to_string(named.size()) + "\r\n\r\n" + named;
    {
        RunningServer server(quick());
        for (const std::string& bytes : {probeBytes(ports, "X-Forwarded-For: 127.0.0.2\r\n"), namedBytes}) {
            Exchange e = exchange(server.port(), bytes);
            ASSERT_EQ(e.status, 200) << e.body;
            std::string why;
            auto reply = ProbeReply::parse(e.body, why);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->address, "127.0.0.1");
            EXPECT_EQ(reply->results[0].outcome, ProbeOutcome::closed);
        }
    }
    ProbeServerSettings s = quick();
    s.trustedProxies = {*IpAddress::parse("127.0.0.1")};
    RunningServer server(s);
    Exchange e = exchange(server.port(), probeBytes(ports, "X-Forwarded-For: 127.0.0.2\r\n"));
    ASSERT_EQ(e.status, 200) << e.body;
    std::string why;
    auto reply = ProbeReply::parse(e.body, why);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->address, "127.0.0.2");
    EXPECT_EQ(reply->results[0].outcome, ProbeOutcome::open);
}

TEST(ProbeServer, KeepsItsLimitsAndSaysSo) {
    ProbeServerSettings s = quick();
    // Up to 2 ports per request, a burst of 3 requests at 1 per minute, and a bearer secret.
    s.maxPortsPerRequest = 2;
    s.rateBurst = 3;
    s.ratePerMinute = 1;
    s.secret = "s3cret-value";
    RunningServer server(s);
    std::string auth = "Authorization: Bearer s3cret-value\r\n";
    int a = freePort(false), b = freePort(false), c = freePort(false);

    // Without the Authorization header, the request is refused with 401.
    EXPECT_EQ(exchange(server.port(), probeBytes({{ProbeProtocol::tcp, a}})).status, 401);
    // Three ports against a limit of 2 gives 413.
    EXPECT_EQ(exchange(server.port(),
                       probeBytes({{ProbeProtocol::tcp, a}, {ProbeProtocol::tcp, b}, {ProbeProtocol::tcp, c}},
                                  auth))
                  .status,
              413);
    EXPECT_EQ(
        exchange(server.port(), probeBytes({{ProbeProtocol::tcp, a}, {ProbeProtocol::tcp, b}}, auth)).status,
        200);
    EXPECT_EQ(exchange(server.port(), probeBytes({{ProbeProtocol::tcp, a}}, auth)).status, 200);
    // Which of the earlier requests used up the burst is the server's rule; the test fixes the
    // totals: two answered, and this fifth one limited.
    Exchange limited = exchange(server.port(), probeBytes({{ProbeProtocol::tcp, a}}, auth));
    EXPECT_EQ(limited.status, 429);
    EXPECT_NE(limited.head.find("Retry-After: "), std::string::npos);
    EXPECT_EQ(ProbeReply::errorOf(limited.body).empty(), false);
    EXPECT_EQ(server.server().counters().rateLimited, 1u);
    EXPECT_EQ(server.server().counters().answered, 2u);
    // The log holds neither the client's address nor the secret (the first line names the
    // server's own listening address).
    std::vector<std::string> lines = server.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("listening on"), std::string::npos);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
}

TEST(ProbeServer, RefusesWorkBeyondTheTestsInFlight) {
    ProbeServerSettings s = quick();
    s.maxTestsInFlight = 1;
    RunningServer server(s);
    // One request with two ports, against a limit of one test in flight: the whole request is
    // refused with 503.
    Exchange e =
        exchange(server.port(),
                 probeBytes({{ProbeProtocol::udp, freePort(true)}, {ProbeProtocol::udp, freePort(true)}}));
    EXPECT_EQ(e.status, 503);
}

TEST(ProbeServer, ASourceHoldsOnlyItsShareOfTheConnections) {
    ProbeServerSettings s = quick();
    s.maxConnectionsPerSource = 2;
    RunningServer server(s);
    // Two slow senders of one source hold their places; a third is shown the door at once.
    std::vector<std::unique_ptr<TcpSocket>> slow;
    for (int i = 0; i < 2; ++i) {
        slow.push_back(std::make_unique<TcpSocket>());
        slow.back()->open();
        slow.back()->connect("127.0.0.1", static_cast<unsigned short>(server.port()), 5000);
        // Sending only "POST" leaves the request unfinished, so the server keeps the connection
        // and its place.
        sendAll(slow.back()->handle(), "POST", 4);
    }
    // eventually() waits until the server has counted both connections; otherwise the third could
    // arrive before they were registered.
    ASSERT_TRUE(test::eventually([&] { return server.server().counters().connections == 2; }));
    Exchange refused = exchange(server.port(), probeBytes({{ProbeProtocol::tcp, freePort(false)}}));
    // 0 means no status line came back: the server closed without a reply.
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(server.server().counters().busy, 1u);
    // Closing the slow sockets frees their places; once the count is back to 0, a new request from
    // the same source is served.
    slow.clear();
    ASSERT_TRUE(test::eventually([&] { return server.server().counters().connections == 0; }));
    EXPECT_EQ(exchange(server.port(), probeBytes({{ProbeProtocol::tcp, freePort(false)}})).status, 200);
}

TEST(ProbeServer, AClientThatSendsNothingIsLetGo) {
    ProbeServerSettings s = quick();
    s.requestTimeoutMs = 200;
    RunningServer server(s);
    // The request line has no blank line after it, so the server keeps waiting until
    // requestTimeoutMs runs out and answers 408.
    Exchange e = exchange(server.port(), "POST /probe HTTP/1.0\r\n");
    EXPECT_EQ(e.status, 408);
    // Its connection is gone from the table, address and all.
    EXPECT_TRUE(test::eventually([&] { return server.server().counters().connections == 0; }));
}

TEST(ProbeClient, ListensWhereNothingDoesAndTellsEachVerdict) {
    RunningServer server(quick());
    Bound busyTcp(false, "127.0.0.1");
    int freeTcp = freePort(false);
    int freeUdp = freePort(true);
    Bound busyUdp(true, "127.0.0.1");
    // Two targets are taken by the test's own sockets and two ports are free, for both protocols.
    std::vector<OutsideTarget> targets{{ProbeProtocol::tcp, busyTcp.port, busyTcp.port},
                                       {ProbeProtocol::tcp, freeTcp, freeTcp},
                                       {ProbeProtocol::udp, freeUdp, freeUdp},
                                       {ProbeProtocol::udp, busyUdp.port, busyUdp.port}};
    OutsideReport report = ProbeClient(server.url()).test(targets);
    ASSERT_TRUE(report.ok) << report.error;
    EXPECT_EQ(report.address, "127.0.0.1");
    // All four targets fit in one request.
    EXPECT_EQ(report.requestsSent, 1);
    ASSERT_EQ(report.checks.size(), 4u);
    EXPECT_EQ(report.checks[0].verdict, OutsideVerdict::reachable);
    // The test holds this port, so the client could not listen there itself, yet the port still
    // answers and counts as reachable.
    EXPECT_FALSE(report.checks[0].listenedHere);
    EXPECT_EQ(report.checks[1].verdict, OutsideVerdict::reachable);
    // On a free port the client listened itself, and the check's text says so.
    EXPECT_TRUE(report.checks[1].listenedHere);
    EXPECT_NE(report.checks[1].text().find("Velmora listened there"), std::string::npos);
    EXPECT_EQ(report.checks[2].verdict, OutsideVerdict::reachable);
    EXPECT_TRUE(report.checks[2].listenedHere);
    // The test's UDP socket takes the datagram and the client could not listen there, so nothing
    // confirms it.
    EXPECT_EQ(report.checks[3].verdict, OutsideVerdict::unconfirmed);
    EXPECT_FALSE(report.allReachable());
}

TEST(ProbeClient, SaysWhyWhenNoTestWasMade) {
    ProbeServerSettings s = quick();
    s.secret = "right";
    RunningServer server(s);
    int port = freePort(false);
    struct Case {
        std::string url;
        std::string secret;
        const char* says;
    } cases[] = {
        {server.url(), "wrong", "HTTP 401"},
        {"http://127.0.0.1:" + std::to_string(freePort(false)), "", "could not be reached"},
        {"https://127.0.0.1/", "", "http://"},
    };
    for (const Case& c : cases) {
        OutsideReport r = ProbeClient(c.url, c.secret).test({{ProbeProtocol::tcp, port, port}});
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
        EXPECT_TRUE(r.checks.empty());
    }
    // With the right secret, the free port is one the client can listen on, so every check is
    // reachable.
    OutsideReport r = testMappingsFromOutside(server.url(), {{ProbeProtocol::tcp, port, port}}, "right");
    EXPECT_TRUE(r.allReachable()) << r.error;
}

TEST(ProbeClient, SplitsManyTargetsIntoRequestsTheServerTakes) {
    RunningServer server(quick());
    // Held by pointer so no copy of a Bound is ever made whose destructor would close the same
    // descriptor.
    std::vector<std::unique_ptr<Bound>> open;
    std::vector<OutsideTarget> targets;
    // Three more than one request may carry, so the client must split them into two requests.
    for (int i = 0; i < ProbeRequest::maxPorts + 3; ++i) {
        open.push_back(std::make_unique<Bound>(false, "127.0.0.1"));
        targets.push_back({ProbeProtocol::tcp, open.back()->port, open.back()->port});
    }
    OutsideReport report = ProbeClient(server.url()).test(targets);
    ASSERT_TRUE(report.ok) << report.error;
    EXPECT_EQ(report.requestsSent, 2);
    EXPECT_EQ(report.checks.size(), targets.size());
    EXPECT_TRUE(report.allReachable());
}

} // namespace
} // namespace vel
