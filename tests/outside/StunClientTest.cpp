// SPDX-License-Identifier: MIT
#include "outside/StunClient.h"

#include "net/Socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vel {
namespace {

using Bytes = std::vector<std::uint8_t>;
// A fixed transaction id: replies built with it are accepted, and a reply with any other id must
// be refused.
const StunClient::TransactionId tid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Writes v as two big-endian bytes, high byte first.
void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// A STUN message of `type` for `id` with the given attributes (type, value), lengths filled in.
Bytes message(unsigned type, const StunClient::TransactionId& id,
              const std::vector<std::pair<unsigned, Bytes>>& attrs) {
    Bytes b;
    put16(b, type);
    // The length is a placeholder here and is patched in once all attributes are written.
    put16(b, 0);
    for (std::uint8_t c : {0x21, 0x12, 0xA4, 0x42})
        b.push_back(c);
    b.insert(b.end(), id.begin(), id.end());
    for (const auto& [t, v] : attrs) {
        put16(b, t);
        put16(b, static_cast<unsigned>(v.size()));
        b.insert(b.end(), v.begin(), v.end());
        // Each value is padded to a 4-byte boundary; its length field keeps the unpadded size.
        while (b.size() % 4)
            b.push_back(0);
    }
    // The length counts everything after the 20-byte header, padding included: one 8-byte XOR v4
    // value gives 4 + 8 = 12, for 32 bytes in all.
    unsigned length = static_cast<unsigned>(b.size() - 20);
    b[2] = static_cast<std::uint8_t>(length >> 8);
    b[3] = static_cast<std::uint8_t>(length);
    return b;
}

// XOR-MAPPED-ADDRESS of an IPv4 address and port, as a server writes it.
Bytes xorV4(const char* address, int port) {
    in_addr a{};
    ::inet_pton(AF_INET, address, &a);
    std::uint8_t raw[4];
    std::memcpy(raw, &a, 4);
    const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    // A zero byte, then the family: 1 here, 2 in xorV6.
    Bytes v{0, 1};
    // The port is XORed with the cookie's first two bytes, 0x21 and 0x12.
    put16(v, static_cast<unsigned>(port ^ 0x2112));
    for (int i = 0; i < 4; ++i)
        v.push_back(raw[i] ^ cookie[i]);
    return v;
}

Bytes xorV6(const char* address, int port, const StunClient::TransactionId& id) {
    in6_addr a{};
    ::inet_pton(AF_INET6, address, &a);
    // The mask is the 4 cookie bytes followed by the 12 transaction id bytes, so an IPv6 address
    // decodes only with the right id.
    std::uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
    std::memcpy(mask + 4, id.data(), 12);
    Bytes v{0, 2};
    put16(v, static_cast<unsigned>(port ^ 0x2112));
    for (int i = 0; i < 16; ++i)
        v.push_back(a.s6_addr[i] ^ mask[i]);
    return v;
}

TEST(StunReply, ReadsTheMappedAddressAndRefusesEverythingElse) {
    Bytes plainV4{0, 1};
    put16(plainV4, 40000);
    for (std::uint8_t c : {198, 51, 100, 7})
        plainV4.push_back(c);
    // Two zero bytes, then 4 and 20, then the reason text: the parser must report it as "420
    // Unknown".
    Bytes errorCode{0, 0, 4, 20};
    for (char c : std::string("Unknown"))
        errorCode.push_back(static_cast<std::uint8_t>(c));
    Bytes software{'x'};
    StunClient::TransactionId other = tid;
    // Flipping one bit of the last byte gives a transaction that must not match tid.
    other[11] ^= 1;

    Bytes truncated = message(0x0101, tid, {{0x0020, xorV4("203.0.113.5", 40001)}});
    // Dropping the last byte leaves the message one byte shorter than its header declares.
    truncated.pop_back();
    Bytes badLength = message(0x0101, tid, {{0x0020, xorV4("203.0.113.5", 40001)}});
    // The header now claims 4 more bytes than the message holds.
    badLength[3] += 4;
    Bytes overrun = message(0x0101, tid, {{0x8022, software}});
    // Byte 23 is the low byte of the first attribute's length: 20 header bytes, then type at 20–21
    // and length at 22–23.
    overrun[23] = 200; // the attribute claims more than the message holds

    struct Case {
        const char* name;
        Bytes bytes;
        const char* mapped; // nullptr: refused
    } cases[] = {
        {"xor v4", message(0x0101, tid, {{0x8022, software}, {0x0020, xorV4("203.0.113.5", 40001)}}),
         "203.0.113.5:40001"},
        {"xor v6", message(0x0101, tid, {{0x0020, xorV6("2001:db8::5", 443, tid)}}), "[2001:db8::5]:443"},
        {"xor wins", message(0x0101, tid, {{0x0001, plainV4}, {0x0020, xorV4("203.0.113.5", 1)}}),
         "203.0.113.5:1"},
        {"old server", message(0x0101, tid, {{0x0001, plainV4}}), "198.51.100.7:40000"},
        {"other transaction", message(0x0101, other, {{0x0020, xorV4("203.0.113.5", 1)}}), nullptr},
        {"error", message(0x0111, tid, {{0x0009, errorCode}}), nullptr},
        {"request", message(0x0001, tid, {}), nullptr},
        {"no address", message(0x0101, tid, {{0x8022, software}}), nullptr},
        {"unknown required", message(0x0101, tid, {{0x0020, xorV4("203.0.113.5", 1)}, {0x0033, software}}),
         nullptr},
        {"damaged xor", message(0x0101, tid, {{0x0020, Bytes{0, 1, 0}}}), nullptr},
        {"truncated", truncated, nullptr},
        {"length", badLength, nullptr},
        {"overrun", overrun, nullptr},
        {"short", Bytes{1, 1, 0}, nullptr},
    };
    for (const Case& c : cases) {
        std::string why;
        auto m = StunClient::parseBindingResponse(c.bytes.data(), c.bytes.size(), tid, why);
        if (c.mapped) {
            ASSERT_TRUE(m) << c.name << ": " << why;
            EXPECT_EQ(m->text(), c.mapped) << c.name;
        } else {
            // Every refused case must also leave a reason in why.
            EXPECT_FALSE(m) << c.name;
            EXPECT_FALSE(why.empty()) << c.name;
        }
    }
    std::string why;
    Bytes error = message(0x0111, tid, {{0x0009, errorCode}});
    StunClient::parseBindingResponse(error.data(), error.size(), tid, why);
    EXPECT_NE(why.find("420 Unknown"), std::string::npos) << why;

    // A binding request is header only: 20 bytes with no attributes, type bytes 0 and 1, and the
    // id at offset 8.
    Bytes request = StunClient::bindingRequest(tid);
    ASSERT_EQ(request.size(), 20u);
    EXPECT_EQ(request[0], 0);
    EXPECT_EQ(request[1], 1);
    EXPECT_EQ(std::memcmp(request.data() + 8, tid.data(), 12), 0);
}

// A STUN server on 127.0.0.1 that answers with the sender's address and a port of its choice,
// after letting `drop` requests go unanswered (and first answering another transaction).
class FakeStun {
public:
    // Ignores the first `drop` requests; portFor maps the sender's port to the port written in the
    // reply.
    FakeStun(int drop, std::function<int(int)> portFor) : drop_(drop), portFor_(std::move(portFor)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        ::pipe(stop_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeStun() {
        ::write(stop_[1], "x", 1);
        thread_.join();
        ::close(fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }

private:
    void serve() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            ::poll(p, 2, -1);
            if (p[1].revents)
                return;
            std::uint8_t buf[512];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
            // Fewer than 20 bytes cannot hold a header with an id, so such datagrams are not
            // counted.
            if (n < 20)
                continue;
            // Counts every request, dropped ones included; requests_ is atomic because the test
            // thread reads it.
            if (++requests_ <= drop_)
                continue;
            StunClient::TransactionId id;
            std::memcpy(id.data(), buf + 8, 12);
            StunClient::TransactionId other = id;
            other[0] ^= 0xff;
            int port = portFor_(ntohs(from.sin_port));
            // The reply for the other transaction goes first, so a client that took the first
            // datagram would read the wrong answer.
            for (const auto& t : {other, id}) {
                Bytes reply = message(0x0101, t, {{0x0020, xorV4("203.0.113.5", port)}});
                ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        }
    }
    int fd_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    int drop_;
    std::atomic<int> requests_{0};
    std::function<int(int)> portFor_;
    std::thread thread_;
};

TEST(StunClient, RetransmitsAndTakesOnlyItsOwnTransaction) {
    // Drops two requests, so the client must send three times; the identity portFor reports the
    // client's own port back.
    FakeStun server(2, [](int port) { return port; });
    StunClient client;
    client.initialRtoMs = 50;
    std::vector<StunAnswer> answers = client.ask({server.address()});
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].mapping) << answers[0].error;
    EXPECT_EQ(answers[0].mapping->port, client.localPort());
    EXPECT_EQ(server.requests(), 3);
}

// The server never answers, so exactly `attempts` requests must arrive before the client gives up.
TEST(StunClient, GivesUpAfterItsAttemptsAndSaysWhy) {
    FakeStun silent(100, [](int port) { return port; });
    StunClient client;
    client.initialRtoMs = 20;
    client.attempts = 3;
    StunAnswer a = client.ask({silent.address()}).at(0);
    EXPECT_FALSE(a.mapping);
    EXPECT_NE(a.error.find("did not answer"), std::string::npos);
    EXPECT_EQ(silent.requests(), 3);
    // A name that does not resolve and a port above 65535 must each fail with a reason.
    for (const char* bad : {"no such host.invalid", "127.0.0.1:99999"}) {
        StunAnswer b = client.ask({bad}).at(0);
        EXPECT_FALSE(b.mapping) << bad;
        EXPECT_FALSE(b.error.empty()) << bad;
    }
}

TEST(StunClient, ComparesTheMappingsOfTwoServersInPlainWords) {
    // The first two servers report the port as seen; the third adds 1, as if each destination got
    // its own external port.
    FakeStun same1(0, [](int port) { return port; });
    FakeStun same2(0, [](int port) { return port; });
    FakeStun shifted(0, [](int port) { return port + 1; });
    struct Case {
        FakeStun* second;
        MappingBehaviour behaviour;
        const char* says;
    } cases[] = {
        {&same2, MappingBehaviour::endpointIndependent, "whatever the destination"},
        {&shifted, MappingBehaviour::endpointDependent, "another external port for each destination"},
    };
    for (const Case& c : cases) {
        // Each case uses a new client that asks both servers, so the two mappings are compared
        // from the same local port.
        StunClient client;
        auto answers = client.ask({same1.address(), c.second->address()});
        std::string text;
        EXPECT_EQ(compareMappings(answers, text), c.behaviour);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    std::string text;
    // With no answers, nothing can be compared and the result is unknown.
    EXPECT_EQ(compareMappings({}, text), MappingBehaviour::unknown);
}

TEST(OtherNat, NamesBothAddressesOnlyWhenTheyDiffer) {
    EXPECT_EQ(otherNatText("11.22.33.44", "11.22.33.44"), "");
    EXPECT_EQ(otherNatText("", "11.22.33.44"), "");
    EXPECT_EQ(otherNatText("0.0.0.0", "11.22.33.44"), "");
    std::string text = otherNatText("11.22.33.44", "12.0.0.1");
    EXPECT_NE(text.find("12.0.0.1"), std::string::npos);
    EXPECT_NE(text.find("11.22.33.44"), std::string::npos);
}

} // namespace
} // namespace vel
