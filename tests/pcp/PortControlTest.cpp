// SPDX-License-Identifier: MIT
#include "support/FakePcpServer.h"

#include "pcp/PcpWire.h"
#include "pcp/PortControl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vel;
using namespace vel::test;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed milliseconds since start, truncated to an int, for the upper and lower timing bounds
// below.
int msSince(Clock::time_point start) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Big-endian 16-bit read, as the wire format stores ports.
std::uint16_t get16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Big-endian 32-bit read built from two 16-bit reads; used for lifetimes and addresses.
std::uint32_t get32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
}

// Copies the 12 bytes at offset 24, where a PCP MAP request puts its nonce after the 24-byte
// header; the request must be at least 36 bytes long.
pcp::Nonce nonceOf(const Bytes& request) {
    pcp::Nonce n{};
    std::memcpy(n.data(), &request[24], n.size());
    return n;
}

// Tells a PCP request (version byte 2) from a NAT-PMP one (version 0) inside the server scripts;
// an empty request counts as not PCP.
bool isPcp(const Bytes& request) {
    return !request.empty() && request[0] == 2;
}

// externalPort defaults to 0, meaning no port is suggested, which the portDiffers checks rely on;
// lifetime is 3600.
PortControl::MapRequest tcpRequest(std::uint16_t internalPort, std::uint16_t externalPort = 0) {
    PortControl::MapRequest r;
    r.ipProtocol = pcp::ipTcp;
    r.internalPort = internalPort;
    r.externalPort = externalPort;
    r.lifetime = 3600;
    return r;
}

} // namespace

TEST(PortControlMap, GrantedMappingCarriesTheAnswer) {
    // The script gets each request and its index and returns the replies; here result 0, external
    // port 40000, lifetime 1800 and epoch 77.
    FakePcpServer server(
        [](const Bytes& request, int) { return Replies{{pcpMapAnswer(request, 0, 40000, 1800, 77)}}; });
    ASSERT_TRUE(server.ok());
    // options(200, 3) is a 200 ms first wait and 3 sends, with the wait doubling each time, as the
    // silence test's 20 + 40 + 80 shows.
    PortControl control(server.address(), server.options(200, 3));
    PortControlFailure failure;
    auto mapping = control.map(tcpRequest(8080, 8080), failure);
    ASSERT_TRUE(mapping) << failure.text();
    EXPECT_FALSE(failure);
    EXPECT_EQ(mapping->protocol, PortControlProtocol::pcp);
    EXPECT_EQ(mapping->internalPort, 8080);
    EXPECT_EQ(mapping->externalPort, 40000);
    // 40000 differs from the suggested 8080.
    EXPECT_TRUE(mapping->portDiffers);
    EXPECT_EQ(mapping->externalAddress.text(), "1.2.3.4");
    EXPECT_EQ(mapping->lifetime, 1800u);
    EXPECT_EQ(mapping->epoch, 77u);
    // The internal address is the socket's own local address toward the server, here loopback.
    EXPECT_EQ(mapping->internalAddress.text(), "127.0.0.1");

    // The request as sent: 60 bytes, the client field is the socket's own address, a fresh nonce.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Bytes& sent = requests[0];
    ASSERT_EQ(sent.size(), 60u);
    EXPECT_EQ(sent[0], 2);
    EXPECT_EQ(sent[1], 1);
    // Bytes 4 to 7 carry the requested lifetime, 3600 from tcpRequest.
    EXPECT_EQ(get32(sent, 4), 3600u);
    EXPECT_EQ(IpAddress(*reinterpret_cast<const std::array<std::uint8_t, 16>*>(&sent[8])).text(),
              "127.0.0.1");
    EXPECT_EQ(nonceOf(sent), mapping->nonce);
    EXPECT_EQ(sent[36], pcp::ipTcp);
    // Internal port at 40, suggested external port at 42.
    EXPECT_EQ(get16(sent, 40), 8080);
    EXPECT_EQ(get16(sent, 42), 8080);
    EXPECT_EQ(sent[54], 0xff); // "any" external address: ::ffff:0.0.0.0
    EXPECT_EQ(sent[55], 0xff);
    EXPECT_EQ(get32(sent, 56), 0u);

    // Two maps have two nonces; a renewal reuses the one it names.
    auto second = control.map(tcpRequest(8081), failure);
    ASSERT_TRUE(second) << failure.text();
    // Each fresh map draws its own nonce.
    EXPECT_NE(second->nonce, mapping->nonce);
    // The server again grants 40000, yet portDiffers stays false because no port was suggested to
    // differ from.
    EXPECT_FALSE(second->portDiffers); // no port was suggested
    PortControl::MapRequest renewal = tcpRequest(8080, mapping->externalPort);
    // A set nonce is sent as it is rather than replaced, so the server can match the renewal with
    // the mapping it already holds.
    renewal.nonce = mapping->nonce;
    auto renewed = control.map(renewal, failure);
    ASSERT_TRUE(renewed) << failure.text();
    EXPECT_EQ(renewed->nonce, mapping->nonce);
    EXPECT_EQ(nonceOf(server.requests().back()), mapping->nonce);
    // The renewal suggested 40000 and got 40000.
    EXPECT_FALSE(renewed->portDiffers);
}

TEST(PortControlMap, PreferFailureAnsweredWithAnotherPortIsReported) {
    // The server ignores PREFER_FAILURE and grants 5001.
    FakePcpServer server([](const Bytes& request, int) { return Replies{{pcpMapAnswer(request, 0, 5001)}}; });
    ASSERT_TRUE(server.ok());
    PortControl control(server.address(), server.options(200, 3));
    PortControl::MapRequest request = tcpRequest(5000, 5000);
    request.preferFailure = true;
    PortControlFailure failure;
    // The call still succeeds; the different port is left for the caller to see through
    // portDiffers.
    auto mapping = control.map(request, failure);
    ASSERT_TRUE(mapping) << failure.text();
    EXPECT_TRUE(mapping->portDiffers);
    EXPECT_EQ(mapping->externalPort, 5001);
    Bytes sent = server.requests().at(0);
    ASSERT_EQ(sent.size(), 64u);
    // The request grows from 60 to 64 bytes by the 4-byte PREFER_FAILURE option.
    EXPECT_EQ(Bytes(sent.begin() + 60, sent.end()), (Bytes{0x02, 0x00, 0x00, 0x00}));
}

TEST(PortControlMap, ResultCodesBecomeFailuresWithNameAndReason) {
    // Each error result ends the call at once with kind result, the code, and text starting "PCP
    // <code> <NAME>: <reason>". Code 99 has no name and prints as "PCP result 99". Where the
    // expected text ends at ": ", only that prefix is compared.
    struct Case {
        std::uint8_t code;
        bool withData;
        const char* text;
    } cases[] = {
        {12, true, "PCP 12 ADDRESS_MISMATCH: this computer is behind another NAT between it and the gateway"},
        {2, true, "PCP 2 NOT_AUTHORIZED: "},
        {8, false, "PCP 8 NO_RESOURCES: "},
        {11, true,
         "PCP 11 CANNOT_PROVIDE_EXTERNAL: the gateway cannot give the external address or port asked for"},
        {5, false, "PCP 5 UNSUPP_OPTION: "},
        {99, true, "PCP result 99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        FakePcpServer server([&c](const Bytes& request, int) {
            Bytes answer = pcpMapAnswer(request, c.code, 0, 0);
            // Keeping only 24 bytes makes an error answer without its MAP body, which must be
            // taken all the same.
            if (!c.withData)
                answer.resize(24);
            return Replies{{answer}};
        });
        ASSERT_TRUE(server.ok());
        PortControl control(server.address(), server.options(200, 3));
        PortControlFailure failure;
        EXPECT_FALSE(control.map(tcpRequest(7000), failure));
        EXPECT_EQ(failure.kind, PortControlFailure::result);
        EXPECT_EQ(failure.protocol, PortControlProtocol::pcp);
        EXPECT_EQ(failure.code, c.code);
        // rfind(text, 0) == 0 is a prefix test.
        EXPECT_EQ(failure.text().rfind(c.text, 0), 0u) << failure.text();
        // An error answer that fits the request ends the exchange, so nothing is sent again.
        EXPECT_EQ(server.requestCount(), 1);
    }
}

TEST(PortControlMap, ClosedPortIsNoServerAtOnce) {
    // A port nobody listens on: the ICMP port unreachable ends the exchange before any resend.
    int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Binding to port 0 on loopback lets the system choose a free port; once the socket is closed,
    // nothing listens on it.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t length = sizeof at;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&at), &length);
    ::close(probe);

    // The default schedule is kept, so finishing within 150 ms, well below the 250 ms first wait,
    // can only come from the port unreachable error.
    PortControl::Options options; // the real schedule: 250 ms first wait, 4 sends
    options.port = ntohs(at.sin_port);
    PortControl control(*IpAddress::parse("127.0.0.1"), options);
    PortControlFailure failure;
    auto start = Clock::now();
    EXPECT_FALSE(control.map(tcpRequest(7000), failure));
    EXPECT_EQ(failure.kind, PortControlFailure::noServer);
    EXPECT_LT(msSince(start), 150);
    EXPECT_EQ(failure.text(), "no PCP or NAT-PMP server at the gateway (port unreachable)");

    start = Clock::now();
    // probe sees the same error just as quickly and reports noServer as well.
    EXPECT_FALSE(control.probe(failure));
    EXPECT_EQ(failure.kind, PortControlFailure::noServer);
    EXPECT_LT(msSince(start), 150);
}

TEST(PortControlMap, SilenceTimesOutAfterTheWholeSchedule) {
    // The script never answers, so the full schedule runs.
    FakePcpServer server([](const Bytes&, int) { return Replies{}; });
    ASSERT_TRUE(server.ok());
    // Waits of 20, 40 and 80 ms after the 3 sends add up to 140 ms, printed as "0.14 s".
    PortControl control(server.address(), server.options(20, 3));
    PortControlFailure failure;
    auto start = Clock::now();
    EXPECT_FALSE(control.map(tcpRequest(7000), failure));
    int took = msSince(start);
    EXPECT_EQ(failure.kind, PortControlFailure::timedOut);
    EXPECT_EQ(failure.waitedMs, 20 + 40 + 80);
    EXPECT_GE(took, 140);
    // A generous upper bound leaves room for a slow machine.
    EXPECT_LT(took, 1000);
    EXPECT_EQ(failure.text(), "no answer within 0.14 s");
    // Every send is the same request (one nonce), so that any answer fits.
    auto requests = server.requests();
    // One entry per send, all byte-identical.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], requests[1]);
    EXPECT_EQ(requests[1], requests[2]);

    PortControlFailure defaults;
    defaults.kind = PortControlFailure::timedOut;
    // The default schedule traced the same way: 4 sends starting at 250 ms give 250 + 500 + 1000 +
    // 2000 = 3750 ms, printed as "3.75 s".
    defaults.waitedMs = 250 + 500 + 1000 + 2000;
    EXPECT_EQ(defaults.text(), "no answer within 3.75 s");
}

TEST(PortControlMap, LostRequestsAreSentAgain) {
    // index counts requests; the first two go unanswered and the third is answered.
    FakePcpServer server([](const Bytes& request, int index) {
        return index < 2 ? Replies{} : Replies{{pcpMapAnswer(request, 0)}};
    });
    ASSERT_TRUE(server.ok());
    // Four sends are allowed, and the answer to the third ends the call before a fourth.
    PortControl control(server.address(), server.options(30, 4));
    PortControlFailure failure;
    auto mapping = control.map(tcpRequest(7000, 7000), failure);
    ASSERT_TRUE(mapping) << failure.text();
    EXPECT_EQ(server.requestCount(), 3);
}

// Datagrams that do not answer the request just sent: each alone must leave the client waiting
// until its schedule runs out, and none may stop it from taking the true answer after them.
TEST(PortControlMap, AnswersToOtherRequestsAreIgnored) {
    // Each case builds one stray datagram from the request just received.
    struct Case {
        const char* name;
        std::function<Reply(const Bytes& request)> make;
    } cases[] = {
        {"from another address",
         [](const Bytes& r) {
             return Reply{pcpMapAnswer(r, 0), 0, Reply::otherAddress};
         }},
        {"from another port",
         [](const Bytes& r) {
             return Reply{pcpMapAnswer(r, 0), 0, Reply::otherPort};
         }},
        {"another nonce",
         [](const Bytes& r) {
             Bytes a = pcpMapAnswer(r, 0);
             // Flipping the first nonce byte makes the answer belong to some other request.
             a[24] ^= 1;
             return Reply{a};
         }},
        {"another protocol",
         [](const Bytes& r) {
             Bytes a = pcpMapAnswer(r, 0);
             // Byte 36 is the protocol; the request was TCP.
             a[36] = pcp::ipUdp;
             return Reply{a};
         }},
        {"another internal port",
         [](const Bytes& r) {
             Bytes a = pcpMapAnswer(r, 0);
             // Byte 41 is the low byte of the internal port, so 7000 becomes 7001.
             a[41] ^= 1;
             return Reply{a};
         }},
        {"an error for another nonce",
         [](const Bytes& r) {
             Bytes a = pcpMapAnswer(r, pcp::notAuthorized);
             // Byte 30 lies inside the nonce, so an error must match the nonce too before it can
             // end the call.
             a[30] ^= 1;
             return Reply{a};
         }},
        {"an ANNOUNCE answer (never asked)", [](const Bytes&) { return Reply{pcpHeaderAnswer(0, 0)}; }},
        {"a PEER answer (never asked)",
         [](const Bytes& r) {
             Bytes a = pcpMapAnswer(r, 0);
             // 0x82 is PEER with the response bit set, an opcode this client never sends.
             a[1] = 0x82;
             a.resize(80);
             return Reply{a};
         }},
        {"the request echoed", [](const Bytes& r) { return Reply{r}; }},
        {"garbage",
         [](const Bytes&) {
             return Reply{Bytes{1, 2, 3, 4, 5}};
         }},
        {"a MAP answer cut short",
         [](const Bytes& r) {
             Bytes a = pcpMapAnswer(r, 0);
             a.resize(40);
             return Reply{a};
         }},
        {"oversize",
         [](const Bytes& r) {
             Bytes a = pcpMapAnswer(r, 0);
             a.resize(pcp::maxPacket + 100, 0);
             return Reply{a};
         }},
        {"a NAT-PMP map answer",
         [](const Bytes&) {
             // A NAT-PMP map answer built from a NAT-PMP request for port 0x1b58 (7000) and
             // lifetime 100; it is not UNSUPPORTED_VERSION, so it cannot switch protocol.
             return Reply{natPmpMapAnswer({0, 2, 0, 0, 0x1b, 0x58, 0, 0, 0, 0, 0, 100}, 0)};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            FakePcpServer server([&c](const Bytes& request, int) { return Replies{c.make(request)}; });
            ASSERT_TRUE(server.ok());
            PortControl control(server.address(), server.options(20, 2));
            PortControlFailure failure;
            EXPECT_FALSE(control.map(tcpRequest(7000, 7000), failure));
            EXPECT_EQ(failure.kind, PortControlFailure::timedOut) << failure.text();
            EXPECT_FALSE(control.epochs().seen());
        }
        // The stray datagram arrives first and the true answer after it.
        FakePcpServer server([&c](const Bytes& request, int) {
            return Replies{c.make(request), {pcpMapAnswer(request, 0, 7001), 5}};
        });
        // The 500 ms first wait lets a single send cover both replies, so exactly one request
        // shows that the stray neither ended the call nor set off a resend.
        PortControl control(server.address(), server.options(500, 2));
        PortControlFailure failure;
        auto mapping = control.map(tcpRequest(7000, 7000), failure);
        ASSERT_TRUE(mapping) << failure.text();
        EXPECT_EQ(mapping->externalPort, 7001);
        EXPECT_EQ(server.requestCount(), 1);
    }
}

TEST(PortControlMap, NatPmpServerTakesOverInTheSameCall) {
    FakePcpServer server([](const Bytes& request, int) {
        if (isPcp(request))
            return Replies{{natPmpUnsupportedVersion(request[1])}};
        if (request.size() == 2)
            return Replies{{natPmpExternalAnswer(0, 50, 0x0a0b0c0d)}};
        return Replies{{natPmpMapAnswer(request, 0, 9001, 3600, 50)}};
    });
    ASSERT_TRUE(server.ok());
    PortControl control(server.address(), server.options(200, 3));
    PortControlFailure failure;
    auto mapping = control.map(tcpRequest(9000, 9000), failure);
    ASSERT_TRUE(mapping) << failure.text();
    EXPECT_EQ(control.protocol(), PortControlProtocol::natPmp);
    EXPECT_EQ(mapping->protocol, PortControlProtocol::natPmp);
    EXPECT_EQ(mapping->externalPort, 9001);
    EXPECT_TRUE(mapping->portDiffers);
    EXPECT_EQ(mapping->lifetime, 3600u);
    EXPECT_EQ(mapping->externalAddress.text(), "10.11.12.13");
    auto requests = server.requests();
    // The PCP MAP, then the NAT-PMP map, then the external address request, which fills in the
    // mapping's address.
    ASSERT_EQ(requests.size(), 3u);
    // Internal and suggested port 0x2328 (9000), lifetime 0x0e10 (3600).
    EXPECT_EQ(requests[1], (Bytes{0x00, 0x02, 0x00, 0x00, 0x23, 0x28, 0x23, 0x28, 0x00, 0x00, 0x0e, 0x10}));

    // NAT-PMP deletion: external port 0, lifetime 0.
    EXPECT_TRUE(control.unmap(*mapping, failure)) << failure.text();
    // Deletion keeps the internal port 9000 and zeroes the external port and the lifetime.
    EXPECT_EQ(server.requests().back(), (Bytes{0x00, 0x02, 0x00, 0x00, 0x23, 0x28, 0, 0, 0, 0, 0, 0}));

    // What NAT-PMP cannot do is said, not sent.
    int before = server.requestCount();
    // The request count is compared after the two refusals to show that nothing was sent.
    PortControl::MapRequest prefer = tcpRequest(9000, 9000);
    prefer.preferFailure = true;
    EXPECT_FALSE(control.map(prefer, failure));
    EXPECT_EQ(failure.kind, PortControlFailure::unsupported);
    EXPECT_EQ(failure.text(), "NAT-PMP cannot do this: no PREFER_FAILURE");
    PortControl::MapRequest v6 = tcpRequest(9000);
    // An IPv6 internal address is refused as well, since NAT-PMP cannot carry it.
    v6.internalAddress = *IpAddress::parse("2001:db8::5");
    EXPECT_FALSE(control.map(v6, failure));
    EXPECT_EQ(failure.kind, PortControlFailure::unsupported);
    EXPECT_EQ(server.requestCount(), before);
}

TEST(PortControlMap, NatPmpResultCodes) {
    FakePcpServer server(
        [](const Bytes& request, int) { return Replies{{natPmpMapAnswer(request, 2, 0, 0)}}; });
    ASSERT_TRUE(server.ok());
    PortControl control(server.address(), server.options(200, 3));
    // Forcing NAT-PMP skips the PCP attempt, so the first answer seen is the NAT-PMP error.
    control.setProtocol(PortControlProtocol::natPmp);
    PortControlFailure failure;
    EXPECT_FALSE(control.map(tcpRequest(9000), failure));
    EXPECT_EQ(failure.kind, PortControlFailure::result);
    EXPECT_EQ(failure.protocol, PortControlProtocol::natPmp);
    EXPECT_EQ(failure.code, 2);
    // NAT-PMP result 2 is printed with the "NAT-PMP" prefix and its own name.
    EXPECT_EQ(failure.text().rfind("NAT-PMP 2 NOT_AUTHORIZED: ", 0), 0u) << failure.text();
}

TEST(PortControlMap, UnmapSendsLifetimeZeroWithTheMappingsNonce) {
    FakePcpServer server([](const Bytes& request, int) {
        // The answer echoes the requested lifetime back, so the unmap request gets lifetime 0 in
        // return.
        std::uint32_t lifetime = get32(request, 4);
        return Replies{{pcpMapAnswer(request, 0, -1, lifetime)}};
    });
    ASSERT_TRUE(server.ok());
    PortControl control(server.address(), server.options(200, 3));
    PortControl::MapRequest request = tcpRequest(6000, 6001);
    request.ipProtocol = pcp::ipUdp;
    PortControlFailure failure;
    auto mapping = control.map(request, failure);
    ASSERT_TRUE(mapping) << failure.text();
    ASSERT_TRUE(control.unmap(*mapping, failure)) << failure.text();
    Bytes sent = server.requests().back();
    ASSERT_EQ(sent.size(), 60u);
    // Unmapping is a MAP with lifetime 0 that reuses the mapping's nonce, protocol and ports.
    EXPECT_EQ(get32(sent, 4), 0u);
    EXPECT_EQ(nonceOf(sent), mapping->nonce);
    EXPECT_EQ(sent[36], pcp::ipUdp);
    EXPECT_EQ(get16(sent, 40), 6000);
    EXPECT_EQ(get16(sent, 42), 6001);
    // The suggested external address at 44 to 59 carries the address the mapping was granted.
    EXPECT_EQ(IpAddress(*reinterpret_cast<const std::array<std::uint8_t, 16>*>(&sent[44])).text(), "1.2.3.4");
}

TEST(PortControlMap, PinholeRenewalAnsweredWithPortZeroKeepsThePort) {
    FakePcpServer server([](const Bytes& request, int) { return Replies{{pcpMapAnswer(request, 0, 0)}}; },
                         true);
    if (!server.ok())
        GTEST_SKIP() << "no IPv6 on loopback";
    PortControl control(server.address(), server.options(200, 3));
    PortControlFailure failure;
    // A first request answered with port 0 has no port to keep.
    EXPECT_FALSE(control.map(tcpRequest(8000, 8000), failure));
    // Granting port 0 to a first request leaves no port to fall back on, so the answer is refused
    // as badAnswer.
    EXPECT_EQ(failure.kind, PortControlFailure::badAnswer);

    PortControl::MapRequest renewal = tcpRequest(8000, 8000);
    // With a nonce set, the request counts as a renewal, and an answer with port 0 keeps the
    // suggested 8000.
    renewal.nonce = pcp::randomNonce();
    auto mapping = control.map(renewal, failure);
    ASSERT_TRUE(mapping) << failure.text();
    EXPECT_EQ(mapping->externalPort, 8000);
    EXPECT_FALSE(mapping->portDiffers);
    EXPECT_EQ(mapping->internalAddress.text(), "::1");
    // The IPv6 request names the client in full and "any" external address as "::".
    Bytes sent = server.requests().back();
    // Over IPv6 the client field holds ::1 in full rather than a mapped IPv4 address.
    EXPECT_EQ(IpAddress(*reinterpret_cast<const std::array<std::uint8_t, 16>*>(&sent[8])).text(), "::1");
    EXPECT_EQ(IpAddress(*reinterpret_cast<const std::array<std::uint8_t, 16>*>(&sent[44])).text(), "::");

    // NAT-PMP has no IPv6.
    EXPECT_FALSE(control.externalAddress(failure));
    // The external address is asked of NAT-PMP only, so over IPv6 it is refused as unsupported.
    EXPECT_EQ(failure.kind, PortControlFailure::unsupported);
}

TEST(PortControlProbe, TellsTheServersProtocol) {
    // The probe sends a PCP ANNOUNCE first, then decides the protocol from the answers; the
    // external address comes only from a NAT-PMP answer with result 0.
    struct Case {
        const char* name;
        FakePcpServer::Script script;
        PortControlProtocol protocol;
        const char* external; // "" when unknown
        int maxMs;
    } cases[] = {
        {"PCP and NAT-PMP",
         [](const Bytes& r, int) {
             return isPcp(r) ? Replies{{pcpHeaderAnswer(0, 0, 300)}}
                             : Replies{{natPmpExternalAnswer(0, 300)}};
         },
         PortControlProtocol::pcp, "1.2.3.4", 1000},
        // A PCP-only server answers NAT-PMP with UNSUPP_VERSION: no waiting for the schedule.
        {"PCP only",
         [](const Bytes& r, int) {
             // The NAT-PMP request draws a PCP header with result 1 (UNSUPP_VERSION), so the probe
             // finishes without running the schedule, hence the 150 ms bound.
             return isPcp(r) ? Replies{{pcpHeaderAnswer(0, 0, 300)}} : Replies{{pcpHeaderAnswer(0, 1, 300)}};
         },
         PortControlProtocol::pcp, "", 150},
        {"NAT-PMP only",
         [](const Bytes& r, int) {
             return isPcp(r) ? Replies{{natPmpUnsupportedVersion(r[1])}}
                             : Replies{{natPmpExternalAnswer(0, 300)}};
         },
         PortControlProtocol::natPmp, "1.2.3.4", 1000},
        {"NAT-PMP without an external address yet",
         [](const Bytes& r, int) {
             return isPcp(r) ? Replies{{natPmpUnsupportedVersion(r[1])}}
                             : Replies{{natPmpExternalAnswer(3, 300)}};
         },
         PortControlProtocol::natPmp, "", 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePcpServer server(c.script);
        ASSERT_TRUE(server.ok());
        PortControl control(server.address(), server.options(100, 3));
        // The protocol is first set to the opposite of the expected one, so a passing case shows
        // that the probe decides afresh rather than keeping the earlier setting.
        control.setProtocol(c.protocol == PortControlProtocol::pcp ? PortControlProtocol::natPmp
                                                                   : PortControlProtocol::pcp);
        PortControlFailure failure;
        auto start = Clock::now();
        auto probe = control.probe(failure);
        ASSERT_TRUE(probe) << failure.text();
        EXPECT_LT(msSince(start), c.maxMs);
        EXPECT_EQ(probe->protocol, c.protocol);
        EXPECT_EQ(control.protocol(), c.protocol);
        EXPECT_EQ(probe->externalAddress ? probe->externalAddress->text() : "", c.external);
        EXPECT_EQ(probe->epoch, 300u);
        // The first request is always the ANNOUNCE from 127.0.0.1.
        EXPECT_EQ(server.requests().at(0), pcp::encodeAnnounce(*IpAddress::parse("127.0.0.1")));
    }
}

// A NAT-PMP server built on RFC 6886's text before erratum 3618 ("some implementations have the
// same mistake") answers with opcode 0, not 128 + the request's: both are answers, and the
// probe says which it was.
TEST(PortControlProbe, NatPmpAnswersWithOpcodeZeroAreAnswers) {
    // Each server style is run once, opcode 128 + n and opcode 0, to check that both are taken as
    // answers.
    for (bool zero : {false, true}) {
        SCOPED_TRACE(zero ? "opcode 0" : "opcode 128");
        FakePcpServer server([zero](const Bytes& r, int) {
            if (isPcp(r))
                return Replies{
                    {zero ? natPmpUnsupportedVersionOpcodeZero() : natPmpUnsupportedVersion(r[1])}};
            if (r.size() == 2)
                return Replies{{zero ? natPmpExternalAnswerOpcodeZero(300) : natPmpExternalAnswer(0, 300)}};
            return Replies{{natPmpMapAnswer(r, 0, 9000, 3600, 300)}};
        });
        ASSERT_TRUE(server.ok());
        PortControl control(server.address(), server.options(100, 3));
        PortControlFailure failure;
        auto probe = control.probe(failure);
        ASSERT_TRUE(probe) << failure.text();
        EXPECT_EQ(probe->protocol, PortControlProtocol::natPmp);
        EXPECT_EQ(probe->externalAddress ? probe->externalAddress->text() : "", "1.2.3.4");
        EXPECT_EQ(probe->opcodeZero, zero);

        // A MAP sent as PCP first is taken over by NAT-PMP in the same call, whatever the opcode.
        PortControl fresh(server.address(), server.options(100, 3));
        // A new PortControl has no protocol chosen yet, so this map starts as PCP and switches;
        // opcodeZeroSeen records whether any opcode-0 answer came back.
        auto mapping = fresh.map(tcpRequest(9000, 9000), failure);
        ASSERT_TRUE(mapping) << failure.text();
        EXPECT_EQ(mapping->protocol, PortControlProtocol::natPmp);
        EXPECT_EQ(fresh.opcodeZeroSeen(), zero);
    }
}

TEST(PortControlProbe, ExternalAddressFromNatPmpOrWhyNot) {
    FakePcpServer server([](const Bytes& r, int index) {
        if (index == 0)
            return Replies{{natPmpExternalAnswer(0, 10, 0xc0000201)}};
        return isPcp(r) ? Replies{} : Replies{{pcpHeaderAnswer(0, 1)}};
    });
    ASSERT_TRUE(server.ok());
    PortControl control(server.address(), server.options(100, 3));
    PortControlFailure failure;
    auto address = control.externalAddress(failure);
    ASSERT_TRUE(address) << failure.text();
    EXPECT_EQ(address->text(), "192.0.2.1");
    EXPECT_FALSE(control.externalAddress(failure));
    EXPECT_EQ(failure.kind, PortControlFailure::unsupported);
}

TEST(PortControlEpoch, RestartIsSeenThroughAnswers) {
    // The value is read inside the server script and written by the test body, hence atomic.
    std::atomic<std::uint32_t> epoch{5000};
    FakePcpServer server([&epoch](const Bytes& request, int) {
        return Replies{{pcpMapAnswer(request, 0, -1, 3600, epoch.load())}};
    });
    ASSERT_TRUE(server.ok());
    PortControl control(server.address(), server.options(200, 3));
    PortControlFailure failure;
    ASSERT_TRUE(control.map(tcpRequest(7000, 7000), failure)) << failure.text();
    ASSERT_TRUE(control.map(tcpRequest(7000, 7000), failure)) << failure.text();
    // Two answers with the same epoch a moment apart show no restart.
    EXPECT_FALSE(control.restartSeen());
    EXPECT_EQ(control.epochs().last(), 5000u);

    epoch = 3; // the gateway started again and forgot its mappings
    ASSERT_TRUE(control.map(tcpRequest(7000, 7000), failure)) << failure.text();
    // The restart flag stays set until clearRestart, and a later consistent answer (epoch 3 again)
    // does not set it anew.
    EXPECT_TRUE(control.restartSeen());
    control.clearRestart();
    EXPECT_FALSE(control.restartSeen());
    ASSERT_TRUE(control.map(tcpRequest(7000, 7000), failure)) << failure.text();
    EXPECT_FALSE(control.restartSeen());
}

TEST(EpochTracker, FollowsTheRulesOfSection8_5) {
    // Each case observes previous, then epoch after secondsLater. Traced: after 100 s, 1095 is
    // accepted and 1090 counts as lost; 1200 is too far ahead. After 1 s, 1003 is accepted and
    // 1004 is lost. After 0 s, 999 is accepted and 998 is lost.
    struct Case {
        std::uint32_t previous;
        int secondsLater;
        std::uint32_t epoch;
        bool lost;
    } cases[] = {
        {1000, 10, 1010, false},
        {1000, 0, 1000, false},
        {1000, 0, 999, false}, // one second back is tolerated
        {1000, 0, 998, true},  // more is not
        {1000, 3600, 0, true},
        {1000, 100, 1100, false},
        {1000, 160, 1170, false}, // within 1/16 and 2 s
        {1000, 100, 1095, false},
        {1000, 100, 1090, true}, // the server's clock went too slowly: it restarted meanwhile
        {1000, 100, 1200, true}, // too fast
        {1000, 1, 1004, true},
        {1000, 1, 1003, false},
        {0, 86400, 86400, false},
    };
    auto t0 = EpochTracker::Clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.previous << " then " << c.epoch << " after " << c.secondsLater << " s");
        EpochTracker tracker;
        EXPECT_FALSE(tracker.seen());
        // The first observation only records the epoch; it can never report a loss.
        EXPECT_FALSE(tracker.observe(c.previous, t0)); // never for the first answer
        EXPECT_TRUE(tracker.seen());
        EXPECT_EQ(tracker.observe(c.epoch, t0 + std::chrono::seconds(c.secondsLater)), c.lost);
        // last() takes the new epoch even when a loss was reported.
        EXPECT_EQ(tracker.last(), c.epoch);
        tracker.reset();
        // After reset, the next observation counts as a first one again, so epoch 0 an hour later
        // is not a loss.
        EXPECT_FALSE(tracker.observe(0, t0 + std::chrono::hours(1)));
    }
}

TEST(PortControlFailure, Texts) {
    PortControlFailure f;
    // A default failure tests false; setting a kind makes it true.
    EXPECT_FALSE(f);
    f.kind = PortControlFailure::result;
    f.protocol = PortControlProtocol::natPmp;
    f.code = 4;
    EXPECT_TRUE(f);
    // A NAT-PMP result failure prints protocol, code, name and reason together.
    EXPECT_EQ(f.text(), "NAT-PMP 4 OUT_OF_RESOURCES: the gateway has no room for another mapping just now");
    EXPECT_STREQ(f.message().context(), "PortControl");
    f = {};
    f.kind = PortControlFailure::unreachable;
    f.systemError = ENETUNREACH;
    // For kind unreachable, systemError adds its own wording in parentheses.
    EXPECT_EQ(f.text(), "the gateway cannot be reached (network unreachable)");
    f.kind = PortControlFailure::badAnswer;
    f.detail = "the gateway granted external port 0";
    // For badAnswer, detail is appended after a colon.
    EXPECT_EQ(f.text(), "the gateway's answer does not fit the request: the gateway granted external port 0");
    EXPECT_STREQ(portControlProtocolName(PortControlProtocol::pcp), "PCP");
    EXPECT_STREQ(portControlProtocolName(PortControlProtocol::natPmp), "NAT-PMP");
}
